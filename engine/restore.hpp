#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backends/rsync/rsync.hpp"
#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"

namespace skarvel::restore {

using skarvel::DryRun;

// Whether a restore may write into a directory that already holds something.
enum class Force { no, yes };

// What a path inside a snapshot names on the target.
enum class Kind { file, folder };

// Checks one `--path` value and returns it without its trailing slash. It must be relative,
// must not start with '-', and must have no empty, "." or ".." component (one trailing slash is
// allowed). The error names the value and the rule it breaks.
Result<std::string> check_path(std::string_view path);

// `path` as rsync's sender reads a remote file name: a component holding one of `*?[` is a
// wildcard pattern there, so in such a component each of `\*?[` gets a backslash; every other
// component stays as it is (rsync takes it literally, backslashes included).
std::string escape_remote(std::string_view path);

// The rsync arguments (without "rsync") that copy snapshot `name` of an SSH target into the
// local directory `to` (absolute): archive options, --relative when `paths` is not empty,
// --stats (or --dry-run --verbose), the bandwidth limit, the ssh transport, "--", the remote
// snapshot directory (or each path inside it behind rsync's "/./" marker, so that it keeps its
// place under `to`), and `to` with a trailing slash. Never --delete. With `rsync::Via::local`
// the snapshot is a directory of this machine: no transport, and its names are not escaped,
// since only a remote sender expands wildcards.
std::vector<std::string> rsync_args(const Target& target, std::string_view name,
                                    const std::vector<std::string>& paths,
                                    const std::filesystem::path& to, DryRun dry_run,
                                    rsync::Via via = rsync::Via::ssh);

// "lsjson", "--stat", "--links", "--" and the rclone path of `path` (`rclone::spelled`) inside
// snapshot `name`: a
// link there is not followed (rclone then finds nothing by that name).
std::vector<std::string> stat_args(const Target& target, std::string_view name,
                                   std::string_view path);

// Reads `rclone lsjson --stat`: a folder or a file. Errors: "no '{path}' in snapshot {name}"
// when rclone found nothing there (exit 3 or 4, or "null"); "rclone lsjson failed (exit {code}):
// {stderr}" for any other failure; "could not read rclone's description of '{path}'" for output
// that is not a JSON object with a boolean "IsDir".
Result<Kind> read_stat(const process::Exit& exit, std::string_view name, std::string_view path);

// The rclone arguments (without "rclone") that copy snapshot `name` of an rclone or ftp target
// into `to` (absolute): the whole snapshot when `path` is empty, else that path to the same
// place under `to` (`rclone::spelled` on both sides). "copyto" for a file, "copy" otherwise;
// "--dry-run", "-v", "--links" (the stored ".rclonelink" files become links again), for a folder
// "--create-empty-src-dirs", the bandwidth limit, "--", the source and the destination. Never a
// filter.
std::vector<std::string> rclone_args(const Target& target, std::string_view name,
                                     std::string_view path, Kind kind,
                                     const std::filesystem::path& to, DryRun dry_run);

// The local directory a restore writes into, as examined before anything is written.
struct Destination {
  std::filesystem::path path; // absolute, without a trailing slash
  bool existed = false;
  struct ::stat before {}; // the directory's own attributes when it existed
};

// Examines `to` (as given on the command line). A missing directory is fine (it is created
// later); an existing one must be a directory, and an empty one unless `force`. Errors: "--to
// must name a directory", "{to} is not a directory", "{to} is not empty — use --force to
// restore into it", "could not examine {to}" over the system's reason.
Result<Destination> check_destination(const std::string& to, Force force);

// Creates a missing destination and its missing parents, each private (0700). Nothing for one
// that existed. Error: "could not create {path}" over the system's reason.
Result<void> create_destination(const Destination& destination);

// Gives the destination directory itself back the mode, owner and times it had before the
// transfer (0700 when the restore created it): a transfer of a whole snapshot would otherwise
// stamp the snapshot folder's own attributes onto it. A mode or times that cannot be put back
// are left as they are; an owner that cannot be (as root) is the error "could not give {path}
// back its owner {uid}:{gid}" over the system's reason, the rest put back all the same.
Result<void> keep_attributes(const Destination& destination);

} // namespace skarvel::restore
