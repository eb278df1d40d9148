/*
 * Checks how a foreground mount is wound up and how its end is reported, with runners written as
 * lambdas, so no rclone or fusermount3 is started. The runner gets first the tool and then, if
 * something is still mounted at the folder, the unmount command; Recorder keeps the lines
 * reported. The last test mounts a real tmpfs and so needs root.
 */
#include "engine/mount.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::mount {
namespace {

TEST(Mount, MissingToolsGiveTheInstallHint) {
  test::TempDir bin;
  // Written without an execute bit: access with X_OK refuses such a file even to root, so the
  // first check holds for any user.
  test::write_file(bin / "sshfs", "#!/bin/sh\n");
  test::ScopedEnv env;
  env.set("PATH", bin.path().string() + ":/nonexistent");
  EXPECT_FALSE(require_tool("sshfs", "sshfs")) << "a file that cannot be run is no tool";
  ASSERT_EQ(::chmod((bin / "sshfs").c_str(), 0700), 0);
  EXPECT_TRUE(require_tool("sshfs", "sshfs"));
  const auto missing = require_tool("fusermount3", "fuse3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not find fusermount3 — is it installed? (install it "
                                       "with: apt install fuse3 (or your package manager))");
}

TEST(Mount, HowTheToolEndedDecides) {
  // An ordinary folder, not a mount point, so mounted is false from the start and the unmount loop
  // ends before its first command.
  test::TempDir dir;
  struct Case {
    std::string name;
    Result<process::Exit> exit;
    std::string error; // "" for success
  };
  process::Exit clean{.code = 0};
  process::Exit failed{.code = 1};
  failed.err_tail = {"mount helper error: fusermount3: bad mount point"};
  std::vector<Case> cases;
  cases.push_back({"unmounted from outside", clean, ""});
  cases.push_back(
      {"failed", failed,
       "rclone mount failed (exit 1): mount helper error: fusermount3: bad mount point"});
  // The runner's error already says "could not start"; start_reason leaves the bare cause and
  // run_foreground then names the tool, so the phrase appears once.
  cases.push_back({"could not start", Error("No such file or directory").context("could not start"),
                   "could not start rclone mount: No such file or directory"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Recorder console;
    std::vector<std::vector<std::string>> ran;
    const process::Runner runner = [&](const process::Command& command) {
      ran.push_back(command.argv);
      return c.exit;
    };
    const auto result = run_foreground(runner, console, process::inherited("rclone", {"mount"}),
                                       "rclone mount", dir.path());
    EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"rclone", "mount"}}))
        << "nothing to unmount, so no fusermount3";
    if (c.error.empty()) {
      EXPECT_TRUE(result);
      EXPECT_EQ(console.out_lines(), std::vector<std::string>{"unmounted " + dir.path().string()});
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// Ctrl-C stops the tool, whose view may still be mounted as it ends: the unmount that follows
// runs to its end (a stop request would kill it as it starts) and the command still succeeds.
TEST(Mount, ViewLeftByAStoppedToolIsUnmountedUnstopped) {
  test::TempDir dir;
  ASSERT_EQ(::mount("skarvel-test", dir.path().c_str(), "tmpfs", 0, "size=64k"), 0)
      << "mounting a tmpfs needs root";
  test::Recorder console;
  std::vector<std::pair<std::string, int>> ran; // each program and its death signal
  const process::Runner runner = [&](const process::Command& command) -> Result<process::Exit> {
    ran.emplace_back(command.argv.front(), command.death_signal);
    // The tool ends with code 1 and leaves the tmpfs mounted. run_foreground notes the stop,
    // clears it and unmounts, and the code no longer counts as a failure. The first try with -u
    // takes the tmpfs down, so -uz is not run and ran gets two entries.
    if (command.argv.front() == "rclone") {
      process::request_stop(SIGINT);
      return process::Exit{.code = 1};
    }
    EXPECT_FALSE(process::stop_requested()) << "the unmount would be stopped as it starts";
    EXPECT_EQ(::umount2(dir.path().c_str(), 0), 0);
    return process::Exit{.code = 0};
  };
  const auto result = run_foreground(runner, console, process::inherited("rclone", {"mount"}),
                                     "rclone mount", dir.path());
  // Comes before the checks, so that a stop or a mount left over does not reach later tests.
  process::clear_stop();
  if (mounted(dir.path())) {
    (void)::umount2(dir.path().c_str(), MNT_DETACH);
  }
  EXPECT_TRUE(result) << result.error().message();
  // Should we die meanwhile, the tool gets a signal it unmounts on; the unmount is only killed.
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, int>>{{"rclone", SIGTERM},
                                                           {"fusermount3", SIGKILL}}));
  EXPECT_EQ(console.out_lines(), std::vector<std::string>{"unmounted " + dir.path().string()});
}

} // namespace
} // namespace skarvel::mount
