#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"
#include "engine/restore.hpp"

// The rclone arguments of a restore from an rclone or ftp target, and the reader of what a path
// names there.
namespace skarvel::rclone {

// "lsjson", "--stat", "--links", "--" and the rclone path of `path` (`spelled`) inside
// snapshot `name`: a
// link there is not followed (rclone then finds nothing by that name).
std::vector<std::string> stat_args(const Target& target, std::string_view name,
                                   std::string_view path);

// Reads `rclone lsjson --stat`: a folder or a file. Errors: "no '{path}' in snapshot {name}"
// when rclone found nothing there (exit 3 or 4, or "null"); "rclone lsjson failed (exit {code}):
// {stderr}" for any other failure; "could not read rclone's description of '{path}'" for output
// that is not a JSON object with a boolean "IsDir".
Result<restore::Kind> read_stat(const process::Exit& exit, std::string_view name,
                                std::string_view path);

// The rclone arguments (without "rclone") that copy snapshot `name` of an rclone or ftp target
// into `to` (absolute): the whole snapshot when `path` is empty, else that path to the same
// place under `to` (`spelled` on both sides). "copyto" for a file, "copy" otherwise;
// "--dry-run", "-v", "--links" (the stored ".rclonelink" files become links again), for a folder
// "--create-empty-src-dirs", the bandwidth limit, "--", the source and the destination. Never a
// filter.
std::vector<std::string> restore_args(const Target& target, std::string_view name,
                                      std::string_view path, restore::Kind kind,
                                      const std::filesystem::path& to, DryRun dry_run);

} // namespace skarvel::rclone
