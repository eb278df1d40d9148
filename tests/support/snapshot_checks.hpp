#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_env.hpp"

// What the end-to-end cases of copy-on-write snapshots look at: subvolumes, read-only folders,
// what `list` printed, what a snapshot root holds besides its snapshots, and the processes of a
// run that a kill must find at the right moment.
namespace skarvel::test {

// True when `path` (not followed) is the top folder of a btrfs subvolume (inode 256).
bool is_subvolume(const std::filesystem::path& path);

// The errno of creating a file in `dir` (0 when that worked; the file is removed again).
int write_error(const std::filesystem::path& dir);

// The snapshot names a `list` printed, in its order.
std::vector<std::string> listed(const std::string& out);

// Everything in the snapshot root but the snapshots and `latest`: work or deletions left over.
std::vector<std::string> leftovers_in(const std::filesystem::path& root);

// The direct child of `parent` whose command line holds `word`, stopped or running.
std::optional<pid_t> child_with(pid_t parent, const std::string& word);

// True when `pid` has ended (gone, or a zombie not yet waited for).
bool zombie_or_gone(pid_t pid);

// Polls `done` until it holds, at most for `time`; whether it came to hold.
bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds time = std::chrono::seconds(60));

// Where a kill strikes a run of copy-on-write snapshots: while rsync copies; after it ended,
// before the rename; after the rename, before the snapshot is made read-only; while prune
// deletes a subvolume.
enum class CutPoint { transfer, after_transfer, publish, deletion };

// Waits until `run` has come to `point`: rsync is running and `copying` holds (transfer);
// rsync has ended and the run is stopped (after_transfer); the slow btrfs step made `mark`
// (publish, deletion). A failed wait is a test failure.
void wait_for(CutPoint point, BackgroundSkarvel& run, const std::function<bool()>& copying,
              const std::filesystem::path& mark);

// Snapshot names and the trees (`tree_of`) they hold.
using Trees = std::map<std::string, std::map<std::string, std::string>>;

// After a run was killed: `list` printed (`list_out`) exactly the snapshots of `expected`, newest
// first, and each one in `root` still holds its tree.
void expect_listed_as_before(const std::filesystem::path& root, const Trees& expected,
                             const std::string& list_out);

// After the run that followed: `root` holds nothing but `latest` and read-only subvolume
// snapshots, and the newest one, `next`, holds the tree of `src`.
void expect_sealed_and_clean(const std::filesystem::path& root, const std::string& next,
                             const std::filesystem::path& src);

} // namespace skarvel::test
