/*
 * Runs real WebDAV and FTP servers as child processes and describes them as targets for the
 * engine. BackgroundServer does the shared work: its constructor spawns the command and blocks
 * until the port answers, the child ends or time runs out, and its destructor stops what still
 * runs. The two server classes only build the command line and the matching target. A constructor
 * does not report failure by itself, so a test must ask ready() before it uses the server. The
 * environment overrides at the end change this whole process, and children started meanwhile
 * inherit them.
 */
#include "tests/support/rclone_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/support.hpp"

// POSIX leaves this declaration to the program. Passing it to the spawn hands the child the
// variables as they are at that moment, overrides included.
extern char** environ;

namespace skarvel::test {
namespace {

// A completed connect is the whole probe; the connection is closed at once, so the server sees a
// client that sends nothing.
bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Waits up to `limit` for the child to end; true when it did (and was reaped).
bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // waitpid gives 0 while the child still runs. An error other than EINTR, such as ECHILD, means
    // there is no child left to wait for, which counts as ended.
    if (done == pid || (done < 0 && errno != EINTR)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace

BackgroundServer::BackgroundServer(std::vector<std::string> argv, int port,
                                   std::filesystem::path log)
    : m_port(port), m_log(std::move(log)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of descriptor 1: actions run in order, and stderr is to share the log
  // that stdout was just given.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& arg : argv) {
    // Points into the strings of `argv`, which must stay unchanged until the spawn has returned.
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Keeps stop() from signalling a process that was never started.
    m_pid = -1;
    return;
  }
  // When the 20 seconds run out, m_ready stays false but m_pid is kept, so the destructor still
  // ends the slow child.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_accepts(m_port)) {
      m_ready = true;
      return;
    }
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1; // ended before it listened: the log says why
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

BackgroundServer::~BackgroundServer() { stop(); }

void BackgroundServer::stop() {
  // The guard also matters for kill(), which takes 0 and negative numbers as process groups or as
  // every process it may signal.
  if (m_pid <= 0) {
    return;
  }
  ::kill(m_pid, SIGTERM);
  if (!reap_within(m_pid, std::chrono::seconds(5))) {
    ::kill(m_pid, SIGKILL);
    reap_within(m_pid, std::chrono::seconds(5));
  }
  // The pid may be reused once reaped, so a second call must find nothing to do.
  m_pid = -1;
}

std::string BackgroundServer::log() const { return read_file(m_log); }

// The port is picked here and passed on, because the private constructor needs the same number
// twice: in the command line and for the readiness probe.
WebDavServer::WebDavServer(const std::filesystem::path& dir, const std::filesystem::path& scratch)
    : WebDavServer(dir, scratch, free_port()) {}

WebDavServer::WebDavServer(const std::filesystem::path& dir, const std::filesystem::path& scratch,
                           int port)
    : m_server({"rclone", "serve", "webdav", dir.string(), "--addr",
                "127.0.0.1:" + std::to_string(port)},
               port, scratch / "webdav.log") {}

// rclone reads RCLONE_CONFIG_DAV_* as the settings of a remote called "dav", the name target()
// puts in `host`; the two must change together.
std::vector<std::pair<std::string, std::string>> WebDavServer::remote_env() const {
  return {{"RCLONE_CONFIG_DAV_TYPE", "webdav"},
          {"RCLONE_CONFIG_DAV_URL", "http://127.0.0.1:" + std::to_string(m_server.port())}};
}

Target WebDavServer::target(const std::string& name) {
  Target target;
  target.name = name;
  target.backend = Backend::rclone;
  target.host = "dav";
  target.dest = "backups";
  return target;
}

FtpServer::FtpServer(const std::filesystem::path& dir, const std::string& user,
                     const std::string& pass, const std::filesystem::path& scratch)
    : FtpServer(dir, user, pass, scratch, free_port()) {}

// The system interpreter: it is the one that has pyftpdlib installed.
FtpServer::FtpServer(const std::filesystem::path& dir, const std::string& user,
                     const std::string& pass, const std::filesystem::path& scratch, int port)
    : m_server({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                std::to_string(port), "-w", "-d", dir.string(), "-u", user, "-P", pass},
               port, scratch / "ftp.log"),
      m_user(user) {}

Target FtpServer::target(const std::string& name, const std::string& password) const {
  Target target;
  target.name = name;
  target.backend = Backend::ftp;
  target.host = "127.0.0.1";
  target.port = static_cast<std::uint16_t>(port());
  target.user = m_user;
  // Taken as given and not compared with the password the server was started with, so a test can
  // pass a reference or a wrong one.
  target.password = password;
  target.dest = "/backups/";
  return target;
}

EnvVarOverride::EnvVarOverride(std::string name, const std::string& value)
    : m_name(std::move(name)) {
  // The old value is copied before setenv, which may invalidate the pointer. m_had tells a
  // variable that was set but empty from one that was not set.
  if (const char* old = std::getenv(m_name.c_str()); old != nullptr) {
    m_had = true;
    m_old = old;
  }
  ::setenv(m_name.c_str(), value.c_str(), 1);
}

EnvVarOverride::~EnvVarOverride() {
  if (m_had) {
    ::setenv(m_name.c_str(), m_old.c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

EnvVarOverride isolate_rclone_config(const std::filesystem::path& dir) {
  const auto file = dir / "rclone.conf";
  write_file(file, "");
  // The class can be neither copied nor moved; the result is built directly in the caller's
  // variable and must live as long as the isolation is needed.
  return EnvVarOverride("RCLONE_CONFIG", file.string());
}

} // namespace skarvel::test
