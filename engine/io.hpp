#pragma once

#include <string_view>

#include "engine/error.hpp"

namespace skarvel::io {

// Writes every byte to `fd`, retrying short writes and EINTR. The error is the system's reason.
Result<void> write_all(int fd, std::string_view bytes);

} // namespace skarvel::io
