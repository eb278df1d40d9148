#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"

namespace skarvel {

// The snapshot names of a target, newest first, for every backend: the entries of the target's
// folder that are snapshot names (`latest`, work directories, interrupted rclone snapshots and
// anything else are left out). SSH errors: "could not start ssh" over the start error, or
// "ssh failed (exit {code}): {stderr}"; rclone errors are those of its listing.
Result<std::vector<std::string>>
list_snapshots(const Target& target, const process::Runner& runner = process::default_runner());

// Only the snapshot names of `entries` (each trimmed), newest first.
std::vector<std::string> newest_first(const std::vector<std::string>& entries);

// `text` split into lines, a CR before each LF removed.
std::vector<std::string> split_lines(std::string_view text);

} // namespace skarvel
