#pragma once

#include <string>
#include <string_view>

namespace skarvel::sha256 {

// The SHA-256 digest of the bytes of `data`, as 64 lowercase hex digits.
std::string hex(std::string_view data);

} // namespace skarvel::sha256
