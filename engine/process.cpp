#include "engine/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "engine/text.hpp"

extern char** environ;

namespace skarvel::process {
namespace {

// The child `run` is waiting for (0: none; its group as minus its pid when it leads one of its
// own, as `kill` takes it) and the signal of a pending stop request (0: none).
// Both are read by signal handlers, so they must be lock-free.
std::atomic<pid_t> g_running{0};
std::atomic<int> g_stop_signal{0};
// The companions that are running (0: a free slot); a stop request reaches them too.
std::array<std::atomic<pid_t>, 8> g_companions{};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The fds handed down to every child that ends with us: each given fd and our own copy of it.
// The copies are made at or above `high_fd`, clear of the fds a child gets them as (3, 4, …).
struct Handed {
  int given;
  int copy;
};
constexpr int high_fd = 64;
constexpr std::size_t max_handed = 16;
std::mutex g_handed_mutex;
std::vector<Handed> g_handed;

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
  int release() { return std::exchange(m_fd, -1); }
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

// The child's environment: ours without the command's `unset` names, with the command's pairs
// added or replacing ours.
std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::size_t> index;
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (index.contains(name) || std::ranges::find(command.unset, name) != command.unset.end()) {
      continue;
    }
    index[name] = entries.size();
    entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : command.env) {
    std::string entry = fmt::format("{}={}", name, value);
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

// What the child does to its fds between fork and exec, in order, as posix_spawn's file actions
// would: everything is decided here so that the child only makes system calls.
class ChildSteps {
public:
  void dup2(int from, int to) { m_steps.push_back({from, to, nullptr, 0}); }
  void open(int to, const char* path, int flags) { m_steps.push_back({-1, to, path, flags}); }

  // Takes the steps in the child; false (errno set) when one failed.
  bool take() const noexcept {
    for (const Step& step : m_steps) {
      int from = step.from;
      if (step.path != nullptr) {
        from = ::open(step.path, step.flags | O_CLOEXEC);
        if (from < 0) {
          return false;
        }
      }
      if (from == step.to) {
        // dup2 onto itself would keep close-on-exec.
        if (::fcntl(from, F_SETFD, 0) != 0) {
          return false;
        }
      } else if (::dup2(from, step.to) < 0) {
        return false;
      }
      if (step.path != nullptr && from != step.to) {
        ::close(from);
      }
    }
    return true;
  }

private:
  struct Step {
    int from;
    int to;
    const char* path;
    int flags;
  };
  std::vector<Step> m_steps;
};

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::from_errno(errno).context("could not set up a pipe");
  }
  return {};
}

// Our ends of the child's standard streams. One that holds no fd is not ours to feed or read
// (inherited, /dev/null), or is finished.
struct Ends {
  Fd in;  // the write end of the child's stdin
  Fd out; // the read end of its stdout
  Fd err; // the read end of its stderr
};

// The pipes of one child: the ends it gets, which we close once it has started, and ours.
struct Plumbing {
  std::vector<Fd> theirs;
  Ends ours;
};

// A new pipe to the child's `target` stream: the child gets one end as `target`, we the other.
Result<Fd> add_pipe(Plumbing& plumbing, ChildSteps& steps, int target) {
  SKARVEL_TRY_ASSIGN(Pipe pipe, make_pipe());
  const bool child_reads = target == STDIN_FILENO;
  Fd& theirs = child_reads ? pipe.read : pipe.write;
  steps.dup2(theirs.get(), target);
  plumbing.theirs.push_back(std::move(theirs));
  return std::move(child_reads ? pipe.write : pipe.read);
}

Result<void> connect_output(Plumbing& plumbing, ChildSteps& steps, Out mode, int target, Fd& ours) {
  switch (mode) {
  case Out::inherit:
    break;
  case Out::discard:
    steps.open(target, "/dev/null", O_WRONLY);
    break;
  case Out::capture:
  case Out::tee:
  case Out::tail:
  case Out::lines: {
    SKARVEL_TRY_ASSIGN(ours, add_pipe(plumbing, steps, target));
    break;
  }
  }
  return {};
}

// Sets up the child's standard streams as the command asks, then the fds handed down to a child
// that ends with us as its fds 3, 4, …; the number of those.
Result<Plumbing> connect_streams(const Command& command, ChildSteps& steps, int& handed) {
  Plumbing plumbing;
  switch (command.in) {
  case In::null:
    steps.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    break;
  case In::inherit:
    break;
  case In::data: {
    SKARVEL_TRY_ASSIGN(plumbing.ours.in, add_pipe(plumbing, steps, STDIN_FILENO));
    break;
  }
  }
  SKARVEL_TRY(connect_output(plumbing, steps, command.out, STDOUT_FILENO, plumbing.ours.out));
  SKARVEL_TRY(connect_output(plumbing, steps, command.err, STDERR_FILENO, plumbing.ours.err));
  handed = 0;
  if (command.bond == Bond::ends_with_us) {
    // The copies sit at or above `high_fd`, so none is overwritten before it is placed.
    const std::lock_guard guard(g_handed_mutex);
    for (const Handed& fd : g_handed) {
      steps.dup2(fd.copy, STDERR_FILENO + 1 + handed++);
    }
  }
  return plumbing;
}

// Publishes the child (`pid`, or minus its pid for its group) before looking for a stop
// request: a handler that runs in between then finds it, and one that ran before has left its
// signal for us to deliver here.
void publish_running(pid_t pid) {
  g_running.store(pid);
  if (const int stop = g_stop_signal.load(); stop != 0) {
    ::kill(pid, stop);
  }
}

// What the signals for a child go to: the child, or the group it leads.
pid_t signalled(pid_t pid, Group group) { return group == Group::own ? -pid : pid; }

// Unpublishes the child, unless a `run` on another thread has published its own since.
void forget_running(pid_t pid) {
  pid_t running = pid;
  g_running.compare_exchange_strong(running, 0);
}

// Registers a companion before looking for a stop request, as `publish_running` does.
void enlist_companion(pid_t pid) {
  for (auto& slot : g_companions) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) {
      break;
    }
  }
  if (const int stop = g_stop_signal.load(); stop != 0) {
    ::kill(pid, stop);
  }
}

void delist_companion(pid_t pid) {
  for (auto& slot : g_companions) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) {
      break;
    }
  }
}

// Everything the child needs between fork and exec, made before the fork: the child of a fork
// may only make system calls.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const ChildSteps* steps = nullptr;
  int kept = STDERR_FILENO + 1; // the first fd the child closes: its standard streams and handed
  int report = -1;              // where an exec failure is written, as an errno value
  pid_t parent = 0;
  Bond bond = Bond::ends_with_us;
  int death_signal = SIGKILL;
  Group group = Group::ours;
};

// Closes the fds from `low` to `high` (-1: all above `low`), in a child between fork and exec.
void close_between(int low, int high) noexcept {
  if (high != -1 && high < low) {
    return;
  }
  const auto last = high == -1 ? ~0U : static_cast<unsigned>(high);
  if (::close_range(static_cast<unsigned>(low), last, 0) == 0) {
    return;
  }
  // A kernel before close_range (5.9): one by one, up to the limit on open fds.
  struct rlimit limit {};
  const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1U << 20))
                      : 65536;
  for (int fd = low; fd < top && (high == -1 || fd <= high); ++fd) {
    ::close(fd);
  }
}

// The child's side of `spawn`: its signals and fds as a fresh process expects them, then the
// program. Only system calls, since the child of a fork may do nothing else.
[[noreturn]] void become(const ChildPlan& plan) noexcept {
  if (plan.group == Group::own && ::setpgid(0, 0) != 0) {
    ::_exit(127);
  }
  if (plan.bond == Bond::ends_with_us) {
    // A child left behind would go on working on a destination whose lock is no longer held.
    // When we died before this line, the kernel has nobody to tell: the child looks itself.
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0 || ::getppid() != plan.parent) {
      ::_exit(127);
    }
  }
  // Every signal we catch or ignore at its default; the mask (all blocked since the fork, so
  // no handler of ours runs here) is emptied last.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      (void)::sigaction(signal, &default_action, nullptr);
    }
  }
  int err = 0;
  if (!plan.steps->take()) {
    err = errno;
  } else {
    // Our own fds are close-on-exec, but not every fd in the process is ours: std::fstream
    // opens without O_CLOEXEC, and fds inherited from whoever started us stay open too. A
    // child that kept one (a daemonizing ssh holding a lock file, say) would outlive us with
    // it. The report pipe stays until the exec closes it.
    close_between(plan.kept, plan.report - 1);
    close_between(plan.report + 1, -1);
    sigset_t empty;
    sigemptyset(&empty);
    (void)::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execvpe(plan.program, plan.argv, plan.envp);
    err = errno;
  }
  (void)!::write(plan.report, &err, sizeof err);
  ::_exit(127);
}

// Blocks every signal while it lives, so none is handled between a fork and the child's reset
// of its signals; the parent's mask comes back afterwards.
class BlockSignals {
public:
  BlockSignals() {
    sigset_t all;
    sigfillset(&all);
    m_active = ::pthread_sigmask(SIG_SETMASK, &all, &m_old) == 0;
  }
  ~BlockSignals() {
    if (m_active) {
      ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
  }
  BlockSignals(const BlockSignals&) = delete;
  BlockSignals& operator=(const BlockSignals&) = delete;

private:
  sigset_t m_old{};
  bool m_active = false;
};

// Starts the command's program, looked up on PATH, and makes it the child a stop request
// reaches. A failure has the system's reason as its cause.
Result<pid_t> spawn(const Command& command, std::vector<std::string> env, const ChildSteps& steps,
                    int handed) {
  std::vector<std::string> args = command.argv;
  const std::string& program = args.front();
  std::vector<char*> argv_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(env);
  // The report pipe sits above every fd the steps write to, so they cannot overwrite it.
  SKARVEL_TRY_ASSIGN(Pipe report, make_pipe(), "could not start {}", program);
  Fd report_write(::fcntl(report.write.get(), F_DUPFD_CLOEXEC, high_fd));
  if (report_write.get() < 0) {
    return Error::from_errno(errno).context("could not start {}", program);
  }
  report.write.reset();
  const ChildPlan plan{.program = program.c_str(),
                       .argv = argv_ptrs.data(),
                       .envp = env_ptrs.data(),
                       .steps = &steps,
                       .kept = STDERR_FILENO + 1 + handed,
                       .report = report_write.get(),
                       .parent = ::getpid(),
                       .bond = command.bond,
                       .death_signal = command.death_signal,
                       .group = command.group};
  pid_t pid = -1;
  {
    const BlockSignals blocked;
    pid = ::fork();
    if (pid == 0) {
      become(plan);
    }
  }
  if (pid < 0) {
    return Error::from_errno(errno).context("could not start {}", program);
  }
  report_write.reset();
  // End of file: the exec went through. An errno value: it did not, and the child is gone.
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error::from_errno(n == sizeof err ? err : EIO).context("could not start {}", program);
  }
  publish_running(signalled(pid, command.group));
  return pid;
}

// Writes what the child's stdin takes of the rest of the input. Our end is closed once all is
// written, or when the child stops reading (EPIPE): it simply gets no more input.
void feed(Fd& in, std::string_view& rest) {
  const ssize_t n = ::write(in.get(), rest.data(), rest.size());
  if (n > 0) {
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if ((n < 0 && errno != EAGAIN && errno != EINTR) || rest.empty()) {
    in.reset();
  }
}

// The last non-empty lines of a stream, kept while its bytes pass: however long the stream,
// it holds at most `limit` lines and one unfinished line of `tail_line_bytes`.
class Tail {
public:
  explicit Tail(std::size_t limit = tail_lines, std::vector<std::string> collect = {})
      : m_limit(limit), m_collect(std::move(collect)) {}

  void add(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find_first_of("\r\n");
      keep(bytes.substr(0, end));
      if (end == std::string_view::npos) {
        return;
      }
      end_line();
      bytes.remove_prefix(end + 1);
    }
  }

  // Ends a last line that had no line break, and hands the lines over.
  std::vector<std::string> finish() {
    end_line();
    return {std::make_move_iterator(m_lines.begin()), std::make_move_iterator(m_lines.end())};
  }

  // The collected lines, after `finish`.
  std::vector<std::string> take_collected() { return std::move(m_collected); }

private:
  void keep(std::string_view part) {
    if (m_line.empty()) {
      // Leading blanks would otherwise use up the room of an indented line.
      part.remove_prefix(std::min(part.find_first_not_of(" \t"), part.size()));
    }
    const std::size_t room = tail_line_bytes - m_line.size();
    m_cut = m_cut || part.size() > room;
    m_line.append(part.substr(0, room));
  }

  void end_line() {
    if (m_cut) {
      drop_split_character(m_line);
    }
    const std::string decoded = text::lossy_utf8(m_line);
    if (const std::string_view line = text::trim(decoded); !line.empty()) {
      if (std::ranges::any_of(m_collect,
                              [&](const std::string& ending) { return line.ends_with(ending); })) {
        m_collected.emplace_back(line);
      }
      m_lines.emplace_back(line);
      if (m_lines.size() > m_limit) {
        m_lines.pop_front();
      }
    }
    m_line.clear();
    m_cut = false;
  }

  // A line cut inside a UTF-8 sequence loses the sequence's first bytes too, so the cut does
  // not show as a replacement character.
  static void drop_split_character(std::string& line) {
    std::size_t start = line.size();
    while (start > 0 && line.size() - start < 3 &&
           (static_cast<unsigned char>(line[start - 1]) & 0xC0U) == 0x80U) {
      --start;
    }
    if (start == 0) {
      return;
    }
    const auto lead = static_cast<unsigned char>(line[start - 1]);
    const std::size_t length = lead >= 0xF0U ? 4 : lead >= 0xE0U ? 3 : lead >= 0xC0U ? 2 : 1;
    if (length > 1 && line.size() - (start - 1) < length) {
      line.resize(start - 1);
    }
  }

  std::size_t m_limit;
  std::vector<std::string> m_collect;
  std::vector<std::string> m_collected; // every line ending with `m_collect`
  std::string m_line;
  bool m_cut = false;
  std::deque<std::string> m_lines;
};

// The lines of a stream read as `Out::lines`, each handed on as it ends (see `LineHandler`).
class LineSplitter {
public:
  void add(std::string_view bytes, const std::function<void(std::string_view)>& take) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find_first_of("\r\n");
      const std::string_view part = bytes.substr(0, end);
      m_line.append(part.substr(0, line_bytes - std::min(m_line.size(), line_bytes)));
      if (end == std::string_view::npos) {
        return;
      }
      finish(take);
      bytes.remove_prefix(end + 1);
    }
  }

  // Ends the line so far (a last one without a line break) and hands it on.
  void finish(const std::function<void(std::string_view)>& take) {
    const std::string decoded = text::lossy_utf8(m_line);
    m_line.clear();
    if (const std::string_view line = text::trim_end(decoded); !line.empty()) {
      take(line);
    }
  }

private:
  std::string m_line;
};

// Writes all of `bytes` to our own `fd`, waiting when it is a non-blocking one that is full.
// False when it cannot take them (a closed pipe, say): the child's output then only goes on to
// the tail.
bool relay(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd writable{fd, POLLOUT, 0};
      (void)::poll(&writable, 1, -1);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// One of the child's output streams as we read it: captured whole, teed to our `own_fd`, only
// tailed, or handed on line by line to `take`.
struct Reader {
  Fd from;
  Out mode = Out::capture;
  int own_fd = -1;
  bool relaying = true;
  std::string captured;
  Tail tail;
  LineSplitter lines;
  std::function<void(std::string_view)> take;
};

// Takes what the pipe holds; our end is closed at end of file or on an error.
void drain(Reader& reader, std::span<char> buffer) {
  const ssize_t n = ::read(reader.from.get(), buffer.data(), buffer.size());
  if (n > 0) {
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
    if (reader.mode == Out::tee || reader.mode == Out::tail || reader.mode == Out::lines) {
      reader.relaying = reader.relaying && reader.mode == Out::tee && relay(reader.own_fd, bytes);
      reader.tail.add(bytes);
      if (reader.mode == Out::lines && reader.take) {
        reader.lines.add(bytes, reader.take);
      }
    } else {
      reader.captured.append(bytes);
    }
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    reader.from.reset();
  }
}

// The stopping of a watched child, one with a time limit or a group of its own: SIGTERM once
// its time is up (or, for a group of its own, once a stop request came), SIGKILL `grace` later.
// Every look is `tick`, which says how long the caller may wait before the next.
class Watch {
public:
  using Clock = std::chrono::steady_clock;

  Watch(const Command& command, pid_t target)
      : m_target(target), m_grace(command.grace),
        m_own_group(command.group == Group::own && target < -1) {
    if (command.timeout.count() > 0) {
      m_deadline = Clock::now() + command.timeout;
    }
  }

  bool active() const { return m_deadline || m_own_group; }
  bool timed_out() const { return m_timed_out; }
  // SIGKILL was sent `grace` ago: what still holds the output open is not the child's to wait
  // for any more.
  bool given_up() const { return m_killed && Clock::now() >= *m_killed + m_grace; }

  // Sends the signal that is due; the milliseconds until the next look (-1: no need to look).
  int tick() {
    if (!active()) {
      return -1;
    }
    const auto now = Clock::now();
    if (!m_termed) {
      if (m_deadline && now >= *m_deadline) {
        m_timed_out = true;
      }
      if (m_timed_out || (m_own_group && stop_requested())) {
        ::kill(m_target, SIGTERM);
        m_termed = now;
      }
    } else if (!m_killed && now >= *m_termed + m_grace) {
      ::kill(m_target, SIGKILL);
      m_killed = now;
    }
    // A stop request is looked for every tenth of a second; a deadline is met to the
    // millisecond.
    auto next = std::chrono::milliseconds(100);
    if (m_deadline && !m_termed) {
      next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(*m_deadline - now));
    }
    return static_cast<int>(std::max<std::int64_t>(next.count(), 1));
  }

private:
  pid_t m_target;
  std::chrono::milliseconds m_grace;
  bool m_own_group;
  std::optional<Clock::time_point> m_deadline;
  std::optional<Clock::time_point> m_termed;
  std::optional<Clock::time_point> m_killed;
  bool m_timed_out = false;
};

// The ends one poll waits for: at most a child's three standard streams.
struct PollSet {
  std::array<pollfd, 3> fds{};
  nfds_t count = 0;

  // Adds `fd` for `events` when it is open: where its answer will be, or null.
  const pollfd* watch(const Fd& fd, short events) {
    if (fd.get() < 0) {
      return nullptr;
    }
    fds.at(count) = pollfd{fd.get(), events, 0};
    return &fds.at(count++);
  }
  static bool ready(const pollfd* fd) { return fd != nullptr && fd->revents != 0; }
};

// Feeds the input and drains stdout and stderr in one poll loop until every end is closed, so a
// child that fills either pipe never waits on us; returns what it wrote on them. Our ends are
// closed on return whatever happened, so a child still writing cannot block on a full pipe while
// we wait for it. SIGPIPE stays ignored throughout, for the feeding and for a teed stream whose
// reader on our side went away.
Result<Exit> pump(Ends ends, const Command& command, Watch& watched) {
  IgnoreSigpipe sigpipe_guard;
  std::string_view input = command.input;
  if (ends.in.get() >= 0 && (input.empty() || !set_nonblocking(ends.in.get()))) {
    ends.in.reset();
  }
  Reader out{.from = std::move(ends.out),
             .mode = command.out,
             .own_fd = STDOUT_FILENO,
             .tail = Tail(command.kept_lines)};
  Reader err{.from = std::move(ends.err),
             .mode = command.err,
             .own_fd = STDERR_FILENO,
             .tail = Tail(command.kept_lines, command.collect_err)};
  for (const auto& [reader, channel] : {std::pair{&out, Channel::out}, {&err, Channel::err}}) {
    if (reader->from.get() >= 0) {
      (void)set_nonblocking(reader->from.get());
    }
    if (reader->mode == Out::lines && command.on_line) {
      reader->take = [&on_line = command.on_line, channel](std::string_view line) {
        on_line(channel, line);
      };
    }
  }

  std::array<char, 65536> buffer{};
  for (;;) {
    PollSet set;
    const pollfd* in = set.watch(ends.in, POLLOUT);
    const pollfd* out_ready = set.watch(out.from, POLLIN);
    const pollfd* err_ready = set.watch(err.from, POLLIN);
    if (set.count == 0 || watched.given_up()) {
      break;
    }
    if (::poll(set.fds.data(), set.count, watched.tick()) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::from_errno(errno).context("could not read the output of {}",
                                              command.argv.front());
    }
    if (PollSet::ready(in)) {
      feed(ends.in, input);
    }
    if (PollSet::ready(out_ready)) {
      drain(out, buffer);
    }
    if (PollSet::ready(err_ready)) {
      drain(err, buffer);
    }
  }
  for (Reader* reader : {&out, &err}) {
    if (reader->take) {
      reader->lines.finish(reader->take);
    }
  }
  Exit exit;
  exit.out = std::move(out.captured);
  exit.err = std::move(err.captured);
  exit.out_tail = out.tail.finish();
  exit.err_tail = err.tail.finish();
  exit.err_collected = err.tail.take_collected();
  return exit;
}

// Waits for the child to end and reaps it, returning its wait status.
Result<int> reap(pid_t pid, Group group, const std::string& program, Watch& watch) {
  // Wait without reaping first: until the child is reaped its pid (and so its group) cannot be
  // reused, so a stop request sent meanwhile can only reach our own child. A watched child is
  // looked at between ticks, so that its time can end while it runs with its output closed.
  siginfo_t info{};
  const int nohang = watch.active() ? WNOHANG : 0;
  // The child's pidfd becomes readable when it ends; without one (a kernel before 5.3) the
  // child is looked at every few milliseconds.
  const Fd ended(nohang != 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  for (;;) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | nohang) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (info.si_pid == pid) {
      break;
    }
    const int wait = watch.tick();
    pollfd readable{ended.get(), POLLIN, 0};
    (void)::poll(&readable, ended.get() >= 0 ? 1 : 0, ended.get() >= 0 ? wait : std::min(wait, 5));
  }
  forget_running(signalled(pid, group));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Error::from_errno(errno).context("could not wait for {}", program);
    }
  }
  return status;
}

// Records how the child ended; WEXITSTATUS means nothing for a child ended by a signal.
void record_ending(int status, Exit& exit) {
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.code = -1;
    exit.signal = WTERMSIG(status);
  }
}

} // namespace

Result<Exit> run(const Command& command) {
  if (command.argv.empty() || command.argv.front().empty()) {
    return Error("could not start a process: no program given");
  }
  const std::string& program = command.argv.front();

  ChildSteps steps;
  int handed = 0;
  SKARVEL_TRY_ASSIGN(Plumbing plumbing, connect_streams(command, steps, handed));

  SKARVEL_TRY_ASSIGN(const pid_t pid, spawn(command, child_environment(command), steps, handed));
  // The child holds its own copies now; closing ours lets EOF arrive when it exits.
  plumbing.theirs.clear();

  Watch watch(command, signalled(pid, command.group));
  Result<Exit> pumped = pump(std::move(plumbing.ours), command, watch);
  // Reaped even when the pump failed, so no child is left behind unwaited.
  SKARVEL_TRY_ASSIGN(const int status, reap(pid, command.group, program, watch));
  SKARVEL_TRY_ASSIGN(Exit exit, std::move(pumped));
  record_ending(status, exit);
  exit.timed_out = watch.timed_out();
  return exit;
}

void request_stop(int signal) noexcept {
  g_stop_signal.store(signal);
  if (const pid_t pid = g_running.load(); pid > 0 || pid < -1) {
    ::kill(pid, signal);
  }
  for (const auto& companion : g_companions) {
    if (const pid_t pid = companion.load(); pid > 0) {
      ::kill(pid, signal);
    }
  }
}

void clear_stop() noexcept { g_stop_signal.store(0); }

bool stop_requested() noexcept { return g_stop_signal.load() != 0; }

Result<void> hand_down(int fd) {
  const std::lock_guard guard(g_handed_mutex);
  if (g_handed.size() >= max_handed) {
    return Error("too many fds handed down");
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, high_fd);
  if (copy < 0) {
    return Error::from_errno(errno);
  }
  g_handed.push_back({fd, copy});
  return {};
}

void withdraw(int fd) noexcept {
  const std::lock_guard guard(g_handed_mutex);
  const auto it = std::ranges::find(g_handed, fd, &Handed::given);
  if (it != g_handed.end()) {
    ::close(it->copy);
    g_handed.erase(it);
  }
}

Command inherited(std::string program, const std::vector<std::string>& args,
                  std::vector<std::pair<std::string, std::string>> env) {
  Command command;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back(std::move(program));
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = std::move(env);
  command.in = In::inherit;
  // Both streams pass through us: a reader of our output that went away costs the tool
  // nothing (our relay drops what cannot be written), where an inherited closed pipe would
  // end it by SIGPIPE in the middle of a backup.
  command.out = Out::tee;
  command.err = Out::tee;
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

Error with_cause(Error error, std::string_view said) {
  if (said.empty()) {
    return error;
  }
  // The chain is rebuilt from its root so that `said` ends up below every cause.
  Error caused{std::string(said)};
  for (const std::string& message : std::views::reverse(error.chain())) {
    caused = std::move(caused).context(message);
  }
  return caused;
}

Error start_reason(const Error& error) {
  return error.chain().empty() ? Error("unknown error") : Error(error.chain().back());
}

Runner default_runner() { return Runner(&run); }

bool is_default(const Runner& runner) {
  using Run = Result<Exit> (*)(const Command&);
  const Run* target = runner.target<Run>();
  return target != nullptr && *target == &run;
}

Companion::Companion(Companion&& other) noexcept
    : m_pid(std::exchange(other.m_pid, 0)), m_err(std::exchange(other.m_err, -1)) {}

Companion& Companion::operator=(Companion&& other) noexcept {
  if (this != &other) {
    if (running()) {
      signal(SIGTERM);
      reap();
    }
    m_pid = std::exchange(other.m_pid, 0);
    m_err = std::exchange(other.m_err, -1);
  }
  return *this;
}

Companion::~Companion() {
  if (running()) {
    signal(SIGTERM);
    reap();
  }
}

void Companion::signal(int signal) const {
  if (m_pid > 0) {
    ::kill(m_pid, signal);
  }
}

void Companion::forget() { delist_companion(m_pid); }

Exit Companion::reap() {
  Exit exit;
  if (m_pid <= 0) {
    return exit;
  }
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(m_pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  forget();
  if (done == m_pid) {
    record_ending(status, exit);
  }
  m_pid = 0;
  if (m_err >= 0) {
    ::close(m_err);
    m_err = -1;
  }
  return exit;
}

namespace {

// Starts `command` beside us, its streams connected as `in`, `out` and `err` say (its own
// settings not used): not the child a `run` waits for, a stop request reaches it once it is
// enlisted as a companion. Its pid and our ends of its pipes.
Result<std::pair<pid_t, Ends>> start_beside(const Command& command, In in, Out out, Out err) {
  if (command.argv.empty() || command.argv.front().empty()) {
    return Error("could not start a process: no program given");
  }
  Command plumbed = command;
  plumbed.in = in;
  plumbed.out = out;
  plumbed.err = err;
  ChildSteps steps;
  int handed = 0;
  SKARVEL_TRY_ASSIGN(Plumbing plumbing, connect_streams(plumbed, steps, handed));
  SKARVEL_TRY_ASSIGN(const pid_t pid, spawn(command, child_environment(command), steps, handed));
  forget_running(pid);
  plumbing.theirs.clear();
  return std::pair{pid, std::move(plumbing.ours)};
}

} // namespace

Result<Companion> start(const Command& command) {
  SKARVEL_TRY_ASSIGN(auto started, start_beside(command, In::null, Out::discard, Out::capture));
  Companion companion;
  companion.m_pid = started.first;
  companion.m_err = started.second.err.release();
  enlist_companion(started.first);
  return companion;
}

struct Session::State {
  pid_t pid = 0;
  std::string program;
  Fd in;
  Fd out;
  std::string pending; // read from stdout, not yet handed out as lines
  Reader err;
  std::array<char, 65536> buffer{};
};

namespace {

// Waits until one of the session's ends is ready and serves it: writes what its stdin takes of
// `*rest` (when given), reads stdout into `pending` and stderr into its reader. False when none
// of them is open any more.
bool serve(Session::State& state, std::string_view* rest) {
  PollSet set;
  const pollfd* in = rest != nullptr ? set.watch(state.in, POLLOUT) : nullptr;
  const pollfd* out = set.watch(state.out, POLLIN);
  const pollfd* err = set.watch(state.err.from, POLLIN);
  if (set.count == 0) {
    return false;
  }
  if (::poll(set.fds.data(), set.count, -1) < 0) {
    return errno == EINTR;
  }
  if (PollSet::ready(in)) {
    const ssize_t n = ::write(state.in.get(), rest->data(), rest->size());
    if (n > 0) {
      rest->remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      state.in.reset();
    }
  }
  if (PollSet::ready(out)) {
    const ssize_t n = ::read(state.out.get(), state.buffer.data(), state.buffer.size());
    if (n > 0) {
      state.pending.append(state.buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      state.out.reset();
    }
  }
  if (PollSet::ready(err)) {
    drain(state.err, state.buffer);
  }
  return true;
}

} // namespace

Session::Session() = default;
Session::Session(Session&& other) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (running()) {
      (void)finish();
    }
    m_state = std::move(other.m_state);
  }
  return *this;
}
Session::~Session() {
  if (running()) {
    (void)finish();
  }
}

bool Session::running() const { return m_state != nullptr && m_state->pid > 0; }

bool Session::send(std::string_view text) {
  if (!running()) {
    return false;
  }
  const IgnoreSigpipe sigpipe_guard;
  while (!text.empty()) {
    if (m_state->in.get() < 0 || !serve(*m_state, &text)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> Session::line() {
  if (!running()) {
    return std::nullopt;
  }
  for (;;) {
    std::string& pending = m_state->pending;
    if (const auto end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.ends_with('\r')) {
        line.pop_back();
      }
      return line;
    }
    if (m_state->out.get() < 0) {
      if (pending.empty()) {
        return std::nullopt;
      }
      return std::exchange(pending, {});
    }
    (void)serve(*m_state, nullptr);
  }
}

Exit Session::finish() {
  Exit exit;
  if (!running()) {
    return exit;
  }
  State& state = *m_state;
  state.in.reset();
  while (serve(state, nullptr)) {
  }
  if (state.err.take) {
    state.err.lines.finish(state.err.take);
  }
  delist_companion(state.pid);
  // A session's shell runs in our group with no time limit: nothing to watch but its end.
  Watch unwatched(Command{}, state.pid);
  if (const auto status = reap(state.pid, Group::ours, state.program, unwatched)) {
    record_ending(*status, exit);
  }
  state.pid = 0;
  exit.out = std::move(state.pending);
  exit.err = std::move(state.err.captured);
  exit.err_tail = state.err.tail.finish();
  exit.err_collected = state.err.tail.take_collected();
  return exit;
}

Result<Session> talk(const Command& command) {
  SKARVEL_TRY_ASSIGN(auto started, start_beside(command, In::data, Out::capture, command.err));
  const pid_t pid = started.first;
  Ends& ends = started.second;
  Session session;
  session.m_state = std::make_unique<Session::State>();
  Session::State& state = *session.m_state;
  state.pid = pid;
  state.program = command.argv.front();
  state.in = std::move(ends.in);
  state.out = std::move(ends.out);
  state.err = Reader{.from = std::move(ends.err),
                     .mode = command.err,
                     .own_fd = STDERR_FILENO,
                     .tail = Tail(command.kept_lines, command.collect_err)};
  for (const Fd* fd : {&state.in, &state.out, &state.err.from}) {
    if (fd->get() >= 0) {
      (void)set_nonblocking(fd->get());
    }
  }
  if (state.err.mode == Out::lines && command.on_line) {
    state.err.take = [&on_line = command.on_line](std::string_view line) {
      on_line(Channel::err, line);
    };
  }
  enlist_companion(pid);
  return session;
}

Command muted(Command command) {
  for (Out* stream : {&command.out, &command.err}) {
    if (*stream == Out::tee) {
      *stream = Out::tail;
    }
  }
  return command;
}

Runner muted(Runner runner) {
  return [runner = std::move(runner)](const Command& command) { return runner(muted(command)); };
}

Command lined(Command command, LineHandler on_line) {
  bool reads_lines = false;
  for (Out* stream : {&command.out, &command.err}) {
    if (*stream == Out::tee || *stream == Out::inherit) {
      *stream = Out::lines;
    }
    reads_lines = reads_lines || *stream == Out::lines;
  }
  if (reads_lines && !command.on_line) {
    command.on_line = std::move(on_line);
  }
  return command;
}

Runner lined(Runner runner, LineHandler on_line) {
  return [runner = std::move(runner), on_line = std::move(on_line)](const Command& command) {
    return runner(lined(command, on_line));
  };
}

} // namespace skarvel::process
