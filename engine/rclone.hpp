#pragma once

#include <string>

#include "engine/config.hpp"

namespace skarvel::rclone {

// The unencrypted rclone root of a target: ":ftp:{dest without leading/trailing /}/{name}" for
// ftp; "{trimmed host}:{dest without trailing /}/{name}" for a named remote; and
// "{dest without trailing /}/{name}" (a local path) when the host is blank.
std::string base(const Target& target);

} // namespace skarvel::rclone
