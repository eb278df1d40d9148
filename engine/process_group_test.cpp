// Children that lead a process group of their own, with a time limit: what a stop or the end of
// the time does to everything they started, and what they inherit of our environment.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "tests/support/support.hpp"

namespace skarvel::process {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// True once the process `pid` is gone (or a zombie nobody reaped yet), within two seconds.
bool gone(pid_t pid) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    const std::string stat = test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (stat.empty() || stat.find(") Z ") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

Command grouped(const std::string& script, milliseconds timeout, milliseconds grace) {
  Command command{.argv = {"/bin/sh", "-c", script}};
  command.out = Out::lines;
  command.err = Out::lines;
  command.group = Group::own;
  command.timeout = timeout;
  command.grace = grace;
  return command;
}

TEST(ProcessGroup, TheEndOfItsTimeStopsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* script; // writes the pid of a process it left in its group to $PIDFILE
    int signal;         // what ended the shell
  };
  const Case cases[] = {
      {"a shell waiting for its child", "sleep 30 & echo $! > \"$PIDFILE\"; sleep 30", SIGTERM},
      {"SIGTERM ignored: SIGKILL follows",
       "trap '' TERM; sleep 30 & echo $! > \"$PIDFILE\"; while :; do sleep 1; done", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    Command command = grouped(c.script, milliseconds(300), milliseconds(300));
    command.env = {{"PIDFILE", (dir.path() / "pid").string()}};
    const auto started = Clock::now();
    const auto exit = run(command);
    ASSERT_TRUE(exit) << exit.error().message();
    EXPECT_TRUE(exit->timed_out);
    EXPECT_EQ(exit->code, -1);
    EXPECT_EQ(exit->signal, c.signal);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    const pid_t left = std::atoi(test::read_file(dir.path() / "pid").c_str());
    ASSERT_GT(left, 1);
    EXPECT_TRUE(gone(left)) << "the background child " << left << " is still running";
  }
}

TEST(ProcessGroup, OutputHeldOpenByWhatTheShellLeftCountsAsRunning) {
  // The shell ends at once; its background child keeps the output pipe until it is stopped.
  const auto exit = run(grouped("echo started; sleep 30 &", milliseconds(300), milliseconds(300)));
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_TRUE(exit->timed_out);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(exit->out_tail, std::vector<std::string>{"started"});

  // Within its time nothing is said.
  const auto quick = run(grouped("echo done; exit 3", milliseconds(5000), milliseconds(300)));
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->code, 3);
}

TEST(ProcessGroup, AStopRequestStopsTheGroup) {
  const test::TempDir dir;
  Command command =
      grouped("sleep 30 & echo $! > \"$PIDFILE\"; sleep 30", milliseconds(0), milliseconds(300));
  command.env = {{"PIDFILE", (dir.path() / "pid").string()}};
  std::thread stopper([] {
    std::this_thread::sleep_for(milliseconds(300));
    request_stop(SIGINT);
  });
  const auto started = Clock::now();
  const auto exit = run(command);
  stopper.join();
  clear_stop();
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_FALSE(exit->timed_out);
  EXPECT_EQ(exit->code, -1);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  const pid_t left = std::atoi(test::read_file(dir.path() / "pid").c_str());
  ASSERT_GT(left, 1);
  EXPECT_TRUE(gone(left));
}

TEST(ProcessGroup, UnsetVariablesAreNotInherited) {
  ASSERT_EQ(::setenv("SKARVEL_TEST_WITHHELD", "hunter2", 1), 0);
  ASSERT_EQ(::setenv("SKARVEL_TEST_KEPT", "visible", 1), 0);
  Command command =
      captured("/bin/sh", {"-c", "echo \"[$SKARVEL_TEST_WITHHELD][$SKARVEL_TEST_KEPT]\""});
  command.unset = {"SKARVEL_TEST_WITHHELD"};
  const auto exit = run(command);
  ::unsetenv("SKARVEL_TEST_WITHHELD");
  ::unsetenv("SKARVEL_TEST_KEPT");
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->out, "[][visible]\n");
}

} // namespace
} // namespace skarvel::process
