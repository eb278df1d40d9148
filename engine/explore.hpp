#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"

// What the commands that look inside snapshots (ls, find, diff, stats, mount) need from the
// tools: the argument vectors and remote lines that ask, and the readers of what comes back.
// Everything here is pure; the stores run it.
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
// all of its bytes.
struct Usage {
  std::vector<SnapshotUsage> snapshots;
  std::uint64_t total = 0;
  bool stored_whole = false;

  bool operator==(const Usage&) const = default;
};

// The exit status of `list_cmd` when the path is not in the snapshot (or passes through a
// symbolic link, which would lead out of it).
inline constexpr int missing_status = 3;

// The components of `path` that lie above its last one, each as a path from the snapshot's
// top ("a/b/c" gives "a", "a/b"): a link among them would lead a listing out of the snapshot.
std::vector<std::string> parents(std::string_view path);

// The remote line of an SSH target that tells which of the `parents` of `path` inside snapshot
// `name` is a symbolic link, run from the snapshot's folder: it prints the first one's number
// (1 for the top one) and stops there, and prints nothing when none is, or when one is missing
// or no folder (nothing below it can be reached then).
std::string link_cmd(const Target& target, std::string_view name, std::string_view path);

// What `leaf` is among the entries of one folder that rclone listed with its links as
// ".rclonelink" files: a folder, a link (only "{leaf}.rclonelink" is there), or anything else.
enum class Found { folder, link, other };
Found find_in(const std::vector<Entry>& entries, std::string_view leaf);

// The `find` arguments (without "find") that list `dir`: below it when `dir_is_folder` (one
// level or all), else `dir` itself; each entry a NUL-ended "%y %s %T@ %M %P" record (%f for the
// entry itself).
std::vector<std::string> find_args(const std::string& dir, bool dir_is_folder, Depth depth);

// The remote line of an SSH target that lists `path` ("" for the top) inside snapshot `name`
// with `find_args`, run from the snapshot's folder; it exits with `missing_status` when the
// path is missing or lies below a link.
std::string list_cmd(const Target& target, std::string_view name, std::string_view path,
                     Depth depth);

// Reads the records of `find_args` (NUL-ended; a trailing record without one counts), each path
// kept byte for byte as the file system holds it. Folders
// are "d"; other types are entries that are not folders. Error: "could not read the listing
// of find: {record}" for a record that does not have the five fields.
Result<std::vector<Entry>> parse_find(std::string_view out);

// The remote line of an SSH target that lists everything in the named snapshots with one
// `find` from the snapshot root: records as `find_args` writes them, each path starting with
// its snapshot's name.
std::string list_all_cmd(const Target& target, const std::vector<std::string>& names);

// Splits entries whose paths start with a snapshot name ("{name}/Docs/a.txt") into the entries
// of each of `names`, in that order, the name taken off; other entries are left out.
std::vector<std::vector<Entry>> by_snapshot(const std::vector<Entry>& entries,
                                            const std::vector<std::string>& names);

// The rsync arguments (without "rsync") of the itemized dry run that tells what makes
// `new_dir` differ from `old_dir` (both folders, given with a trailing slash): archive
// comparison of sizes, times and modes, deletions listed.
std::vector<std::string> rsync_diff_args(const std::string& old_dir, const std::string& new_dir);

// The remote line of an SSH target that runs `rsync_diff_args` between two of its snapshots
// on the destination host, every argument quoted.
std::string diff_cmd(const Target& target, std::string_view old_name, std::string_view new_name);

// Reads rsync's itemized lines: a new file ("+++++++++" in the attribute columns) is added,
// "*deleting" a removed file, any other item line of a file or link a change. Folders
// (trailing "/") are not listed themselves; a link's " -> {target}" is dropped. rsync's "\#ooo"
// escapes are decoded, so paths are the raw names. Sorted by path.
std::vector<Change> parse_itemized(std::string_view out);

// The remote line of an SSH target that prints, for every file of the named snapshots, a
// NUL-ended "%i %n %s %H" record (inode, link count, size, the snapshot's folder), run in the
// snapshot root.
std::string usage_cmd(const Target& target, const std::vector<std::string>& names);

// The same as `find` arguments for snapshot folders of this machine (absolute paths).
std::vector<std::string> usage_args(const std::vector<std::string>& dirs);

// Sums the records of `usage_cmd`: each snapshot (by the last component of the folder) in the
// order of `names`, its own bytes those of inodes all of whose links it holds; the total counts
// each inode once. Error: "could not read the file sizes: {record}" for a malformed record.
Result<Usage> parse_usage(std::string_view out, const std::vector<std::string>& names);

// "lsjson", "-R" for `Depth::all`, "--" and the remote path.
std::vector<std::string> lsjson_args(const std::string& remote, Depth depth);

// "lsjson", "--links", "--" and the remote path: one folder's entries, each link among them
// as the ".rclonelink" file rclone keeps it as (on a local path too, where it is a link).
std::vector<std::string> links_args(const std::string& remote);

// Reads `rclone lsjson` (an array of objects with Path, Size, ModTime, IsDir; or one such
// object from `--stat`, whose Name is then the path), names as `rclone::raw_name` gives them.
// Error: "could not read rclone's listing" for anything else.
Result<std::vector<Entry>> parse_lsjson(std::string_view json);

// Seconds since the epoch of an RFC 3339 time ("2024-03-07T21:05:09.123+01:00", "…Z");
// nothing for anything else. Fractions of a second are dropped.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// "check", the old snapshot, the new one, "--combined", "-", and "--download" when the remote
// can compare neither hashes nor times (the only way to see a same-size change there).
std::vector<std::string> check_args(const std::string& old_path, const std::string& new_path,
                                    bool download);

// Reads `rclone check --combined -` of the old snapshot against the new (names as
// `rclone::raw_name` gives them): "+ " only in the old
// (removed), "- " only in the new (added), "* " different (changed), "= " the same. Error:
// "rclone could not compare '{path}'" for a "! " line. Sorted by path.
Result<std::vector<Change>> parse_combined(std::string_view out);

// The files (not folders) both listings hold whose modification times differ, as changes,
// sorted by path.
std::vector<Change> time_changes(const std::vector<Entry>& old_entries,
                                 const std::vector<Entry>& new_entries);

// `a` and `b` together, sorted by path, one change per path (the first one's kind wins).
std::vector<Change> merged(std::vector<Change> a, const std::vector<Change>& b);

// "size", "--json", "--" and the remote path.
std::vector<std::string> size_args(const std::string& remote);

// The "bytes" of `rclone size --json`. Error: "could not read rclone's size" otherwise.
Result<std::uint64_t> parse_size(std::string_view json);

// The rclone arguments (without "rclone") of a read-only mount of the root `remote` at `dir`
// that shows only the named snapshots: an include filter per name, then everything else out.
std::vector<std::string> rclone_mount_args(const std::string& remote, const std::string& dir,
                                           const std::vector<std::string>& names);

// The sshfs arguments (without "sshfs") of a read-only mount of the SSH target's snapshot root
// at `dir`, in the foreground, with the target's ssh options in sshfs's "-o" form (commas and
// backslashes in a value escaped, as FUSE's option parser needs).
std::vector<std::string> sshfs_args(const Target& target, const std::string& dir);

// True when `dir` (absolute, as the kernel spells it) is a mount point in the text of
// /proc/self/mountinfo, whose octal escapes ("\040") are decoded.
bool is_mounted(std::string_view mountinfo, std::string_view dir);

// The file system type ("fuse.rclone", "tmpfs") of the mount seen at `dir` (absolute, as the
// kernel spells it) in the text of /proc/self/mountinfo: of the last one mounted there, when
// several are stacked; "" when its line names no type; nothing when `dir` is no mount point.
std::optional<std::string> mount_type(std::string_view mountinfo, std::string_view dir);

// True when the glob `pattern` (fnmatch) matches the whole `path` or its last component.
bool matches(std::string_view pattern, std::string_view path);

// Sorts entries by path (byte order).
void sort_entries(std::vector<Entry>& entries);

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
