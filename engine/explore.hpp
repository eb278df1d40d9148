#pragma once

#include <charconv>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"

// What the commands that look inside snapshots (ls, find, diff, stats, mount) share whatever the
// backend: the entries, changes and sizes the stores report, and how they are shown. Each
// backend's folder holds the commands that ask its tools and the readers of their answers.
// Everything here is pure.
namespace skarvel::explore {

// One entry inside a snapshot: its path relative to the folder that was listed (or its own
// name for a listed file), whether it is a folder, its size in bytes, its modification time in
// seconds since the epoch, and its mode as `ls -l` writes it ("-rw-r--r--") where the backend
// keeps one.
struct Entry {
  std::string path;
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> mode;

  bool operator==(const Entry&) const = default;
};

// How deep a listing goes: the folder's own entries, or everything below it.
enum class Depth { one, all };

// What happened to a path between two snapshots.
enum class ChangeKind { added, removed, changed };

struct Change {
  ChangeKind kind = ChangeKind::changed;
  std::string path;

  bool operator==(const Change&) const = default;
};

// The space of one snapshot: its apparent size (every file counted where it appears) and the
// bytes it alone holds (files none of whose hard links lie outside it).
struct SnapshotUsage {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t own = 0;

  bool operator==(const SnapshotUsage&) const = default;
};

// The space of a target: its snapshots in the order asked, and what they take together on
// the destination (a file shared by several counted once). `stored_whole` when the backend
// keeps every snapshot whole (no hard links between them), so that each one's own bytes are
// all of its bytes. `extents` when the figures are btrfs's count of the blocks (extents) each
// snapshot refers to and holds alone, not of whole files.
struct Usage {
  std::vector<SnapshotUsage> snapshots;
  std::uint64_t total = 0;
  bool stored_whole = false;
  bool extents = false;

  bool operator==(const Usage&) const = default;
};

// The NUL-ended records of `out` (empty ones skipped); a last one without its NUL counts.
std::vector<std::string_view> records(std::string_view out);

// The next space-separated field of `rest`, taken off it; nothing when no space is left.
std::optional<std::string_view> next_field(std::string_view& rest);

// The whole of `text` as a number of type T in decimal; nothing for anything else (a sign
// where T has none, trailing bytes, overflow).
template <typename T> std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The components of `path` that lie above its last one, each as a path from the snapshot's
// top ("a/b/c" gives "a", "a/b"): a link among them would lead a listing out of the snapshot.
std::vector<std::string> parents(std::string_view path);

// Seconds since the epoch of an RFC 3339 time ("2024-03-07T21:05:09.123+01:00", "…Z");
// nothing for anything else. Fractions of a second are dropped.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// The files (not folders) both listings hold whose modification times differ, as changes,
// sorted by path.
std::vector<Change> time_changes(const std::vector<Entry>& old_entries,
                                 const std::vector<Entry>& new_entries);

// `a` and `b` together, sorted by path, one change per path (the first one's kind wins).
std::vector<Change> merged(std::vector<Change> a, const std::vector<Change>& b);

// True when `dir` (absolute, as the kernel spells it) is a mount point in the text of
// /proc/self/mountinfo, whose octal escapes ("\040") are decoded.
bool is_mounted(std::string_view mountinfo, std::string_view dir);

// The file system type ("fuse.rclone", "tmpfs") of the mount seen at `dir` (absolute, as the
// kernel spells it) in the text of /proc/self/mountinfo: of the last one mounted there, when
// several are stacked; "" when its line names no type; nothing when `dir` is no mount point.
std::optional<std::string> mount_type(std::string_view mountinfo, std::string_view dir);

// True when the glob `pattern` (fnmatch) matches the whole `path` or its last component.
bool matches(std::string_view pattern, std::string_view path);

// Splits entries whose paths start with a snapshot name ("{name}/Docs/a.txt") into the entries
// of each of `names`, in that order, the name taken off; other entries are left out.
std::vector<std::vector<Entry>> by_snapshot(const std::vector<Entry>& entries,
                                            const std::vector<std::string>& names);

// Sorts entries by path (byte order).
void sort_entries(std::vector<Entry>& entries);

// Sorts changes by path (byte order).
void sort_changes(std::vector<Change>& changes);

// The lines of `ls`: each path (`text::escape_name`), folders with a trailing "/"; with
// `long_form` first the mode
// (where there is one), the size right-aligned ("-" for folders) and the local modification
// time "%Y-%m-%d %H:%M", columns two spaces apart.
std::vector<std::string> render_entries(const std::vector<Entry>& entries, bool long_form);

// "%Y-%m-%d %H:%M" of `when` in local time.
std::string local_time(std::int64_t when);

// The line of one change: "+ ", "- " or "M " and the path (`text::escape_name`).
std::string render_change(const Change& change);

} // namespace skarvel::explore
