// What the children of a process that dies keep of it: they end with it unless they may finish,
// and the fds handed down (a target's lock) stay held for as long as one of them lives.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/lock.hpp"
#include "engine/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool alive(pid_t pid) {
  const std::string stat = test::read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls until `done` holds; false when a minute passed.
template <typename F> bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The pid a script wrote to `file`, once it is there.
pid_t pid_in(const fs::path& file) {
  pid_t pid = 0;
  eventually([&] {
    const std::string text = test::read_file(file);
    if (text.ends_with('\n')) {
      pid = static_cast<pid_t>(std::stol(text));
    }
    return pid > 0;
  });
  return pid;
}

// Reaps an orphan that came to us (we are its subreaper) once it has ended.
void reap(pid_t pid) {
  int status = 0;
  (void)::waitpid(pid, &status, 0);
}

class ProcessBond : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // Forks a process that runs `body` and then stays until it is killed.
  template <typename F> pid_t in_parent(F body) {
    const pid_t parent = ::fork();
    if (parent == 0) {
      body();
      ::pause();
      ::_exit(0);
    }
    return parent;
  }

  void kill_parent(pid_t parent) {
    ::kill(parent, SIGKILL);
    reap(parent);
  }

  test::TempDir m_dir;
};

TEST_F(ProcessBond, ChildrenEndWithUsUnlessTheyMayFinish) {
  for (const Bond bond : {Bond::ends_with_us, Bond::may_finish}) {
    SCOPED_TRACE(bond == Bond::ends_with_us ? "ends with us" : "may finish");
    const fs::path file = m_dir / fmt::format("pid-{}", static_cast<int>(bond));
    const pid_t parent = in_parent([&] {
      Command command{.argv = {"sh", "-c", "echo $$ > \"$0\"; exec sleep 60", file.string()}};
      command.bond = bond;
      (void)run(command);
    });
    const pid_t child = pid_in(file);
    ASSERT_GT(child, 0);
    kill_parent(parent);
    if (bond == Bond::ends_with_us) {
      EXPECT_TRUE(eventually([&] { return !alive(child); }));
    } else {
      EXPECT_TRUE(alive(child));
      ::kill(child, SIGKILL);
    }
    reap(child);
  }
}

// A child that must clean up when we die (a FUSE tool unmounting its view) gets the signal its
// command chose and can handle it; the others are killed where they stand.
TEST_F(ProcessBond, ADyingParentSendsTheCommandsDeathSignal) {
  struct Case {
    const char* name;
    std::optional<int> chosen; // none: the command's default
    bool cleaned_up;
    int ended_by; // the signal the child ended by, 0: it exited
  };
  for (const Case& c : {Case{"default", std::nullopt, false, SIGKILL},
                        Case{"SIGTERM", SIGTERM, true, 0}, Case{"SIGHUP", SIGHUP, true, 0}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = m_dir / fmt::format("pid-{}", c.name);
    const fs::path cleaned = m_dir / fmt::format("cleaned-{}", c.name);
    const pid_t parent = in_parent([&] {
      Command command{.argv = {"sh", "-c",
                               "trap 'echo done > \"$1\"; exit 0' TERM HUP; echo $$ > \"$0\"; "
                               "while :; do sleep 0.05; done",
                               file.string(), cleaned.string()}};
      if (c.chosen) {
        command.death_signal = *c.chosen;
      }
      (void)run(command);
    });
    const pid_t child = pid_in(file);
    ASSERT_GT(child, 0);
    kill_parent(parent);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.ended_by != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ended_by) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(fs::exists(cleaned), c.cleaned_up);
  }
}

TEST_F(ProcessBond, HandedFdsReachOnlyChildrenThatEndWithUs) {
  const int fd = ::open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(hand_down(fd));
  ::close(fd); // our copy is what the children get
  const auto fds = [](Bond bond) {
    Command command{.argv = {"sh", "-c", "ls /proc/$$/fd; :"}};
    command.bond = bond;
    auto exit = run(command);
    return exit ? exit->out : exit.error().message();
  };
  EXPECT_EQ(fds(Bond::ends_with_us), "0\n1\n2\n3\n");
  EXPECT_EQ(fds(Bond::may_finish), "0\n1\n2\n");
  withdraw(fd);
  EXPECT_EQ(fds(Bond::ends_with_us), "0\n1\n2\n");
}

// Killed alone, a holder of the lock leaves it held until the last tool it started is gone.
TEST_F(ProcessBond, TheLockOutlivesUsAsLongAsAToolOfOursLives) {
  test::ScopedEnv env;
  env.set("HOME", m_dir.path().string());
  Target target;
  target.name = "laptop";
  target.backend = Backend::ssh;
  target.host = "nas";
  target.dest = "/srv";
  const fs::path tool_file = m_dir / "tool";
  const fs::path file = m_dir / "descendant";
  const pid_t parent = in_parent([&] {
    auto held = lock::acquire(target);
    if (!held) {
      ::_exit(1);
    }
    // A tool that leaves a descendant behind, as rsync leaves its receiver.
    (void)run({.argv = {"sh", "-c", "echo $$ > \"$0\"; sleep 60 & echo $! > \"$1\"; wait",
                        tool_file.string(), file.string()}});
  });
  const pid_t tool = pid_in(tool_file);
  const pid_t descendant = pid_in(file);
  ASSERT_GT(tool, 0);
  ASSERT_GT(descendant, 0);
  kill_parent(parent);
  // The tool goes with us; its descendant stays.
  reap(tool);
  const auto busy = lock::acquire(target);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message().find("is busy"), std::string::npos);
  ::kill(descendant, SIGKILL);
  reap(descendant);
  EXPECT_TRUE(lock::acquire(target));
}

} // namespace
} // namespace skarvel::process
