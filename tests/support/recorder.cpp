/*
 * Turns recorded events into text for assertions and gives tests short ways into the snapshot
 * engine. The store_backup() overloads end in the one that opens the store and then calls backup()
 * below.
 */
#include "tests/support/recorder.hpp"

#include "engine/store.hpp"

namespace skarvel::test {

// Compares the stream name exactly; an unknown one gives an empty list.
std::vector<std::string> Recorder::lines(std::string_view stream) const {
  std::vector<std::string> found;
  for (const auto& event : events()) {
    if (event.stream == stream) {
      found.push_back(event.text);
    }
  }
  return found;
}

std::string Recorder::out_text() const {
  std::string text;
  for (const auto& line : out_lines()) {
    text += line;
    text += '\n';
  }
  return text;
}

Result<std::string> store_backup(const Target& target, const std::string& name, DryRun dry_run,
                                 events::Sink& sink, const process::Runner& runner) {
  SKARVEL_TRY_ASSIGN(auto store, store::open(target, runner, sink));
  // An error returns here, so the name comes back only after a successful backup.
  SKARVEL_TRY(backup(*store, name, dry_run, sink));
  return name;
}

Result<snapshots::Made> backup(store::Store& store, std::string_view name, DryRun dry_run,
                               events::Sink& sink) {
  // The qualifier is needed: a bare backup() would find this function again.
  return snapshots::backup(store, name, dry_run, sink);
}

Result<void> remove(store::Store& store, const std::vector<std::string>& names,
                    events::Sink& sink) {
  return snapshots::remove(store, names, sink);
}

Result<std::string> store_backup(const Target& target, DryRun dry_run) {
  // Dropped on return; only the result survives.
  Recorder sink;
  return store_backup(target, snapshot::timestamp(), dry_run, sink);
}

} // namespace skarvel::test
