/*
 * Reads recorded console events back by stream, and runs the engine's snapshot operations with a
 * ProtocolLines around the caller's console, made for that one call. The longer store_backup opens
 * a store and goes through the same backup; the shorter one supplies a clock name and a console.
 */
#include "tests/support/recording_console.hpp"

#include "engine/store.hpp"
#include "src/protocol_lines.hpp"

namespace skarvel::test {

std::vector<std::string> RecordingConsole::lines(std::string_view stream) const {
  std::vector<std::string> found;
  for (const auto& event : m_events) {
    if (event.stream == stream) {
      found.push_back(event.text);
    }
  }
  return found;
}

std::string RecordingConsole::out_text() const {
  std::string text;
  for (const auto& line : out_lines()) {
    text += line;
    // The last line gets its newline too: "a" and "b" give "a\nb\n", and no lines give an empty
    // text.
    text += '\n';
  }
  return text;
}

Result<std::string> store_backup(const Target& target, const std::string& name, DryRun dry_run,
                                 console::Console& console, const process::Runner& runner) {
  SKARVEL_TRY_ASSIGN(auto store, store::open(target, runner, console));
  // What the backup made is dropped; on success the caller gets back the name it passed in, in a
  // dry run as well.
  SKARVEL_TRY(backup(*store, name, dry_run, console));
  return name;
}

Result<snapshots::Made> backup(store::Store& store, std::string_view name, DryRun dry_run,
                               console::Console& console) {
  ProtocolLines lines(console);
  return snapshots::backup(store, name, dry_run, lines);
}

Result<void> remove(store::Store& store, const std::vector<std::string>& names,
                    console::Console& console) {
  ProtocolLines lines(console);
  return snapshots::remove(store, names, lines);
}

Result<std::string> store_backup(const Target& target, DryRun dry_run) {
  RecordingConsole console;
  return store_backup(target, snapshot::timestamp(), dry_run, console);
}

} // namespace skarvel::test
