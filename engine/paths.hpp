#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"

namespace skarvel::paths {

// The value of the environment variable `name` when it is set and not empty. An empty variable
// counts as unset: an empty HOME or XDG variable would otherwise name a directory relative to
// wherever the program was started.
std::optional<std::string> env_value(std::string_view name);

// The home directory: HOME, else USERPROFILE (through `env_value`); nothing when neither is set.
std::optional<std::filesystem::path> home_dir();

// "~" and "~/rest" expanded against `home_dir()` when there is one; every other path unchanged.
std::filesystem::path expand_tilde(const std::filesystem::path& path);

// The folders of PATH in order, empty entries left out; none when PATH is unset or empty.
std::vector<std::filesystem::path> path_dirs();

// This program's cache directory: ".cache/skarvel" under `home_dir()`, nothing without one.
std::optional<std::filesystem::path> cache_dir();

// A per-user directory for short-lived private files: "skarvel" under XDG_RUNTIME_DIR when that
// is an existing directory, else under XDG_CACHE_HOME, else ".cache/skarvel" under HOME (HOME
// only: USERPROFILE does not count here); nothing when none is set.
std::optional<std::filesystem::path> runtime_or_cache_dir();

// "skarvel/skarvel.toml" in the user's configuration directory (XDG_CONFIG_HOME when it is
// absolute, as the base directory rules ask, else ~/.config); nothing without a home.
std::optional<std::filesystem::path> user_config_file();

// The configuration file to use when none was named on the command line, first match wins:
// "skarvel.toml" in the current directory when there is an entry of that name (a dangling link
// counts), else the file that SKARVEL_CONFIG names (set means chosen, as with -c, so a missing
// file there is not passed over), else "skarvel/skarvel.toml" under XDG_CONFIG_HOME (an
// absolute one; otherwise ~/.config) when it exists. The path is returned as it will be shown:
// "skarvel.toml", the variable's value, or the absolute XDG path. Error when none applies:
// "no config file found — looked for ./skarvel.toml, $SKARVEL_CONFIG (not set), {xdg path}",
// with "$SKARVEL_CONFIG={value}" (and nothing after it) when the variable names a missing file.
Result<std::filesystem::path> find_config();

// A path of this machine as rsync and rclone must be given it: both read a relative path whose
// first component holds a ':' as a remote ("host:path", "remote:path"), so such a path gets "./"
// in front; every other path is returned unchanged.
std::string local_operand(std::string path);

// A private folder of our own (0700) for short-lived files, made under `runtime_or_cache_dir()`
// as "{prefix}-{pid}-XXXXXX" and removed with everything in it when dropped; the pid tells a
// later command whether one is left by a process that was killed.
class Scratch {
public:
  static Result<Scratch> make(std::string_view prefix);
  Scratch(Scratch&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();

  const std::filesystem::path& path() const { return m_path; }

private:
  explicit Scratch(std::filesystem::path path) : m_path(std::move(path)) {}
  std::filesystem::path m_path;
};

} // namespace skarvel::paths
