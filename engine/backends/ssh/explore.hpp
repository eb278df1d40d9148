#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/explore.hpp"

// The remote lines that look into the snapshots of an SSH target (they run `find` and rsync on
// the destination host), and the sshfs mount of its snapshot root. Pure; the store runs them.
namespace skarvel::ssh {

// The exit status of `list_cmd` when the path is not in the snapshot (or passes through a
// symbolic link, which would lead out of it).
inline constexpr int missing_status = 3;

// The remote line of an SSH target that tells which of the `explore::parents` of `path` inside
// snapshot `name` is a symbolic link, run from the snapshot's folder: it prints the first one's
// number (1 for the top one) and stops there, and prints nothing when none is, or when one is
// missing or no folder (nothing below it can be reached then).
std::string link_cmd(const Target& target, std::string_view name, std::string_view path);

// The remote line of an SSH target that lists `path` ("" for the top) inside snapshot `name`
// with `rsync::find_args`, run from the snapshot's folder; it exits with `missing_status` when the
// path is missing or lies below a link.
std::string list_cmd(const Target& target, std::string_view name, std::string_view path,
                     explore::Depth depth);

// The remote line of an SSH target that lists everything in the named snapshots with one
// `find` from the snapshot root: records as `rsync::find_args` writes them, each path starting with
// its snapshot's name.
std::string list_all_cmd(const Target& target, const std::vector<std::string>& names);

// The remote line of an SSH target that runs `rsync::diff_args` between two of its snapshots
// on the destination host, every argument quoted.
std::string diff_cmd(const Target& target, std::string_view old_name, std::string_view new_name);

// The remote line of an SSH target that prints, for every file of the named snapshots, a
// NUL-ended "%i %n %s %H" record (inode, link count, size, the snapshot's folder), run in the
// snapshot root.
std::string usage_cmd(const Target& target, const std::vector<std::string>& names);

// The sshfs arguments (without "sshfs") of a read-only mount of the SSH target's snapshot root
// at `dir`, in the foreground, with the target's ssh options in sshfs's "-o" form (commas and
// backslashes in a value escaped, as FUSE's option parser needs).
std::vector<std::string> sshfs_args(const Target& target, const std::string& dir);

} // namespace skarvel::ssh
