#pragma once

#include <filesystem>

namespace skarvel::test {

// What a test puts in place for the program to find.

// A pid that no process has any more: that of a child of ours that has ended and been reaped.
long gone_pid();

// A Unix socket bound at `path` and closed again, as a killed server leaves it.
void plant_socket(const std::filesystem::path& path);

} // namespace skarvel::test
