/*
 * Runs one ssh process as a connection master and lets other ssh and rsync commands share its
 * login through a socket. `Master::open` picks a private folder for the socket, starts ssh and
 * waits until the socket appears or ssh gives up. The options kept in the resulting `Master` are
 * what `through` and `through_transport` insert into later commands. Closing or destroying the
 * `Master` ends the process and removes the socket, together with the folder if it was made just
 * for it.
 */
#include "engine/backends/ssh/master.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>

#include <fmt/format.h>

#include "engine/io.hpp"
#include "engine/paths.hpp"
#include "engine/text.hpp"

namespace skarvel::ssh_master {
namespace {

namespace fs = std::filesystem;

// The line a master writes when it runs on but shares nothing (a taken or unusable socket).
constexpr std::string_view sharing_off = "disabling multiplexing";

// `lstat` looks at the path itself, so neither a link to a socket nor a plain file of that name
// counts.
bool listening_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Reads what is there of the master's stderr into `err`; false at its end (the master exited).
bool read_some(int fd, std::string& err) {
  std::array<char, 4096> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      err.append(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // `EAGAIN` only means that nothing is there yet, so the stream counts as open; a read of 0
    // bytes or another error counts as its end.
    return n < 0 && errno == EAGAIN;
  }
}

// Waits up to `ms` milliseconds for the master's stderr to end, which it does when the master
// exits; true when it did.
bool ended_within(int fd, int ms) {
  std::string ignored;
  while (true) {
    pollfd watched{fd, POLLIN, 0};
    const int n = ::poll(&watched, 1, ms);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A timeout and a failed poll are both reported as not ended, which makes `close` go on to
    // kill the process.
    if (n <= 0) {
      return false;
    }
    if (!read_some(fd, ignored)) {
      return true;
    }
    ignored.clear();
  }
}

// The line of `err` that says sharing was disabled, if any.
std::optional<std::string> sharing_refused(const std::string& err) {
  const std::string decoded = text::lossy_utf8(err);
  for (const auto line : text::lines(decoded)) {
    if (line.find(sharing_off) != std::string_view::npos) {
      return std::string(text::trim(line));
    }
  }
  return std::nullopt;
}

} // namespace

// Tries the user's runtime folder first, then a new temporary folder, then `fallback`, and moves
// on when one cannot be used or would make the socket path too long. Only a failure of the last is
// reported. `own` is true just for the temporary folder and tells the caller to delete it with the
// socket.
Result<Place> socket_place(const fs::path& fallback, const fs::path& tmp, long pid,
                           unsigned serial) {
  if (const auto runtime = paths::env_value("XDG_RUNTIME_DIR")) {
    std::error_code ec;
    const fs::path dir = fs::path(*runtime) / "skarvel";
    if (fs::is_directory(*runtime, ec) && socket_path(dir, pid, serial) &&
        ssh::make_private_dir(dir)) {
      return Place{dir, false};
    }
  }
  // mkdtemp makes it ours alone (0700) under a name nobody could have taken before us.
  std::string pattern = (tmp / fmt::format("{}{}-XXXXXX", tmp_dir_prefix, pid)).string();
  // `mkdtemp` replaces the six X's without changing the length, so the length can be checked
  // before the folder exists.
  if (socket_path(pattern, pid, serial) && ::mkdtemp(pattern.data()) != nullptr) {
    return Place{fs::path(pattern), true};
  }
  const std::string shown = text::lossy_utf8(fallback.native());
  if (auto made = ssh::make_private_dir(fallback); !made) {
    return std::move(made).error().context("could not prepare {}", shown);
  }
  if (!socket_path(fallback, pid, serial)) {
    return Error::make("the socket path in {} is too long", shown);
  }
  return Place{fallback, false};
}

namespace {

// Removes the socket, and the folder that was made for it alone.
void remove_socket(const fs::path& socket, const fs::path& own_dir) {
  ::unlink(socket.c_str());
  // An empty `own_dir` means the folder is shared, and sockets of other runs may lie in it, so
  // only the socket goes.
  if (!own_dir.empty()) {
    std::error_code ec;
    fs::remove_all(own_dir, ec);
  }
}

} // namespace

// Separates a host that could not be reached from other failures, such as a refused login, by the
// wording of ssh's messages.
bool unreachable(std::string_view err) {
  const std::string decoded = text::lossy_utf8(err);
  for (const auto raw : text::lines(decoded)) {
    const std::string_view line = text::trim(raw);
    // The last pattern needs both ends to match: `Connection to nas port 22 timed out` counts,
    // `Connection to nas closed.` does not.
    if (line.starts_with("ssh: connect to host ") ||
        line.starts_with("ssh: Could not resolve hostname ") ||
        line.starts_with("Connection timed out during banner exchange") ||
        (line.starts_with("Connection to ") && line.ends_with(" timed out"))) {
      return true;
    }
  }
  return false;
}

// Process 1234 with serial 0 gives `cm-1234-0` in `dir`. The limit is checked on the whole path in
// bytes, and an empty result lets the caller try a shorter folder.
std::optional<fs::path> socket_path(const fs::path& dir, long pid, unsigned serial) {
  fs::path path = dir / fmt::format("cm-{}-{}", pid, serial);
  if (path.native().size() > max_socket_path) {
    return std::nullopt;
  }
  return path;
}

// ssh expands `%` sequences in a control path, so each `%` is doubled: `/tmp/a%b` becomes
// `/tmp/a%%b`. File calls such as `unlink` need the plain path instead.
std::string control_path(const fs::path& socket) {
  std::string word;
  for (const char c : socket.native()) {
    word.push_back(c);
    if (c == '%') {
      word.push_back('%');
    }
  }
  return word;
}

std::vector<std::string> master_args(const Target& target, const fs::path& socket) {
  std::vector<std::string> args = ssh::ssh_options(target);
  // Without a password nobody is there to answer a prompt, so batch mode makes ssh fail instead of
  // asking.
  if (!ssh::has_password(target)) {
    args.insert(args.end(), {"-o", "BatchMode=yes"});
  }
  args.emplace_back("-o");
  args.emplace_back(ssh::connect_timeout);
  // `ControlPersist=no` keeps ssh from moving to the background, so it stays the child that
  // `Master` can signal and reap. `-N` runs no remote command.
  args.insert(args.end(), {"-M", "-S", control_path(socket), "-o", "ControlPersist=no", "-N",
                           target.ssh_dest()});
  return args;
}

// `ControlMaster=no` lets a client use the socket without becoming a master itself.
std::vector<std::string> client_options(const fs::path& socket) {
  return {"-S", control_path(socket), "-o", "ControlMaster=no"};
}

process::Command through(process::Command command, const std::vector<std::string>& options) {
  if (options.empty() || command.argv.empty() || command.argv.front() != "ssh") {
    return command;
  }
  // The options go right behind `ssh`, ahead of the destination, as anything after that would be
  // taken for the remote command.
  command.argv.insert(command.argv.begin() + 1, options.begin(), options.end());
  return command;
}

std::vector<std::string> through_transport(std::vector<std::string> args,
                                           const std::vector<std::string>& options) {
  if (options.empty()) {
    return args;
  }
  // The search ends at `--`, after which an `-e` would be a file name, and the bound ensures that
  // a value follows the flag. A list without `-e` comes back unchanged.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--") {
      break;
    }
    if (args[i] == "-e") {
      args[i + 1] = ssh::transport_with(std::move(args[i + 1]), options);
      break;
    }
  }
  return args;
}

std::string failure_reason(std::string_view err, const process::Exit& exit) {
  const std::string decoded = text::lossy_utf8(err);
  std::string last;
  for (const auto line : text::lines(decoded)) {
    const std::string_view trimmed = text::trim(line);
    // The notice about a newly accepted host key is skipped, since it does not explain a failure.
    // With no other line left, an exit status of 255 gives `ssh exited 255`.
    if (!trimmed.empty() && !trimmed.starts_with("Warning: Permanently added ")) {
      last = trimmed;
    }
  }
  if (!last.empty()) {
    return last;
  }
  if (exit.code < 0) {
    return fmt::format("ssh was killed by {}", process::signal_name(exit.signal));
  }
  return fmt::format("ssh exited {}", exit.code);
}

// `ended` is filled only when ssh exits by itself before its socket appears; after other failures
// it stays empty, so the caller can tell the two apart.
Result<Master> Master::open(const Target& target, const fs::path& fallback, const ssh::Env& env,
                            std::optional<process::Exit>& ended) {
  ended.reset();
  static std::atomic<unsigned> serial{0};
  const auto pid = static_cast<long>(::getpid());
  // The counter is atomic, so masters opened at the same time in one process get different socket
  // names.
  const unsigned n = serial++;
  SKARVEL_TRY_ASSIGN(const Place place, socket_place(fallback, "/tmp", pid, n));
  const fs::path own_dir = place.own ? place.dir : fs::path();
  // Dereferencing is fine here because `socket_place` returns only folders for which this same pid
  // and serial fit.
  const fs::path socket = *socket_path(place.dir, pid, n);
  // A leftover of an earlier run that had our pid, in a directory that is ours alone.
  ::unlink(socket.c_str());

  // Cleans up before ssh has started or after it was reaped. A requested stop replaces the error,
  // as it is likely what caused it.
  const auto fail = [&](Error error) -> Result<Master> {
    remove_socket(socket, own_dir);
    if (process::stop_requested()) {
      return Error("interrupted");
    }
    return error;
  };
  // The socket appears once the master has logged in; its stderr ends when it gives up.
  const io::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // The watch is set before ssh starts, so a socket created right away still wakes the loop.
  if (!watch || ::inotify_add_watch(watch.get(), place.dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    return fail(Error::from_errno(errno).context("could not watch {}",
                                                 text::lossy_utf8(place.dir.native())));
  }
  if (process::stop_requested()) {
    return fail(Error("interrupted"));
  }
  process::Command command;
  command.argv.emplace_back("ssh");
  const auto args = master_args(target, socket);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = env;
  auto started = process::start(command);
  if (!started) {
    return fail(std::move(started).error());
  }
  process::Companion companion = std::move(*started);

  std::string err;
  // For failures while ssh is still running: the child is ended and reaped before its socket is
  // removed.
  const auto stop = [&](Error error) -> Result<Master> {
    companion.signal(SIGTERM);
    companion.reap();
    return fail(std::move(error));
  };
  // The path is checked anew each round, so the events serve only as a wake-up; another file
  // created in a shared folder costs one extra check.
  while (!listening_at(socket)) {
    std::array<pollfd, 2> fds{{{watch.get(), POLLIN, 0}, {companion.err_fd(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return stop(Error::from_errno(errno).context("could not wait for ssh"));
    }
    if (fds[0].revents != 0) {
      std::array<char, 4096> events{};
      // The non-blocking descriptor is read until empty, otherwise the next poll would return at
      // once for old events.
      while (::read(watch.get(), events.data(), events.size()) > 0) {
      }
    }
    if (fds[1].revents != 0) {
      if (!read_some(companion.err_fd(), err)) {
        process::Exit exit = companion.reap();
        // The reason is taken from `err` before the text is moved into `exit`.
        const std::string reason = failure_reason(err, exit);
        exit.err = std::move(err);
        ended = std::move(exit);
        return fail(Error(reason));
      }
      // In this state ssh keeps running but no socket will come, so without this check the loop
      // would wait on.
      if (auto refused = sharing_refused(err)) {
        return stop(Error(std::move(*refused)));
      }
    }
  }
  Master master;
  master.m_companion = std::move(companion);
  master.m_socket = socket;
  master.m_own_dir = own_dir;
  master.m_options = client_options(socket);
  return master;
}

Master& Master::operator=(Master&& other) noexcept {
  if (this != &other) {
    // The master held so far is ended before its members are overwritten, or its process and
    // socket would be left behind.
    close();
    m_companion = std::move(other.m_companion);
    m_socket = std::move(other.m_socket);
    m_own_dir = std::move(other.m_own_dir);
    m_options = std::move(other.m_options);
  }
  return *this;
}

Master::~Master() { close(); }

void Master::close() {
  // Cleared first, because commands given empty options stay as they are and connect on their own.
  m_options.clear();
  // A repeated close ends here, so the destructor may follow an explicit call.
  if (!m_companion.running()) {
    return;
  }
  // The master is our own child and carries no session by now: SIGTERM ends it the way a
  // request over its socket would (ssh closes the connection and leaves), without starting
  // one more ssh to ask. One that does not leave is killed; the socket goes either way.
  constexpr int grace_ms = 5000;
  m_companion.signal(SIGTERM);
  if (!ended_within(m_companion.err_fd(), grace_ms)) {
    m_companion.signal(SIGKILL);
  }
  m_companion.reap();
  remove_socket(m_socket, m_own_dir);
}

} // namespace skarvel::ssh_master
