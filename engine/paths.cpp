/*
 * Derives the program's places from environment variables: home, cache, configuration file and
 * short-lived private folders. Variables are read through `env_value` on every call and nothing is
 * cached, so a changed environment shows in the next lookup. `find_config` tries its candidates in
 * order and gathers the failed ones for its error. `Scratch::make` builds on
 * `runtime_or_cache_dir`, and the `Scratch` it returns owns the folder until it is dropped.
 */
#include "engine/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/text.hpp"

namespace skarvel::paths {

std::optional<std::string> env_value(std::string_view name) {
  // `getenv` needs a terminating NUL, which a view does not promise, hence the temporary string.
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
  // Only the bare "~" and the "~/" prefix count: "~bob/x" and "~backup" stay as they are.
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
    // With `ec` a directory that is missing or cannot be examined is just false, and the caches
    // are tried next instead of an exception leaving.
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

namespace {

// Any entry counts, a dangling symbolic link too: it is the user's file, and reading it gives
// the reason it cannot be used. One that cannot be examined does not.
bool has_entry(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

} // namespace

std::optional<std::filesystem::path> user_config_file() {
  std::optional<std::filesystem::path> base;
  if (const auto xdg = env_value("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    base = *xdg;
  } else if (const auto home = home_dir()) {
    base = *home / ".config";
  }
  if (!base) {
    return std::nullopt;
  }
  return *base / "skarvel" / "skarvel.toml";
}

Result<std::filesystem::path> find_config() {
  const std::filesystem::path here = "skarvel.toml";
  if (has_entry(here)) {
    return here;
  }
  std::vector<std::string> looked = {"./skarvel.toml"};
  if (const auto named = env_value("SKARVEL_CONFIG")) {
    if (has_entry(*named)) {
      return std::filesystem::path(*named);
    }
    looked.push_back("$SKARVEL_CONFIG=" + *named);
  } else {
    looked.emplace_back("$SKARVEL_CONFIG (not set)");
    const auto user = user_config_file();
    if (user && has_entry(*user)) {
      return *user;
    }
    looked.push_back(user ? user->string() : "~/.config/skarvel/skarvel.toml (HOME not set)");
  }
  return Error::make("no config file found — looked for {}", fmt::join(looked, ", "));
}

std::string local_operand(std::string path) {
  const auto colon = path.find(':');
  // "a:b/c" has its colon at 1 and its slash at 3, so it becomes "./a:b/c"; "a/b:c" is left alone.
  // Without a slash `find` gives npos, larger than any position, so "a:b" gets the prefix too.
  if (colon != std::string::npos && !path.starts_with('/') && path.find('/') > colon) {
    path.insert(0, "./");
  }
  return path;
}

std::vector<std::filesystem::path> path_dirs() {
  std::vector<std::filesystem::path> dirs;
  const auto path = env_value("PATH");
  if (!path) {
    return dirs;
  }
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    // `substr` with npos takes the whole rest, so the last folder is added before the loop
    // returns. An empty entry would mean the current directory.
    if (const std::string_view dir = rest.substr(0, colon); !dir.empty()) {
      dirs.emplace_back(dir);
    }
    if (colon == std::string_view::npos) {
      return dirs;
    }
    rest.remove_prefix(colon + 1);
  }
}

Result<Scratch> Scratch::make(std::string_view prefix) {
  const auto base = runtime_or_cache_dir();
  if (!base) {
    return Error("no private folder for short-lived files (XDG_RUNTIME_DIR, XDG_CACHE_HOME and "
                 "HOME are unset)");
  }
  std::error_code ec;
  // A failure here is not looked at: `mkdtemp` then fails in the missing folder and its errno is
  // reported.
  std::filesystem::create_directories(*base, ec);
  // `mkdtemp` writes the chosen name over the X's, so the path is built from `pattern` only
  // afterwards.
  std::string pattern = (*base / fmt::format("{}-{}-XXXXXX", prefix, ::getpid())).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error::from_errno(errno).context("could not make a folder in {}",
                                            text::lossy_utf8(base->native()));
  }
  return Scratch(std::filesystem::path(pattern));
}

Scratch::~Scratch() {
  // A moved-from `Scratch` has an empty path and removes nothing, so the folder has one owner.
  // Removal errors are dropped, since a destructor must not throw.
  if (!m_path.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
}

} // namespace skarvel::paths
