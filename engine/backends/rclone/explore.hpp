#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/explore.hpp"

// How rclone remotes are looked into: `lsjson` listings, `check --combined` between two
// snapshots, `size`, and the read-only mount. Pure; the store runs it.
namespace skarvel::rclone {

// What `leaf` is among the entries of one folder that rclone listed with its links as
// ".rclonelink" files: a folder, a link (only "{leaf}.rclonelink" is there), or anything else.
enum class Found { folder, link, other };

Found find_in(const std::vector<explore::Entry>& entries, std::string_view leaf);

// "lsjson", "-R" for `explore::Depth::all`, "--" and the remote path.
std::vector<std::string> lsjson_args(const std::string& remote, explore::Depth depth);

// "lsjson", "--links", "--" and the remote path: one folder's entries, each link among them
// as the ".rclonelink" file rclone keeps it as (on a local path too, where it is a link).
std::vector<std::string> links_args(const std::string& remote);

// Reads `rclone lsjson` (an array of objects with Path, Size, ModTime, IsDir; or one such
// object from `--stat`, whose Name is then the path), names as `raw_name` gives them.
// Error: "could not read rclone's listing" for anything else.
Result<std::vector<explore::Entry>> parse_lsjson(std::string_view json);

// "check", the old snapshot, the new one, "--combined", "-", and "--download" when the remote
// can compare neither hashes nor times (the only way to see a same-size change there).
std::vector<std::string> compare_args(const std::string& old_path, const std::string& new_path,
                                      bool download);

// Reads `rclone check --combined -` of the old snapshot against the new (names as
// `raw_name` gives them): "+ " only in the old
// (removed), "- " only in the new (added), "* " different (changed), "= " the same. Error:
// "rclone could not compare '{path}'" for a "! " line. Sorted by path.
Result<std::vector<explore::Change>> parse_combined(std::string_view out);

// "size", "--json", "--" and the remote path.
std::vector<std::string> size_args(const std::string& remote);

// The "bytes" of `rclone size --json`. Error: "could not read rclone's size" otherwise.
Result<std::uint64_t> parse_size(std::string_view json);

// The rclone arguments (without "rclone") of a read-only mount of the root `remote` at `dir`
// that shows only the named snapshots: an include filter per name, then everything else out.
std::vector<std::string> mount_args(const std::string& remote, const std::string& dir,
                                    const std::vector<std::string>& names);

} // namespace skarvel::rclone
