#include "engine/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace skarvel::paths {

std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::filesystem::path> home_dir() {
  auto home = env_value("HOME");
  if (!home) {
    home = env_value("USERPROFILE");
  }
  return home;
}

std::filesystem::path expand_tilde(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text != "~" && !text.starts_with("~/")) {
    return path;
  }
  const auto home = home_dir();
  if (!home) {
    return path;
  }
  if (text == "~") {
    return *home;
  }
  return *home / text.substr(2);
}

std::optional<std::filesystem::path> cache_dir() {
  const auto home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  return *home / ".cache" / "skarvel";
}

std::optional<std::filesystem::path> runtime_or_cache_dir() {
  if (const auto runtime = env_value("XDG_RUNTIME_DIR")) {
    std::error_code ec;
    if (std::filesystem::is_directory(*runtime, ec)) {
      return std::filesystem::path(*runtime) / "skarvel";
    }
  }
  if (const auto cache = env_value("XDG_CACHE_HOME")) {
    return std::filesystem::path(*cache) / "skarvel";
  }
  if (const auto home = env_value("HOME")) {
    return std::filesystem::path(*home) / ".cache" / "skarvel";
  }
  return std::nullopt;
}

} // namespace skarvel::paths
