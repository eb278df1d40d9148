#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/explore.hpp"
#include "engine/probe.hpp"

// Copy-on-write snapshots on a btrfs destination of the rsync-based backends: every snapshot is
// a subvolume, the first one made empty, each next one a writable snapshot of the previous
// complete one that rsync then updates in place, so unchanged blocks stay shared; once
// published it is made read-only. What SSH and local targets share: the btrfs command lines,
// the rsync options, the reading of what the destination allows, and the choice of the way.
namespace skarvel::cow {

// How a run makes its snapshot.
enum class Mode { hardlinks, btrfs };

// The arguments (without "btrfs") of each step, on the destination's paths.
std::vector<std::string> create_args(std::string_view path);
std::vector<std::string> snapshot_args(std::string_view from, std::string_view to);
std::vector<std::string> read_only_args(std::string_view path, bool read_only);
std::vector<std::string> delete_args(std::string_view path);

// The arguments of `btrfs filesystem du` that measures each of `dirs` (the snapshots) and,
// last, `root` (the folder that holds them all).
std::vector<std::string> du_args(const std::vector<std::string>& dirs, std::string_view root);

// Reads what `du_args` printed: each snapshot of `names` (in that order, one line each) with its
// size (every extent it refers to) and its own bytes (the extents no other file or snapshot
// refers to); the total is what the root's line counts once, its own and its shared extents.
// Error: "could not read the sizes of btrfs: {line}".
Result<explore::Usage> read_du(std::string_view out, const std::vector<std::string>& names);

// Whether the subvolume a transfer writes into may hold a file of several names (hard links).
enum class Names { single, several };

// The rsync arguments of `build_args` for a transfer into a subvolume that already holds the
// previous snapshot: without "--link-dest=", with "--inplace --no-whole-file" before the
// transport, so that only the changed blocks of a file are written and it keeps its shared
// extents. ("--delete" and "--sparse" are part of every backup already.) Not in place where the
// subvolume may hold a file of several names: with `Names::several`, or with "-H" in `args`,
// which makes them. rsync would write the new data of one name into the file that all its
// names share, and the others would change with it; a changed file is written anew instead.
std::vector<std::string> into_subvolume(std::vector<std::string> args, Names names = Names::single);

// What the destination allows the user who runs the backups, as tried there.
struct Allowed {
  bool on_btrfs = false;       // the folder is on a btrfs file system
  bool create = false;         // `btrfs subvolume create`
  bool snapshot = false;       // `btrfs subvolume snapshot` of one
  bool read_only = false;      // `btrfs property set … ro true`, and back to false
  bool delete_fast = false;    // `btrfs subvolume delete` (root, or user_subvol_rm_allowed)
  bool delete_emptied = false; // emptied and removed with rmdir, file by file
  std::string why;             // the tool's words for the first step that failed

  bool operator==(const Allowed&) const = default;
};

// The way of `setting` where the destination allows `allowed`: copy-on-write only where every
// step works, a snapshot can be deleted one way or the other. For `Snapshots::btrfs` an error
// with the reason when it cannot be; `where` names the destination folder.
Result<Mode> decide(Snapshots setting, const Allowed& allowed, std::string_view where,
                    std::string_view user);

// The line of `verify --probe`: "btrfs: snapshots are subvolumes (copy-on-write, read-only)",
// with a note when deleting one is file by file; else why hard links are used (or, for
// `Snapshots::btrfs`, a failure). Nothing for a destination that is not btrfs under `automatic`
// or `hardlinks`.
std::vector<probe::Finding> findings(Snapshots setting, const Allowed& allowed,
                                     std::string_view user);

} // namespace skarvel::cow
