#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace skarvel::events {

// What the engine reports of its work, as facts: the printers of the programs that use it (the
// command line's text and JSON printers, the desktop window) turn them into lines. Each event
// belongs to the target of the last `TargetStarted`, when there is one.

// Where a line of a tool went.
enum class Stream { out, err };

// How sure a finding is: passed, worth a look, failed, or only said for information.
enum class Level { ok, warn, fail, info };

// Whether interrupted work was cleared as a backup's first step or as a prune's.
enum class Phase { backup, prune };

// A target's work begins.
struct TargetStarted {
  std::string target; // its name
  std::string label;  // where it goes, as `store::label` says it
};

// A tool is started that the user is shown: its whole argument vector, the program first.
struct ToolStarted {
  std::vector<std::string> argv;
};

// A line that a tool wrote (decoded, without its line end).
struct ToolOutput {
  Stream stream = Stream::out;
  std::string line;
};

// How far a transfer is, where the tool tells.
struct Progress {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> files;
};

// One check of a destination or of a source: the thing checked, whether it passed, and what
// was found ("" for nothing more).
struct Check {
  std::string subject;
  bool passed = false;
  std::string detail;
};

// One finding of a probe or a check that is not simply passed or failed.
struct Finding {
  Level level = Level::info;
  std::string text;
};

// A backup goes on from the work of an interrupted one.
struct Resumed {
  std::string from; // the snapshot name the interrupted run had started
};

// A snapshot is complete and listed; `latest` tells whether the backend's `latest` link now
// names it (backends without the link: false). `unreadable`: the source files and folders it
// lacks because they could not be read (a partial snapshot), in the tool's order.
struct SnapshotMade {
  std::string name;
  bool latest = false;
  std::vector<std::string> unreadable;
};

// A dry run ended: it showed what it would send and made no snapshot.
struct NoSnapshot {};

// The work that interrupted runs left was removed: how many interrupted snapshots.
struct InterruptedRemoved {
  std::size_t count = 0;
  Phase phase = Phase::backup;
};

// What retention keeps and deletes, newest first, out of `total` snapshots; `dry_run` when
// nothing will be deleted.
struct PrunePlanned {
  std::vector<std::string> kept;
  std::vector<std::string> deleted;
  std::size_t total = 0;
  bool dry_run = false;
};

// One snapshot of a prune plan is gone.
struct SnapshotDeleted {
  std::string name;
};

// A prune deleted what it planned.
struct Pruned {
  std::vector<std::string> kept;
  std::vector<std::string> deleted;
};

// Something the user should know that does not stop the work.
struct Warning {
  std::string message;
};

// A target's work ended: whether it succeeded, the error chain when not (the history's
// detail), how long it took and, where the tool reported them, what was sent.
struct TargetDone {
  bool ok = false;
  std::optional<std::string> error;
  double seconds = 0;
  std::optional<std::uint64_t> files;
  std::optional<std::uint64_t> bytes_sent;
  std::optional<std::uint64_t> bytes_copied;
};

using Event = std::variant<TargetStarted, ToolStarted, ToolOutput, Progress, Check, Finding,
                           Resumed, SnapshotMade, NoSnapshot, InterruptedRemoved, PrunePlanned,
                           SnapshotDeleted, Pruned, Warning, TargetDone>;

// Where the engine's events go.
class Sink {
public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  virtual ~Sink() = default;

  virtual void report(const Event& event) = 0;
};

} // namespace skarvel::events
