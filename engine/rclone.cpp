#include "engine/rclone.hpp"

#include <string_view>

#include "engine/text.hpp"

namespace skarvel::rclone {
namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view strip_slashes(std::string_view s) {
  s = strip_trailing_slashes(s);
  while (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
  }
  return s;
}

} // namespace

std::string base(const Target& target) {
  if (target.backend == Backend::ftp) {
    return ":ftp:" + std::string(strip_slashes(target.dest)) + "/" + target.name;
  }
  const std::string_view dest = strip_trailing_slashes(target.dest);
  const std::string_view host = text::trim(target.host);
  if (!host.empty()) {
    return std::string(host) + ":" + std::string(dest) + "/" + target.name;
  }
  return std::string(dest) + "/" + target.name;
}

} // namespace skarvel::rclone
