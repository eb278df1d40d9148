#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/process.hpp"

namespace skarvel::test {

// A fresh directory under the system temp dir, removed (recursively) when dropped.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
  std::filesystem::path m_path;
};

// Writes `content` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& content);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The names in `dir`, sorted; none when it cannot be read.
std::vector<std::string> entries_of(const std::filesystem::path& dir);
// The regular files under `dir`, by path relative to it, with their contents; none when it
// cannot be read.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir);
// Permission bits (mode & 07777).
unsigned mode_of(const std::filesystem::path& path);

// True under CI (CI=true): a test whose service cannot start must fail there, never skip.
bool in_ci();

// Runs the built skarvel binary with `args`, in `cwd`, with the extra environment pairs.
// The child gets HOME=<home> when `home` is not empty.
struct SkarvelRun {
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env;
  std::string input; // fed on stdin (stdin is /dev/null when empty and !tty)
  // When set, the binary runs as another machine would: in a private mount namespace of its own
  // with this file bound over /etc/machine-id (needs root).
  std::filesystem::path machine_id;
};
process::Exit run_skarvel(const SkarvelRun& run);

// The path of the built binary.
std::string skarvel_binary();

// The source tree (for fixtures).
std::filesystem::path source_dir();

// The content of the captured tool output tests/fixtures/{dir}/{name}.
std::string fixture(const std::string& dir, const std::string& name);

// This machine's host name, as the owner files of snapshot roots show it.
std::string host_name();

// A free TCP port on 127.0.0.1 (bound and released).
int free_port();

// Sleeps until the clock shows a new second: snapshots are named by the second they start in,
// so the next run gets a new name.
void next_second();

} // namespace skarvel::test

// Skips here, fails under CI: for tests whose real service could not start.
#define SKARVEL_REQUIRE_SERVICE(ok, what)                                                          \
  do {                                                                                             \
    if (!(ok)) {                                                                                   \
      if (::skarvel::test::in_ci()) {                                                              \
        FAIL() << "service could not start: " << (what);                                           \
      } else {                                                                                     \
        GTEST_SKIP() << "service could not start: " << (what);                                     \
      }                                                                                            \
    }                                                                                              \
  } while (false)
