#include "engine/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <optional>

#include <fmt/format.h>

extern char** environ;

namespace skarvel::process {
namespace {

// The child `run` is waiting for (0: none) and the signal of a pending stop request (0: none).
// Both are read by signal handlers, so they must be lock-free.
std::atomic<pid_t> g_running{0};
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Owns a file descriptor; closes it when dropped.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    m_fd = std::exchange(other.m_fd, -1);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return m_fd; }
  void reset() {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

private:
  int m_fd = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return Error::from_errno(errno).context("could not create a pipe");
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The child's environment: ours, with the command's pairs added or replacing ours.
std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::size_t> index;
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (index.contains(name)) {
      continue;
    }
    index[name] = entries.size();
    entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : command.env) {
    std::string entry = name + "=" + value;
    if (auto it = index.find(name); it != index.end()) {
      entries[it->second] = std::move(entry);
    } else {
      index[name] = entries.size();
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// Keeps SIGPIPE ignored while we feed a child's stdin, so a child that exits early gives EPIPE
// instead of killing us; restores the old disposition afterwards.
class IgnoreSigpipe {
public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    m_active = ::sigaction(SIGPIPE, &ignore, &m_old) == 0;
  }
  ~IgnoreSigpipe() {
    if (m_active) {
      ::sigaction(SIGPIPE, &m_old, nullptr);
    }
  }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

private:
  struct sigaction m_old {};
  bool m_active = false;
};

// Owns one of posix_spawn's init/destroy objects (file actions, attributes); destroys it only
// when its init succeeded.
template <typename T, auto init, auto destroy> class SpawnObject {
public:
  SpawnObject() : m_ok(init(&m_value) == 0) {}
  ~SpawnObject() {
    if (m_ok) {
      destroy(&m_value);
    }
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &m_value; }
  bool ok() const { return m_ok; }

private:
  T m_value{};
  bool m_ok = false;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                 ::posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::from_errno(errno).context("could not set up a pipe");
  }
  return {};
}

} // namespace

Result<Exit> run(const Command& command) {
  if (command.argv.empty() || command.argv.front().empty()) {
    return Error("could not start a process: no program given");
  }
  const std::string& program = command.argv.front();

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) {
    return Error::from_errno(ENOMEM).context("could not start {}", program);
  }

  // Reset the signal mask and every caught or ignored signal for the child.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_signals;
  sigfillset(&all_signals);
  ::posix_spawnattr_setsigmask(attr.get(), &empty_mask);
  ::posix_spawnattr_setsigdefault(attr.get(), &all_signals);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::optional<Pipe> in_pipe;
  std::optional<Pipe> out_pipe;
  std::optional<Pipe> err_pipe;

  auto* fa = actions.get();
  switch (command.in) {
  case In::null:
    ::posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    break;
  case In::inherit:
    break;
  case In::data: {
    SKARVEL_TRY_ASSIGN(in_pipe, make_pipe());
    ::posix_spawn_file_actions_adddup2(fa, in_pipe->read.get(), STDIN_FILENO);
    break;
  }
  }
  auto plan_output = [&](Out mode, int target, std::optional<Pipe>& pipe) -> Result<void> {
    switch (mode) {
    case Out::inherit:
      break;
    case Out::discard:
      ::posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
      break;
    case Out::capture: {
      SKARVEL_TRY_ASSIGN(pipe, make_pipe());
      ::posix_spawn_file_actions_adddup2(fa, pipe->write.get(), target);
      break;
    }
    }
    return {};
  };
  SKARVEL_TRY(plan_output(command.out, STDOUT_FILENO, out_pipe));
  SKARVEL_TRY(plan_output(command.err, STDERR_FILENO, err_pipe));
  // Our own fds are close-on-exec, but not every fd in the process is ours: std::fstream opens
  // without O_CLOEXEC, and fds inherited from whoever started us stay open too. A child that
  // kept one (a daemonizing ssh holding a lock file, say) would outlive us with it.
  ::posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);

  std::vector<std::string> args = command.argv;
  std::vector<std::string> env = child_environment(command);
  std::vector<char*> argv_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(env);

  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawnp(&pid, program.c_str(), fa, attr.get(), argv_ptrs.data(), env_ptrs.data());
  if (spawn_error != 0) {
    return Error::from_errno(spawn_error).context("could not start {}", program);
  }
  // Publish the child before looking for a stop request: a handler that runs in between then
  // finds the pid, and one that ran before has left its signal for us to deliver here.
  g_running.store(pid);
  if (const int stop = g_stop_signal.load(); stop != 0) {
    ::kill(pid, stop);
  }

  // The child holds its own copies now; closing ours lets EOF arrive when it exits.
  if (in_pipe) {
    in_pipe->read.reset();
  }
  if (out_pipe) {
    out_pipe->write.reset();
  }
  if (err_pipe) {
    err_pipe->write.reset();
  }

  Exit exit;
  std::optional<Error> io_error;
  {
    IgnoreSigpipe sigpipe_guard;
    std::size_t written = 0;
    if (in_pipe) {
      if (command.input.empty()) {
        in_pipe->write.reset();
      } else if (auto r = set_nonblocking(in_pipe->write.get()); !r) {
        in_pipe->write.reset();
      }
    }
    if (out_pipe) {
      (void)set_nonblocking(out_pipe->read.get());
    }
    if (err_pipe) {
      (void)set_nonblocking(err_pipe->read.get());
    }

    std::array<char, 65536> buffer{};
    for (;;) {
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      int in_index = -1;
      int out_index = -1;
      int err_index = -1;
      if (in_pipe && in_pipe->write.get() >= 0) {
        in_index = static_cast<int>(count);
        fds[count++] = pollfd{in_pipe->write.get(), POLLOUT, 0};
      }
      if (out_pipe && out_pipe->read.get() >= 0) {
        out_index = static_cast<int>(count);
        fds[count++] = pollfd{out_pipe->read.get(), POLLIN, 0};
      }
      if (err_pipe && err_pipe->read.get() >= 0) {
        err_index = static_cast<int>(count);
        fds[count++] = pollfd{err_pipe->read.get(), POLLIN, 0};
      }
      if (count == 0) {
        break;
      }
      if (::poll(fds.data(), count, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        io_error = Error::from_errno(errno).context("could not read the output of {}", program);
        break;
      }
      if (in_index >= 0 && fds[static_cast<std::size_t>(in_index)].revents != 0) {
        const auto& data = command.input;
        const ssize_t n =
            ::write(in_pipe->write.get(), data.data() + written, data.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        }
        // A child that stops reading early (EPIPE) simply gets no more input.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= data.size()) {
          in_pipe->write.reset();
        }
      }
      auto drain = [&](int index, std::optional<Pipe>& pipe, std::string& sink) {
        if (index < 0 || fds[static_cast<std::size_t>(index)].revents == 0) {
          return;
        }
        const ssize_t n = ::read(pipe->read.get(), buffer.data(), buffer.size());
        if (n > 0) {
          sink.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          pipe->read.reset();
        }
      };
      drain(out_index, out_pipe, exit.out);
      drain(err_index, err_pipe, exit.err);
    }
    if (in_pipe) {
      in_pipe->write.reset();
    }
  }
  // Drop the read ends before waiting so a child still writing cannot block on a full pipe.
  out_pipe.reset();
  err_pipe.reset();

  // Wait without reaping first: until the child is reaped its pid cannot be reused, so a stop
  // request sent meanwhile can only reach our own child.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  pid_t running = pid;
  g_running.compare_exchange_strong(running, 0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Error::from_errno(errno).context("could not wait for {}", program);
    }
  }
  if (io_error) {
    return std::move(*io_error);
  }
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.code = -1;
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

void request_stop(int signal) noexcept {
  g_stop_signal.store(signal);
  if (const pid_t pid = g_running.load(); pid > 0) {
    ::kill(pid, signal);
  }
}

void clear_stop() noexcept { g_stop_signal.store(0); }

bool stop_requested() noexcept { return g_stop_signal.load() != 0; }

Command inherited(std::string program, const std::vector<std::string>& args,
                  std::vector<std::pair<std::string, std::string>> env) {
  Command command;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back(std::move(program));
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = std::move(env);
  command.in = In::inherit;
  command.out = Out::inherit;
  command.err = Out::inherit;
  return command;
}

Command captured(std::string program, const std::vector<std::string>& args,
                 std::vector<std::pair<std::string, std::string>> env) {
  Command command = inherited(std::move(program), args, std::move(env));
  command.in = In::null;
  command.out = Out::capture;
  command.err = Out::capture;
  return command;
}

std::string signal_name(int signal) {
  if (const char* abbrev = ::sigabbrev_np(signal); abbrev != nullptr) {
    return std::string("SIG") + abbrev;
  }
  return "signal " + std::to_string(signal);
}

Error failure(std::string_view what, const Exit& exit) {
  if (exit.code == -1 && exit.signal != 0) {
    return Error::make("{} was killed by {}", what, signal_name(exit.signal));
  }
  return Error::make("{} failed (exit {})", what, exit.code);
}

void flush_console() {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
}

Error start_reason(const Error& error) {
  return error.chain().empty() ? Error("unknown error") : Error(error.chain().back());
}

Runner default_runner() {
  return [](const Command& command) { return run(command); };
}

bool on_path(const std::string& program) {
  if (program.empty()) {
    return false;
  }
  // A directory has its x bits set too, but cannot be started.
  auto executable_file = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    return executable_file(program);
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    // An empty entry means the current directory, as for the shell.
    std::string candidate(colon == 0 || dirs.empty() ? std::string_view(".")
                                                     : dirs.substr(0, colon));
    // Appending in place: GCC 12 at -O2 and above warns falsely (-Wrestrict) on dir + "/" + name.
    candidate += '/';
    candidate += program;
    if (executable_file(candidate)) {
      return true;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

} // namespace skarvel::process
