#pragma once

#include <optional>
#include <string>

#include "engine/backends/rsync/cow.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"

// The copy-on-write steps of a local target (see engine/backends/rsync/cow.hpp), on folders of
// this machine: the file system is asked directly, the btrfs tool makes, snapshots, seals and
// deletes the subvolumes.
namespace skarvel::cow::local {

// Whether the open folder `dir` is on btrfs.
bool on_btrfs(int dir);

// Whether `name` in the open folder `dir` is a subvolume (never through a link).
bool is_subvolume(int dir, const std::string& name);

// What the destination allows, tried in the empty folder `dir` (at `path`), which is left empty:
// a subvolume made, one file written, snapshotted, made read-only and back, and both deleted.
Allowed try_in(const process::Runner& runner, int dir, const std::string& path);

// Makes the work subvolume `work` in the open snapshot root `root` (at `root_path`): a writable
// snapshot of the complete snapshot `previous` where that is a subvolume (made read-only first,
// as a run cut short after publishing leaves it writable), else an empty one; private either
// way.
Result<void> make_work(const process::Runner& runner, int root, const std::string& root_path,
                       const std::string& work, const std::optional<std::string>& previous);

// Whether the tree `dir` holds a regular file of several names, which an earlier backup that
// kept hard links made (never through a link). `Names::several` also when some folder of it
// cannot be read, since a file of it might be one.
Names names_in(const std::string& dir);

// Makes the published snapshot `name` in `root_path` read-only.
Result<void> seal(const process::Runner& runner, const std::string& root_path,
                  const std::string& name);

// Removes `name` in the open folder `root` (at `root_path`), a subvolume or a plain tree: a
// subvolume is made writable, then deleted at once where the file system lets this user, else
// emptied and removed like a folder. Nothing when it is gone.
Result<void> remove(const process::Runner& runner, int root, const std::string& root_path,
                    const std::string& name);

// The login name of this process's user, for messages.
std::string user_name();

} // namespace skarvel::cow::local
