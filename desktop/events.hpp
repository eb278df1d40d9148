#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/events.hpp"

// What the window reads of the command line's JSON output: the event lines of the long
// commands (`run`, `prune`, `restore`, `verify`, `check` with `--json`) and the one document of
// each query (`list`, `ls`, `find`, `diff`, `stats`, `log` with `--json`), as typed records.
// Every member name of that output is spelled in events.cpp only. Pure: no Qt, no I/O.
namespace skarvel::desktop::events {

// The records of the engine where the line carries all of one: "command", "output", "check",
// "finding", "snapshot", "prune_plan", "warning" and "done".
using ::skarvel::events::Check;
using ::skarvel::events::Finding;
using ::skarvel::events::SnapshotMade;
using ::skarvel::events::Stream;
using ::skarvel::events::ToolOutput;
using ::skarvel::events::ToolStarted;
using ::skarvel::events::Warning;
using PrunePlan = ::skarvel::events::PrunePlanned;
using Done = ::skarvel::events::TargetDone;

// A target's work begins ("target"); `snapshot` is the one `check` compares, where known.
struct TargetStarted {
  std::string target;
  std::string label;
  std::optional<std::string> snapshot;
};

// How far a transfer is ("progress"): bytes so far, and where the tool tells them the bytes
// of the whole transfer, the files so far and the percentage done.
struct Progress {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> files;
  std::optional<unsigned> percent;
};

// The snapshots a prune deleted ("pruned"; its "kept" is a count there).
struct Pruned {
  std::vector<std::string> deleted;
};

// `restore` finished ("restored").
struct Restored {
  std::string snapshot;
  std::string to;
  bool dry_run = false;
};

// A line of another type, or one this reader cannot make sense of, kept as its text so that
// nothing the command said is lost from the log.
struct Other {
  std::string text;
};

using Event = std::variant<TargetStarted, ToolStarted, ToolOutput, Progress, Check, Finding,
                           SnapshotMade, PrunePlan, Pruned, Warning, Restored, Done, Other>;

// The event of one output line; an empty (or all-blank) line gives nothing.
std::optional<Event> read_event(std::string_view line);

// A check as the window lists it: "✓ {subject}", "✗ {subject} — {detail}".
std::string check_line(const Check& check);
// A finding as the window lists it: the mark of its level ("✓" ok, "⚠" worth a look, "✗"
// failed, "·" for information), a space and its text.
std::string finding_line(const Finding& finding);

// The summary of a `done` event as the window shows it: "done in 1m 12s — 1,204 files, 312 MB
// sent" when it succeeded, "failed after 3s: {error}" when not.
std::string summary(const Done& done);

// One entry of a snapshot listing.
struct Entry {
  std::string path;
  std::string kind; // "file", "dir", "link", …
  std::optional<std::uint64_t> size;
  std::string mtime; // ISO 8601
  std::string mode;  // "" where the backend keeps none
  bool is_dir() const { return kind == "dir"; }
};

// `list --json`: each target's snapshots, newest first, or its error.
struct TargetSnapshots {
  std::string target;
  std::vector<std::string> snapshots;
  std::optional<std::string> error;
};
Result<std::vector<TargetSnapshots>> read_list(std::string_view text);

// `ls --json`.
struct Listing {
  std::string snapshot;
  std::string path;
  std::vector<Entry> entries;
};
Result<Listing> read_listing(std::string_view text);

// `find --json`: the matches per snapshot searched, newest first.
struct Matches {
  std::string snapshot;
  std::vector<Entry> matches;
};
Result<std::vector<Matches>> read_find(std::string_view text);

// `diff --json`.
struct Changed {
  std::string path;
  std::vector<std::string> differs;
};
struct Changes {
  std::string old_snapshot;
  std::string new_snapshot;
  std::vector<Entry> added;
  std::vector<Entry> removed;
  std::vector<Changed> changed;
};
Result<Changes> read_diff(std::string_view text);

// `stats --json`: each snapshot's size and the space only it takes, in bytes.
struct Usage {
  std::string snapshot;
  std::uint64_t size = 0;
  std::uint64_t own = 0;
};
struct Stats {
  std::vector<Usage> snapshots;
  std::optional<std::uint64_t> total;
};
Result<Stats> read_stats(std::string_view text);

// The errors of the document readers are "unexpected output of skarvel {command}: {reason}".

} // namespace skarvel::desktop::events
