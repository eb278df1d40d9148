#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/explore.hpp"

// How the rsync destinations (SSH and local) are looked into: `find` listings and sizes, and
// rsync's itemized dry run between two snapshots. Pure; the stores run it.
namespace skarvel::rsync {

// The `find` arguments (without "find") that list `dir`: below it when `dir_is_folder` (one
// level or all), else `dir` itself; each entry a NUL-ended "%y %s %T@ %M %P" record (%f for the
// entry itself).
std::vector<std::string> find_args(const std::string& dir, bool dir_is_folder,
                                   explore::Depth depth);

// Reads the records of `find_args` (NUL-ended; a trailing record without one counts), each path
// kept byte for byte as the file system holds it. Folders
// are "d"; other types are entries that are not folders. Error: "could not read the listing
// of find: {record}" for a record that does not have the five fields.
Result<std::vector<explore::Entry>> parse_find(std::string_view out);

// The rsync arguments (without "rsync") of the itemized dry run that tells what makes
// `new_dir` differ from `old_dir` (both folders, given with a trailing slash): archive
// comparison of sizes, times and modes, deletions listed.
std::vector<std::string> diff_args(const std::string& old_dir, const std::string& new_dir);

// Reads rsync's itemized lines: a new file ("+++++++++" in the attribute columns) is added,
// "*deleting" a removed file, any other item line of a file or link a change. Folders
// (trailing "/") are not listed themselves; a link's " -> {target}" is dropped. rsync's "\#ooo"
// escapes are decoded, so paths are the raw names. Sorted by path.
std::vector<explore::Change> parse_itemized(std::string_view out);

// The same as `find` arguments for snapshot folders of this machine (absolute paths).
std::vector<std::string> usage_args(const std::vector<std::string>& dirs);

// Sums the records of `usage_cmd`: each snapshot (by the last component of the folder) in the
// order of `names`, its own bytes those of inodes all of whose links it holds; the total counts
// each inode once. Error: "could not read the file sizes: {record}" for a malformed record.
Result<explore::Usage> parse_usage(std::string_view out, const std::vector<std::string>& names);

} // namespace skarvel::rsync
