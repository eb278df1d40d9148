// A view of `skarvel mount` whose owner died without warning: killed outright (SIGKILL, the OOM
// killer), skarvel must not leave its rclone or sshfs view mounted and dead ("Transport endpoint
// is not connected"), and a dead view that a tool left behind (one that was itself killed) is
// taken down by the next mount on that folder. Real rclone mount of a local path, real sshfs
// against the private sshd on loopback.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/backends/ssh/explore.hpp"
#include "engine/config.hpp"
#include "engine/explore.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* snapshot = "2024-03-05T10-00-00";

// The mounts at `dir`, as /proc/mounts lists them (one line each).
std::vector<std::string> mounts_at(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& line : test::lines_of(test::read_file("/proc/mounts"))) {
    if (line.find(" " + dir.string() + " ") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// Polls `done` every 20 ms until it holds or `timeout` passed.
template <typename F> bool within(std::chrono::milliseconds timeout, F done) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The errno of a stat of `dir`, 0 when it answers.
int stat_error(const fs::path& dir) {
  struct ::stat st {};
  return ::stat(dir.c_str(), &st) == 0 ? 0 : errno;
}

// The processes whose command line names `dir`: a FUSE tool serving it.
std::vector<std::string> serving(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& line : test::all_command_lines()) {
    if (line.find(dir.string()) != std::string::npos &&
        (line.starts_with("rclone") || line.starts_with("sshfs"))) {
      found.push_back(line);
    }
  }
  return found;
}

struct BackendCase {
  std::string name;
  Backend backend;
  std::string type; // the FUSE type the kernel lists
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

class MountRecovery : public testing::TestWithParam<BackendCase> {
protected:
  void SetUp() override {
    m_env.own_home(m_home.string());
    if (GetParam().backend == Backend::ssh) {
      test::Sshd& sshd = test::shared_sshd();
      SKARVEL_REQUIRE_SERVICE(sshd.ok(), sshd.error());
      m_target = sshd.target("laptop", (m_dir / "backups").string());
    } else {
      m_target.name = "cloud";
      m_target.backend = Backend::rclone;
      m_target.dest = (m_dir / "dest").string();
    }
    m_target.sources = {"~/Documents"};
    test::write_file(m_home / "Documents" / "a.txt", "alpha\n");
    test::Recorder console;
    const auto made = test::store_backup(m_target, snapshot, DryRun::no, console);
    ASSERT_TRUE(made) << made.error().message() << "\n" << console.out_text();
    Config config;
    config.targets = {m_target};
    ASSERT_TRUE(config.save(m_config));
    fs::create_directories(m_view);
  }

  void TearDown() override {
    // Whatever a failed check left behind, even a dead view stacked on another.
    for (int i = 0; i < 4 && !mounts_at(m_view).empty(); ++i) {
      (void)process::run({.argv = {"fusermount3", "-uz", m_view.string()}});
    }
  }

  // `skarvel mount` in the background, once its view shows the snapshot's file.
  std::unique_ptr<test::BackgroundSkarvel> mounted_view() {
    auto view = std::make_unique<test::BackgroundSkarvel>(
        std::vector<std::string>{"-c", m_config.string(), "mount", "-t", m_target.name,
                                 m_view.string()},
        test::EnvPairs{{"HOME", m_home.string()}}, m_dir.path());
    const fs::path file = m_view / snapshot / "Documents" / "a.txt";
    const bool shown = view->wait_until([&] { return test::read_file(file) == "alpha\n"; }, 60s);
    EXPECT_TRUE(shown) << view->out() << view->err();
    return shown ? std::move(view) : nullptr;
  }

  // A view of the snapshots at `m_view` whose tool was killed outright: mounted, but dead.
  void plant_dead_view() {
    process::Command command;
    if (m_target.backend == Backend::ssh) {
      command.argv = {"sshfs"};
      const auto args = ssh::sshfs_args(m_target, m_view.string());
      command.argv.insert(command.argv.end(), args.begin(), args.end());
    } else {
      command.argv = {
          "rclone",       "mount", "--read-only", "--", snapshot::snapshot_root(m_target),
          m_view.string()};
    }
    auto tool = process::start(command);
    ASSERT_TRUE(tool) << tool.error().message();
    ASSERT_TRUE(within(30s, [&] { return !mounts_at(m_view).empty(); })) << "the view never came";
    tool->signal(SIGKILL);
    (void)tool->reap();
    ASSERT_EQ(stat_error(m_view), ENOTCONN) << "a killed FUSE tool leaves its view dead";
  }

  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
  fs::path m_config = m_dir / "skarvel.toml";
  fs::path m_view = m_dir / "view";
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
  Target m_target;
};

TEST_P(MountRecovery, KilledMountLeavesNothingMounted) {
  auto view = mounted_view();
  ASSERT_TRUE(view);
  ASSERT_EQ(mounts_at(m_view).size(), 1U);
  EXPECT_NE(mounts_at(m_view).front().find(" " + GetParam().type + " "), std::string::npos)
      << mounts_at(m_view).front();
  // skarvel alone, as the OOM killer or `kill -9 PID` would: the tool is not signalled by us.
  view->signal(SIGKILL);
  const auto exit = view->wait(10s);
  EXPECT_EQ(exit.signal, SIGKILL);
  EXPECT_TRUE(within(2s, [&] { return mounts_at(m_view).empty(); }))
      << fmt::format("{}", fmt::join(mounts_at(m_view), "\n"));
  EXPECT_EQ(stat_error(m_view), 0);
  EXPECT_TRUE(within(5s, [&] { return serving(m_view).empty(); }))
      << fmt::format("{}", fmt::join(serving(m_view), "\n"));
}

TEST_P(MountRecovery, DeadViewIsUnmountedByTheNextMount) {
  ASSERT_NO_FATAL_FAILURE(plant_dead_view());
  auto view = mounted_view();
  ASSERT_TRUE(view);
  ASSERT_EQ(mounts_at(m_view).size(), 1U) << "the new view sits on the dead one";
  view->signal(SIGINT, /*whole_group=*/true);
  const auto exit = view->wait(30s);
  EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
  const auto out = test::lines_of(exit.out);
  ASSERT_GE(out.size(), 2U) << exit.out;
  EXPECT_EQ(out[0],
            fmt::format("unmounted a dead view left at {} — its tool had died", m_view.string()));
  EXPECT_TRUE(out[1].starts_with("mounting 1 snapshot(s) read-only at ")) << out[1];
  EXPECT_EQ(out.back(), fmt::format("unmounted {}", m_view.string()));
  EXPECT_TRUE(mounts_at(m_view).empty());
}

// The folder may be named any way the user likes: relative, with a trailing slash, through a
// link to the folder it sits in. Each names the same dead view, which the mount clears.
TEST_P(MountRecovery, DeadViewIsFoundHoweverTheFolderIsNamed) {
  fs::create_directory_symlink(m_dir.path(), m_dir / "link");
  for (const std::string& given : {std::string("view/"), (m_dir / "link" / "view").string()}) {
    SCOPED_TRACE(given);
    ASSERT_NO_FATAL_FAILURE(plant_dead_view());
    test::BackgroundSkarvel view({"-c", m_config.string(), "mount", "-t", m_target.name, given},
                                 {{"HOME", m_home.string()}}, m_dir.path());
    const fs::path file = m_view / snapshot / "Documents" / "a.txt";
    EXPECT_TRUE(view.wait_until([&] { return test::read_file(file) == "alpha\n"; }, 60s))
        << view.out() << view.err();
    view.signal(SIGINT, /*whole_group=*/true);
    const auto exit = view.wait(30s);
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    const auto out = test::lines_of(exit.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(),
              fmt::format("unmounted a dead view left at {} — its tool had died", m_view.string()));
    EXPECT_TRUE(mounts_at(m_view).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MountRecovery,
                         testing::Values(BackendCase{"rclone", Backend::rclone, "fuse.rclone"},
                                         BackendCase{"ssh", Backend::ssh, "fuse.sshfs"}),
                         [](const testing::TestParamInfo<BackendCase>& param) {
                           return param.param.name;
                         });

} // namespace
} // namespace skarvel
