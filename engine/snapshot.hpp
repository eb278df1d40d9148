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

// The directory that holds all snapshots of a target on an rsync destination (SSH or local): `dest`
// without its trailing slashes, a slash, and the target name ("/" and "laptop" give "/laptop").
std::string snapshot_root(const Target& target);

// "{root}/{name}/": the finished snapshot, as a remote path for rsync (not quoted).
std::string snapshot_dir(const Target& target, std::string_view name);

// "{root}/.incomplete-{name}/": the work directory of a transfer (not quoted).
std::string incomplete_dir(const Target& target, std::string_view name);

// The snapshot a `latest` link names, from the link's content as read (the answer of
// SSH's `latest_cmd`, or readlink's): trimmed, without trailing slashes and leading folders;
// nothing when that leaves nothing.
std::optional<std::string> latest_name(std::string_view link);

} // namespace skarvel::snapshot
