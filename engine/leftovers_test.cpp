/*
 * Tests how leftovers are told from files still in use, through the pid in each name. Names are
 * first parsed on their own, then pids are judged against live and ended processes. The last test
 * joins both: it plants entries under a dead pid and under our own, runs `clear_local` once and
 * checks what is left. Environment variables point the cleaner at a temporary directory, while the
 * /tmp part works on the real one.
 */
#include "engine/leftovers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/io.hpp"
#include "engine/process.hpp"
#include "tests/support/planting.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::leftovers {
namespace {

namespace fs = std::filesystem;

using test::gone_pid;
using test::plant_socket;

// A pid needs one to nine digits and then a dash. "123" with no dash after it gives nothing,
// "-1-x" has its dash at position 0, and in "1234567890-x" the dash sits at 10, past the limit of
// 9.
TEST(Leftovers, OwnerPidIsTheNumberAfterThePrefix) {
  const struct {
    const char* name;
    std::optional<long> pid;
  } cases[] = {
      {".skarvel-probe-123-0000abcd", 123},          {".skarvel-probe-123", std::nullopt},
      {".skarvel-probe--1-x", std::nullopt},         {".skarvel-probe-12a-x", std::nullopt},
      {".skarvel-probe-1234567890-x", std::nullopt}, {"skarvel-probe-1-x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owner_pid(c.name, ".skarvel-probe-"), c.pid);
  }
}

TEST(Leftovers, RunningInstancesAreOursByName) {
  // A child of ours that has not exec'd bears our name; `sleep` does not.
  const pid_t twin = ::fork();
  // The child must stay alive until the kill below, and `_exit` keeps it from running the rest of
  // the tests.
  if (twin == 0) {
    ::pause();
    ::_exit(0);
  }
  auto sleeper = process::start(process::captured("sleep", {"30"}));
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  // Taken after both children have started, so neither can have been given this number.
  const long dead = gone_pid();

  EXPECT_TRUE(running_instance(::getpid()));
  EXPECT_TRUE(running_instance(twin));
  EXPECT_FALSE(running_instance(sleeper->pid()));
  EXPECT_FALSE(running_instance(dead));
  // `kill(0, 0)` would reach our own process group and succeed, so zero has to be refused before
  // any signal is tried.
  EXPECT_FALSE(running_instance(0));
  const auto all = running_instances();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_NE(std::find(all.begin(), all.end(), static_cast<long>(::getpid())), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), static_cast<long>(twin)), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), static_cast<long>(sleeper->pid())), all.end());
  ::kill(twin, SIGKILL);
  ::waitpid(twin, nullptr, 0);
}

// What to plant at a path: the cleaner goes by file type as well as name, so a plain file named
// like a socket stays.
enum class Kind { folder, socket, file };

TEST(Leftovers, LocalFoldersKeepWhatIsNotLeftOver) {
  test::TempDir dir;
  test::ScopedEnv env;
  const fs::path cache = dir / "cache" / "skarvel";
  const fs::path runtime = dir / "runtime";
  env.set("XDG_CACHE_HOME", (dir / "cache").string());
  env.set("XDG_RUNTIME_DIR", runtime.string());
  fs::create_directories(runtime / "skarvel");
  fs::create_directories(cache);
  const long dead = gone_pid();
  const long self = ::getpid();

  const struct {
    fs::path path;
    Kind kind;
    bool kept;
  } entries[] = {
      {runtime / "skarvel" / fmt::format("probe-{}-AbCdEf", dead), Kind::folder, false},
      {runtime / "skarvel" / fmt::format("markers-{}-AbCdEf", dead), Kind::folder, false},
      {runtime / "skarvel" / fmt::format("probe-{}-AbCdEf", self), Kind::folder, true},
      {runtime / "skarvel" / "probe-AbCdEf", Kind::folder, true},
      {runtime / "skarvel" / fmt::format("other-{}-AbCdEf", dead), Kind::folder, true},
      {runtime / "skarvel" / fmt::format("cm-{}-0", dead), Kind::socket, false},
      {runtime / "skarvel" / fmt::format("cm-{}-0.ABCDEFGHIJKLMNOP", dead), Kind::socket, false},
      {runtime / "skarvel" / fmt::format("cm-{}-1", self), Kind::socket, true},
      {cache / fmt::format("cm-{}-2", dead), Kind::socket, false},
      {cache / fmt::format("cm-{}-3", dead), Kind::file, true},
      {cache / "askpass.sh", Kind::file, true},
  };
  for (const auto& entry : entries) {
    switch (entry.kind) {
    case Kind::folder:
      // With a file inside, the folder can't go by a plain rmdir; its contents must be removed
      // first.
      test::write_file(entry.path / "f", "f");
      break;
    case Kind::socket:
      plant_socket(entry.path);
      break;
    case Kind::file:
      test::write_file(entry.path, "f");
      break;
    }
  }
  // In the shared /tmp: only a folder of our own is ours to remove. (Commands running beside
  // this test may clear the first one before we do.)
  std::string gone_tmp = fmt::format("/tmp/skarvel-{}-XXXXXX", dead);
  std::string foreign_tmp = fmt::format("/tmp/skarvel-{}-XXXXXX", dead);
  ASSERT_NE(::mkdtemp(gone_tmp.data()), nullptr);
  ASSERT_NE(::mkdtemp(foreign_tmp.data()), nullptr);
  plant_socket(fs::path(gone_tmp) / fmt::format("cm-{}-0", dead));
  // Only root can give the folder away. Otherwise it stays ours and must be cleared too, so its
  // survival below equals `root`.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign_tmp.c_str(), 65534, 65534), 0);
  }

  clear_local();
  for (const auto& entry : entries) {
    std::error_code ec;
    // `symlink_status` looks at the entry itself and reports a missing one without throwing.
    EXPECT_EQ(fs::exists(fs::symlink_status(entry.path, ec)), entry.kept) << entry.path;
  }
  EXPECT_FALSE(fs::exists(gone_tmp));
  EXPECT_EQ(fs::is_directory(foreign_tmp), root);
  fs::remove_all(foreign_tmp);
}

} // namespace
} // namespace skarvel::leftovers
