#pragma once

#include <filesystem>
#include <vector>

#include "engine/config.hpp"

namespace skarvel::test {

// What a test puts in place for the program to find.

// Writes a configuration file of `targets` to `file` (a failure fails the test).
void save_targets(const std::filesystem::path& file, const std::vector<Target>& targets);

// A pid that no process has any more: that of a child of ours that has ended and been reaped.
long gone_pid();

// A Unix socket bound at `path` and closed again, as a killed server leaves it.
void plant_socket(const std::filesystem::path& path);

} // namespace skarvel::test
