/*
 * Prints the events that belong to the protocol on a `Console` and ignores the others.
 * `ProtocolLines::report` visits each event with a short-lived `Lines` that holds nothing but a
 * reference to the console, so no event affects how a later one is printed.
 */
#include "src/protocol_lines.hpp"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace skarvel {

// Stands outside the unnamed namespace, so other source files can link to it. Four paths give "a,
// b, c and 1 more"; three or fewer are all named, and an empty list gives an empty string.
std::string unreadable_list(const std::vector<std::string>& paths) {
  constexpr std::size_t named = 3;
  std::vector<std::string> shown(
      paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), named)));
  std::string list = fmt::format("{}", fmt::join(shown, ", "));
  if (paths.size() > named) {
    list += fmt::format(" and {} more", paths.size() - named);
  }
  return list;
}

namespace {

struct Lines {
  console::Console& console;

  void operator()(const events::Resumed& resumed) const {
    console.out(fmt::format("  resuming from interrupted snapshot {}", resumed.from));
  }
  void operator()(const events::SnapshotMade& made) const {
    std::string line = made.latest ? fmt::format("snapshot {} complete, latest updated", made.name)
                                   : fmt::format("snapshot {} complete", made.name);
    if (!made.unreadable.empty()) {
      line += fmt::format(" — {} file(s) could not be read", made.unreadable.size());
    }
    console.out(line);
    // Asked again so that the warning with the paths follows the sentence that counts them.
    if (!made.unreadable.empty()) {
      console.warning(fmt::format("not in the snapshot: {}", unreadable_list(made.unreadable)));
    }
  }
  void operator()(const events::NoSnapshot& /*none*/) const {
    console.out("(dry run: no snapshot created)");
  }
  void operator()(const events::InterruptedRemoved& removed) const {
    console.out(removed.phase == events::Phase::prune
                    ? fmt::format("  prune: removed {} interrupted snapshot(s)", removed.count)
                    : fmt::format("  removed {} interrupted snapshot(s)", removed.count));
  }
  void operator()(const events::PrunePlanned& plan) const {
    // Leaves before the list and the dry-run note, as neither applies when nothing is to be
    // deleted.
    if (plan.deleted.empty()) {
      console.out(fmt::format("  prune: nothing to delete ({} kept)", plan.kept.size()));
      return;
    }
    console.out(fmt::format("  prune: deleting {} of {} snapshot(s), keeping {}",
                            plan.deleted.size(), plan.total, plan.kept.size()));
    for (const auto& name : plan.deleted) {
      console.out(fmt::format("    - {}", name));
    }
    if (plan.dry_run) {
      console.out("  (dry-run: nothing deleted)");
    }
  }
  void operator()(const events::Pruned& /*pruned*/) const { console.out("  prune: done"); }
  void operator()(const events::Warning& warning) const { console.warning(warning.message); }
  // The rest is not the protocol's, or says nothing today.
  template <typename Other> void operator()(const Other& /*other*/) const {}
};

} // namespace

void ProtocolLines::report(const events::Event& event) { std::visit(Lines{m_console}, event); }

} // namespace skarvel
