#pragma once

#include <string>
#include <vector>

#include "engine/console.hpp"
#include "engine/events.hpp"

namespace skarvel {

// The first three of `paths`, comma separated, then " and {n} more" for the rest.
std::string unreadable_list(const std::vector<std::string>& paths);

// The events of the snapshot protocol (engine/snapshots) as the lines the commands print:
// "  resuming from interrupted snapshot {from}", "snapshot {name} complete, latest updated" (or
// "snapshot {name} complete" without a `latest` link), "(dry run: no snapshot created)", the
// "  removed {n} interrupted snapshot(s)" of a backup and the "  prune: …" lines of a prune on
// standard output, and "  warning: {message}" on standard error. Other events say nothing here.
// A partial snapshot's line ends in " — {n} file(s) could not be read", and the warning
// "  warning: not in the snapshot: {unreadable_list}" follows it.
class ProtocolLines final : public events::Sink {
public:
  explicit ProtocolLines(console::Console& console) : m_console(console) {}

  void report(const events::Event& event) override;

private:
  console::Console& m_console;
};

} // namespace skarvel
