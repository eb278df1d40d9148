/*
 * Runs the built binary on a fresh pseudo-terminal and gathers what it writes there. run_on_pty
 * opens the master side, lets posix_spawn open the slave side as the child's descriptors 0, 1 and
 * 2 in a new session, reads the master until that stream ends, and only then reaps the child.
 * Failures while setting up become exceptions built from errno.
 */
#include "tests/support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::test {
namespace {

// The pointers lead into `strings`, so that vector must outlive the result and stay unchanged
// while the array is in use. The closing null is how exec finds the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

void fail(const std::string& what) {
  throw std::runtime_error("run_on_pty: " + what + ": " + std::strerror(errno));
}

} // namespace

process::Exit run_on_pty(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::filesystem::path& cwd) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    fail("posix_openpt");
  }
  const char* name =
      ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
  if (name == nullptr) {
    ::close(master);
    fail("grantpt");
  }
  // ptsname returns a buffer that a later call may overwrite, hence the copy.
  const std::string terminal = name;

  std::vector<std::string> argv = {skarvel_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = merged_environment(env);
  auto argv_ptrs = pointers(argv);
  auto env_ptrs = pointers(envs);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened after the new session begins, so the terminal becomes the child's controlling one.
  posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Actions run in the order they were added, so the terminal already sits on 0, 1 and 2 when
  // everything from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec. An empty mask and default handling keep the test
  // runner's own settings from changing how the child reacts.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argv_ptrs.data(), env_ptrs.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ::close(master);
    // posix_spawn returns its error number instead of setting errno, which is where fail() looks.
    errno = spawned;
    fail("posix_spawn");
  }

  // Read until every holder of the terminal has closed it (EIO), draining as it comes so the
  // child never waits on a full terminal.
  std::string raw;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      raw.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  process::Exit exit;
  // A code of -1 means the child did not exit by itself; `signal` then tells what ended it.
  exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\nb\rc" becomes "a\nb\rc", and a CR as the
    // very last byte is kept.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      continue;
    }
    exit.out += raw[i];
  }
  return exit;
}

} // namespace skarvel::test
