#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"

namespace skarvel {

// Whether a backup or prune only shows what it would do.
enum class DryRun { no, yes };

} // namespace skarvel

namespace skarvel::snapshot {

// The prefix of a work directory: ".incomplete-" followed by the snapshot name being written.
inline constexpr std::string_view incomplete_prefix = ".incomplete-";

// The prefix of the hidden work folder a batch of snapshots is moved into to be deleted:
// ".incomplete-deleted-" followed by a stamp of the deletion. It is a work name, so no listing
// shows it and the cleanup of interrupted runs removes what a deletion cut short left of it;
// the rest of it is no snapshot name. (Some backends hide each snapshot on its own, as
// ".incomplete-deleted-{name}".)
inline constexpr std::string_view deleting_prefix = ".incomplete-deleted-";

// The exit status of the finalize command when a snapshot of the same name already exists on
// the target (EEXIST); it then changes nothing there.
inline constexpr int exists_status = 17;

// The current local time as a snapshot name, "%Y-%m-%dT%H-%M-%S" (19 characters).
std::string timestamp();
// The snapshot name of a given moment, in local time.
std::string timestamp_at(std::time_t when);

// The date and time a snapshot name encodes.
struct DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;

  auto operator<=>(const DateTime&) const = default;
};

// The time of a snapshot name ("%Y-%m-%dT%H-%M-%S" with a real calendar date and time of day,
// and nothing left over), or nothing for any other name.
std::optional<DateTime> parse_time(std::string_view name);

// True when `name` is exactly a snapshot name: the pattern above with a real calendar date and
// time of day, and nothing left over.
bool is_timestamp(std::string_view name);

// Only the snapshot names of `entries` (each trimmed), newest first.
std::vector<std::string> newest_first(const std::vector<std::string_view>& entries);

// The last real component of `source` with "~" expanded (trailing slashes and "." components
// do not count), invalid UTF-8 replaced by U+FFFD; nothing for "/" or a path that ends in "..".
// The folder a source gets inside a snapshot, on every backend.
std::optional<std::string> source_folder(std::string_view source);

// True when rsync copies `source` as its contents rather than as a folder of that name: it
// ends in "/" or "/." (or is "."), with "~" expanded. The root ("/", "//", …) never counts:
// its contents are the whole file system, not a folder's.
bool contents_at_top(std::string_view source);

// `s` as one POSIX shell word: always single-quoted (also when empty), each ' written as '\''.
std::string shell_quote(std::string_view s);

// The directory that holds all snapshots of an SSH target: `dest` without its trailing
// slashes, a slash, and the target name ("/" and "laptop" give "/laptop").
std::string snapshot_root(const Target& target);

// "{root}/{name}/": the finished snapshot, as a remote path for rsync (not quoted).
std::string snapshot_dir(const Target& target, std::string_view name);

// "{root}/.incomplete-{name}/": the work directory of a transfer (not quoted).
std::string incomplete_dir(const Target& target, std::string_view name);

// The remote line that turns the work directory of `name` into the snapshot, points `latest`
// at it and removes every leftover work directory. When an entry named `name` already exists
// in the root it changes nothing and exits with `exists_status`.
std::string finalize_cmd(const Target& target, std::string_view name);

// `finalize_cmd`, and after a finalize that succeeded one entry of the snapshot root per line
// (as `list_cmd` prints them), closed by the line `listing_end` when the listing is whole. The exit
// status is the finalize's: a listing that failed leaves the end line out and nothing else.
std::string finalize_listing_cmd(const Target& target, std::string_view name);

// The line that closes a whole listing of `finalize_listing_cmd`; never a snapshot name.
inline constexpr std::string_view listing_end = ".skarvel-listing-end";

// The snapshot names (newest first) that `finalize_listing_cmd` printed, or nothing when its
// listing is not whole (no `listing_end` as its last line).
std::optional<std::vector<std::string>> read_finalize_listing(std::string_view out);

// "rm -rf -- '{root}'/.incomplete-*": removes work directories of interrupted runs.
std::string cleanup_incomplete_cmd(const Target& target);

// `cleanup_incomplete_cmd`, and after a removal that succeeded what `finalize_listing_cmd`
// prints after its finalize, then what `latest_cmd` prints and the line `latest_end` when that
// worked. The exit status is the removal's: a listing that failed leaves the end lines out.
std::string cleanup_listing_cmd(const Target& target);

// The line that closes the answer of `latest_cmd` in `cleanup_listing_cmd`; never a link's.
inline constexpr std::string_view latest_end = ".skarvel-latest-end";

// What `cleanup_listing_cmd` printed: the snapshot names (newest first) when the listing is
// whole, and then, when the link was read too, the snapshot `latest` names (nothing inside when
// there is no such link).
struct CleanupListing {
  std::optional<std::vector<std::string>> names;
  std::optional<std::optional<std::string>> latest;
};
CleanupListing read_cleanup_listing(std::string_view out);

// "ls -1p -- '{root}' 2>/dev/null" (nothing when the root does not exist): one entry of the
// snapshot root per line, a folder with "/" after its name.
std::string list_cmd(const Target& target);

// The snapshot names (newest first) of a `list_cmd` listing: its folders named like snapshots.
std::vector<std::string> read_listing(std::string_view out);

// The longest remote deletion line `prune_cmds` makes by default: well below the kernel's
// 128 KiB limit on one argument, which both our ssh and the remote shell must pass.
inline constexpr std::size_t max_command_bytes = std::size_t{64} * 1024;

// The remote lines that delete the named snapshots, in the order given (a name given again is
// left out), split into as few lines as keep each within `max_bytes` (a single longer name
// gets a line of its own); no line for no names. Each line moves all of its snapshots with one
// `mv` into the fresh work folder "{root}/{deleting_prefix}{stamp}" (what an earlier deletion
// left there is removed first), then removes that folder ("rm -rf"), so a line cut short leaves
// nothing listed half-deleted. A snapshot that is gone already, or a root that does not exist,
// is skipped; the first failing step ends the line with its status.
std::vector<std::string> prune_cmds(const Target& target, const std::vector<std::string>& names,
                                    std::string_view stamp,
                                    std::size_t max_bytes = max_command_bytes);

// A remote line printing one of "writable", "readonly", "parent-writable" or "no-access" for
// the configured `dest` (unchanged, trailing slashes kept).
std::string dest_check_cmd(const Target& target);

// "[ ! -L '{root}/latest' ] || readlink -- '{root}/latest'": where `latest` points, or nothing
// when there is no such link.
std::string latest_cmd(const Target& target);

// The snapshot a `latest` link names, from the link's content as read (the answer of
// `latest_cmd`, or readlink's): trimmed, without trailing slashes and leading folders; nothing
// when that leaves nothing.
std::optional<std::string> latest_name(std::string_view link);

// The remote line run before a transfer into the work directory of `name`: in the snapshot
// root (nothing at all when there is none yet) it prints the work directory it keeps — the
// newest one named after a snapshot, other than that of `name`, or an empty line — and then
// removes every other work directory. Exits 1 when a removal failed, after printing.
std::string resume_cmd(const Target& target, std::string_view name);

// The snapshot whose work directory `resume_cmd` kept, from its output: the first line,
// ".incomplete-" and a snapshot name; nothing for anything else.
std::optional<std::string> read_resumed(std::string_view out);

} // namespace skarvel::snapshot
