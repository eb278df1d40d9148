#pragma once

#include <string>

#include "engine/backends.hpp"
#include "engine/config.hpp"

namespace skarvel::rclone {

// The rclone backend (any rclone remote, or a local path with an empty host) and the ftp
// backend (an FTP server reached through rclone), as the registry lists them.
extern const backends::Descriptor backend;
extern const backends::Descriptor ftp_backend;

// "rclone {remote}:{dest}" of an rclone target; "ftp {user}@{host}:{dest}" of an ftp one.
std::string label(const Target& target);

} // namespace skarvel::rclone
