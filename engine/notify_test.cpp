/*
 * Checks the notify-send command in two ways. A recording runner captures the command that
 * backup_done builds for each outcome, and the default runner then starts a shim from a replaced
 * PATH to show that the arguments arrive whole and that failures stay silent.
 */
#include "engine/notify.hpp"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::notify {
namespace {

TEST(Notify, BackupDoneCommandLines) {
  struct Case {
    const char* label;
    bool success;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"success",
       true,
       {"notify-send", "-a", "Skarvel", "-u", "normal", "-i", "skarvel", "Backup complete — laptop",
        "snapshot 2024-03-07T21-05-09"}},
      {"failure",
       false,
       {"notify-send", "-a", "Skarvel", "-u", "critical", "-i", "dialog-error",
        "Backup failed — laptop", "snapshot 2024-03-07T21-05-09"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<process::Command> calls;
    backup_done("laptop", c.success, "snapshot 2024-03-07T21-05-09",
                [&](const process::Command& command) -> Result<process::Exit> {
                  calls.push_back(command);
                  return process::Exit{1, 0, "", ""}; // an exit code is ignored
                });
    // Stops the test here if nothing was recorded, since the lines below read calls[0].
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].argv, c.argv);
    EXPECT_TRUE(calls[0].env.empty());
    EXPECT_EQ(calls[0].in, process::In::inherit);
    EXPECT_EQ(calls[0].out, process::Out::discard);
    EXPECT_EQ(calls[0].err, process::Out::discard);
  }
}

// The real process runner against the shim, and against a PATH without notify-send.
TEST(Notify, ReachesNotifySendOnPathAndToleratesItsAbsence) {
  test::TempDir dir;
  const auto log = dir / "calls.log";
  test::ScopedEnv env;
  env.set("SKARVEL_SHIM_LOG", log.string());
  // The shim is told to end with 3; backup_done must return normally all the same.
  env.set("SKARVEL_NOTIFY_EXIT", "3");
  // Replaces PATH instead of extending it, so a notify-send installed on the machine cannot be
  // reached.
  env.set("PATH", (test::source_dir() / "tests" / "shims").string());
  backup_done("my box", false, "connection refused: \"nas\"");
  // The brackets show where each argument begins and ends: the blank in "my box" and the quotes
  // around nas must not split or change one.
  EXPECT_EQ(test::read_file(log), "notify-send [-a] [Skarvel] [-u] [critical] [-i] [dialog-error] "
                                  "[Backup failed — my box] [connection refused: \"nas\"]\n");

  const std::string logged = test::read_file(log);
  // This directory is never created, so the lookup finds no program; the unchanged log below
  // confirms that the shim did not run again.
  env.set("PATH", (dir / "empty").string());
  send("t", "b", "normal", "skarvel"); // nothing to start: silently nothing
  EXPECT_EQ(test::read_file(log), logged);
}

} // namespace
} // namespace skarvel::notify
