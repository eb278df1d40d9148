#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// What a command does with a target: the work a `TargetDone` closes.
enum class Work { backup, prune, verify, check, restore };

// Where a target's work failed: at the target's own settings, before anything ran; in the work
// itself; or in the prune that follows a good backup.
enum class Step { target, work, prune };

// A target's work begins.
struct TargetStarted {
  std::string target; // its name
  std::string label;  // where it goes, as `store::label` says it
  Work work = Work::backup;
  // The snapshot the work reads, where it is known as the work begins (`check`).
  std::optional<std::string> snapshot;
};

// A tool is started: its whole argument vector, the program first. `shown` when the user is
// told the command; a tool that is not (a step of the protocol) still reaches the terminal.
struct ToolStarted {
  std::vector<std::string> argv;
  bool shown = true;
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
  std::optional<unsigned> percent; // of the whole transfer, as the tool reckons it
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

// A path of a snapshot that differs from the current sources.
struct Difference {
  std::string path;
};

// How many paths differ under one source's folder, where the tool counts them per folder.
struct Differences {
  std::string folder;
  std::uint64_t count = 0;
};

// A source the comparison passed over, and why.
struct Skipped {
  std::string source;
  std::string reason;
};

// A comparison of a snapshot with the current sources ended: how many paths differ.
struct Compared {
  std::string snapshot;
  std::uint64_t differences = 0;
};

// A restore ended: the snapshot copied into `to` (nothing copied in a dry run).
struct Restored {
  std::string snapshot;
  std::string to;
  bool dry_run = false;
};

// The target's VPN connection is brought up, or was up already.
struct Vpn {
  std::string connection;
  bool already_up = false;
};

// When a target's hooks run: before its backup, or after it.
enum class HookPoint { before, after };

// The key of a target that holds the hooks of `point`: "before" or "after".
constexpr std::string_view key(HookPoint point) {
  return point == HookPoint::before ? "before" : "after";
}

// A hook starts: one command line of the target's `before` or `after`, as the file holds it.
// What it writes follows as `ToolOutput`.
struct HookStarted {
  HookPoint point = HookPoint::before;
  std::string command;
};

// A hook ended: how (`code` -1 when a signal ended it), whether it was stopped at the end of
// its time, how long it ran, and for one that failed why, as the target's failure or warning
// gives it. A `before` hook that asked to skip the target (exit 75) is not `ok`, and has no
// `error`.
struct HookDone {
  HookPoint point = HookPoint::before;
  std::string command;
  bool ok = false;
  int code = -1;
  bool timed_out = false;
  double seconds = 0;
  std::optional<std::string> error;
};

// A target without a retention policy: its snapshots are all kept.
struct NoRetention {};

// A command found nothing to work on at the target (`check`: no snapshot to compare).
struct NothingToDo {};

// Snapshots are shown read-only under `dir` until the view is stopped.
struct Mounting {
  std::size_t count = 0;
  std::string dir;
};

// A view of snapshots was taken down: ours, or one whose tool had died (`dead`).
struct Unmounted {
  std::string dir;
  bool dead = false;
};

// The snapshots are folders of this machine already: nothing is mounted.
struct NotMounted {
  std::string target;
  std::string dir; // where the snapshots are
};

// A target's work ended: whether it succeeded, the error chain when not (the history's
// detail), how long it took and, where the tool reported them, what was sent and what was
// copied on the destination's server instead (`copied` files holding `bytes_copied`).
struct TargetDone {
  Work work = Work::backup;
  Step step = Step::work; // where it failed (for a failure)
  bool dry_run = false;
  bool ok = false;
  std::optional<std::string> error;
  double seconds = 0;
  std::optional<std::uint64_t> files;
  std::optional<std::uint64_t> bytes_sent;
  std::optional<std::uint64_t> bytes_copied;
  std::optional<std::uint64_t> copied;
  // The target was skipped, for this reason (ok then): an optional target whose destination is
  // not there, or one whose `before` hook asked for it.
  std::optional<std::string> skipped;
};

using Event = std::variant<TargetStarted, ToolStarted, ToolOutput, Progress, Check, Finding,
                           Resumed, SnapshotMade, NoSnapshot, InterruptedRemoved, PrunePlanned,
                           SnapshotDeleted, Pruned, Warning, TargetDone, Difference, Differences,
                           Skipped, Compared, Restored, Vpn, NoRetention, NothingToDo, Mounting,
                           Unmounted, NotMounted, HookStarted, HookDone>;

// What a `verify` or a probe found, in order: checks that passed or failed, and findings.
using Checks = std::vector<std::variant<Check, Finding>>;

// Where the tools the engine starts write: on our own terminal as they would (and quoted from
// their last lines where they fail); nowhere but those last lines (only warnings and errors
// are wanted); or as `ToolOutput` (and `Progress`) events, line by line, with nothing of theirs
// reaching our streams.
enum class Tools { terminal, tail, events };

// Where the engine's events go.
class Sink {
public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  virtual ~Sink() = default;

  virtual void report(const Event& event) = 0;

  // Where the tools write while events go here.
  virtual Tools tools() const { return Tools::terminal; }
};

} // namespace skarvel::events
