/*
 * Runs a private Ceph cluster for a test through a helper script and stops its daemons again. The
 * constructor waits for the script to end, then collects the daemons' pids from files under the
 * cluster's folder, and stop works through that list, checking each pid against /proc before it
 * signals. The cluster's ceph.conf path ties the parts together: it marks a process as one of this
 * cluster's and points radosgw-admin at it. The remaining methods only describe the gateway to its
 * clients, as a target or as rclone variables.
 */
#include "tests/support/ceph.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <string_view>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace skarvel::test {
namespace {

// Runs `argv` with stdout and stderr into `log`; its exit status, or -1.
int run_logged(std::vector<std::string> argv, const std::filesystem::path& log) {
  // The order of these actions matters: descriptor 1 is opened on the log first and then
  // duplicated onto 2, so both streams share one open file. O_APPEND keeps what earlier runs
  // wrote, so repeated admin calls add up in one log.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawnp takes mutable, null-terminated arguments, hence `argv` by value: the pointers
  // lead into its strings, which must stay unchanged until the spawn returns.
  std::vector<char*> args;
  for (auto& arg : argv) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return -1;
  }
  int status = 0;
  // A signal can interrupt the wait, which is then taken up again. A child that was itself killed
  // by a signal has no exit status and gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True while `pid` is a live process whose command line names `conf` (ours, not a reused pid).
bool runs_ours(pid_t pid, const std::string& conf) {
  // The command name stands in parentheses and may hold spaces or a ')' itself, so the state
  // letter is looked for after the last one: in "42 (a) b) S 1" it is the 'S', two places on. A
  // zombie counts as gone, or the waits in stop could go on for a process that has already ended.
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos || close + 2 >= stat.size() ||
      stat[close + 2] == 'Z') {
    return false;
  }
  std::string cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
  for (char& c : cmdline) {
    c = c == '\0' ? ' ' : c;
  }
  return cmdline.find(conf) != std::string::npos;
}

} // namespace

CephGateway::CephGateway() : m_port(free_port()) {
  const int mon_port = free_port();
  const auto script = source_dir() / "tests" / "support" / "ceph.sh";
  const auto log = m_dir / "start.log";
  const int rc = run_logged({"bash", script.string(), m_dir.path().string(), std::to_string(m_port),
                             std::to_string(mon_port), access_key, secret_key},
                            log);
  // The pid files are read even when the script failed, so that daemons which did start are still
  // stopped. The order here becomes the order of stopping.
  for (const char* daemon : {"rgw", "osd", "mon"}) {
    const std::string pid = read_file(m_dir / "run" / fmt::format("{}.pid", daemon));
    if (!pid.empty()) {
      m_pids.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  }
  m_ready = rc == 0 && m_pids.size() == 3;
  if (!m_ready) {
    m_log = fmt::format("tests/support/ceph.sh exited {}: {}", rc, read_file(log));
  }
}

CephGateway::~CephGateway() { stop(); }

void CephGateway::stop() {
  const std::string conf = (m_dir / "ceph.conf").string();
  // Each daemon is gone before the next is signalled. It has 10 seconds to end after SIGTERM, then
  // gets SIGKILL, and that last wait has no time limit.
  for (const pid_t pid : m_pids) {
    if (!runs_ours(pid, conf)) {
      continue;
    }
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runs_ours(pid, conf) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (runs_ours(pid, conf)) {
      ::kill(pid, SIGKILL);
      while (runs_ours(pid, conf)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  m_pids.clear();
}

std::string CephGateway::endpoint() const { return fmt::format("http://127.0.0.1:{}", m_port); }

Target CephGateway::target(const std::string& name, const std::string& dest,
                           const std::string& secret_ref) const {
  Target t;
  t.name = name;
  t.backend = Backend::s3;
  t.host = endpoint();
  t.user = access_key;
  // The target carries only the reference to the secret, whereas rclone_env hands out the key
  // itself.
  t.password = secret_ref;
  t.dest = dest;
  return t;
}

std::vector<std::pair<std::string, std::string>> CephGateway::rclone_env() const {
  return {{"RCLONE_S3_PROVIDER", "Other"},         {"RCLONE_S3_ENV_AUTH", "false"},
          {"RCLONE_S3_ACCESS_KEY_ID", access_key}, {"RCLONE_S3_SECRET_ACCESS_KEY", secret_key},
          {"RCLONE_S3_ENDPOINT", endpoint()},      {"AWS_CA_BUNDLE", ""}};
}

bool CephGateway::admin(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"radosgw-admin", "--conf", (m_dir / "ceph.conf").string(), "-n",
                                   "client.rgw"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_logged(argv, m_dir / "admin.log") == 0;
}

} // namespace skarvel::test
