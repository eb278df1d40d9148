#include "tests/support/sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/process.hpp"

namespace skarvel::test {
namespace {

using namespace std::chrono_literals;

process::Exit run_quiet(std::vector<std::string> argv) {
  auto exit = process::run({.argv = std::move(argv)});
  return exit ? *exit : process::Exit{};
}

// A loopback address of its own for this fixture: 127.0.0.0/8 all reaches `lo` on Linux, and
// a fresh address keeps ssh's known_hosts entries of other runs out of the way.
std::string random_loopback() {
  static std::mt19937 engine{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  std::uniform_int_distribution<int> byte(1, 254);
  return fmt::format("127.{}.{}.{}", byte(engine), byte(engine), byte(engine));
}

// A port that is free on `address` right now (bound and released).
int free_port_on(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof(addr);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

} // namespace

Sshd::Sshd() : Sshd(Login::keys) {}

Sshd::Sshd(Login login) : m_login(login) {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) {
    m_user = pw->pw_name;
  }
  const std::string dir = m_dir.path().string();
  for (const auto& [file, passphrase_text] :
       {std::pair{"hostkey", ""}, {"userkey", ""}, {"userkey_pp", passphrase}}) {
    const auto exit = run_quiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase_text, "-C",
                                 "skarvel-test", "-f", dir + "/" + file});
    if (exit.code != 0) {
      m_error = fmt::format("ssh-keygen failed: {}", exit.err);
      return;
    }
  }
  write_file(m_dir / "authorized_keys",
             read_file(m_dir / "userkey.pub") + read_file(m_dir / "userkey_pp.pub"));
  std::error_code ec;
  std::filesystem::create_directories("/run/sshd", ec);
  // Another process may take the probed port before sshd binds it; a new address and port
  // then get another try.
  for (int attempt = 0; attempt < 5 && !ok(); ++attempt) {
    if (!start_once()) {
      forget_host_key();
    }
  }
}

bool Sshd::start_once() {
  m_address = random_loopback();
  m_port = free_port_on(m_address);
  if (m_port == 0) {
    m_error = fmt::format("no free port on {}", m_address);
    return false;
  }
  forget_host_key();
  const std::string dir = m_dir.path().string();
  // Password logins go through PAM, which checks the shadow entry chpasswd wrote; with public
  // keys off nothing but the password can let a client in. PAM waits seconds after each wrong
  // password, so a single try per connection keeps the failure cases quick.
  const char* const login_options = m_login == Login::keys ? "PermitRootLogin prohibit-password\n"
                                                             "PasswordAuthentication no\n"
                                                             "KbdInteractiveAuthentication no\n"
                                                             "UsePAM no\n"
                                                           : "PermitRootLogin no\n"
                                                             "PubkeyAuthentication no\n"
                                                             "PasswordAuthentication yes\n"
                                                             "KbdInteractiveAuthentication yes\n"
                                                             "UsePAM yes\n"
                                                             "MaxAuthTries 1\n";
  write_file(m_dir / "sshd_config", fmt::format("Port {}\n"
                                                "ListenAddress {}\n"
                                                "HostKey {}/hostkey\n"
                                                "AuthorizedKeysFile {}/authorized_keys\n"
                                                "{}"
                                                "StrictModes no\n"
                                                "Subsystem sftp internal-sftp\n"
                                                "PidFile {}/sshd.pid\n",
                                                m_port, m_address, dir, dir, login_options, dir));
  std::filesystem::remove(m_dir / "sshd.pid");
  // sshd listens before it detaches, so a zero exit means it accepts connections.
  const auto exit =
      run_quiet({"/usr/sbin/sshd", "-f", dir + "/sshd_config", "-E", dir + "/sshd.log"});
  if (exit.code != 0) {
    m_error =
        fmt::format("sshd exited {}: {}{}", exit.code, exit.err, read_file(m_dir / "sshd.log"));
    return false;
  }
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(m_dir / "sshd.pid");
    int pid = 0;
    if (in >> pid && pid > 0) {
      m_pid = pid;
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  m_error = "sshd wrote no pid file";
  return false;
}

std::size_t Sshd::accepted_logins() const {
  std::ifstream in(m_dir / "sshd.log");
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Accepted ") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

Sshd::~Sshd() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 200 && alive(m_pid); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  if (m_port != 0) {
    forget_host_key();
  }
}

void Sshd::forget_host_key() const {
  // ssh reads the known_hosts of the home in the password database, not $HOME. ssh-keygen -R
  // rewrites that file whole, so two fixtures doing it at once (ctest -j) could put back an
  // entry the other had just removed; a lock shared by all test processes orders them.
  const std::string lock_path =
      (std::filesystem::temp_directory_path() / "skarvel-test-known-hosts.lock").string();
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  (void)run_quiet({"ssh-keygen", "-R", fmt::format("[{}]:{}", m_address, m_port)});
  if (fd >= 0) {
    ::close(fd);
  }
}

Target Sshd::target(const std::string& name, const std::string& dest) const {
  Target target;
  target.name = name;
  target.backend = Backend::ssh;
  target.host = m_address;
  target.user = m_user;
  target.port = static_cast<std::uint16_t>(m_port);
  target.key = plain_key().string();
  target.dest = dest;
  return target;
}

std::filesystem::path Sshd::forced_command_key(const std::string& command) {
  const std::filesystem::path key = m_dir / fmt::format("forced_{}", ++m_forced_keys);
  const auto exit = run_quiet(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "skarvel-test", "-f", key.string()});
  if (exit.code != 0) {
    return {};
  }
  // sshd reads the file on every login, so the key works at once.
  std::ofstream out(m_dir / "authorized_keys", std::ios::app);
  out << "command=\"" << command << "\",restrict " << read_file(key.string() + ".pub");
  out.close();
  return out ? key : std::filesystem::path{};
}

namespace {

// Holds an exclusive lock shared by all test processes on the machine while it lives:
// useradd, chpasswd and userdel each lock /etc/passwd and /etc/shadow and give up at once when
// another one holds them, so parallel test binaries take turns here instead.
class AccountsLock {
public:
  AccountsLock() {
    const std::string path =
        (std::filesystem::temp_directory_path() / "skarvel-test-accounts.lock").string();
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd >= 0) {
      while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~AccountsLock() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  AccountsLock(const AccountsLock&) = delete;
  AccountsLock& operator=(const AccountsLock&) = delete;

private:
  int m_fd = -1;
};

constexpr std::string_view account_prefix = "skt";
constexpr std::string_view account_comment = "skarvel-test pid ";

std::string random_text(std::size_t length, std::string_view alphabet) {
  static std::mt19937_64 engine{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += alphabet[pick(engine)];
  }
  return text;
}

// A test binary that crashed (or was killed) never ran its destructors; its accounts are
// recognised by the comment naming the creating pid and removed once that pid is gone.
// Called with the accounts lock held.
void remove_orphaned_accounts() {
  std::ifstream in("/etc/passwd");
  std::vector<std::string> orphans;
  for (std::string line; std::getline(in, line);) {
    const auto name_end = line.find(':');
    std::size_t field_start = 0;
    std::string gecos;
    for (int field = 0; field < 5 && field_start != std::string::npos; ++field) {
      const auto next = line.find(':', field_start);
      if (field == 4) {
        gecos = line.substr(field_start, next - field_start);
      }
      field_start = next == std::string::npos ? next : next + 1;
    }
    if (name_end == std::string::npos || !line.starts_with(account_prefix) ||
        !gecos.starts_with(account_comment)) {
      continue;
    }
    const int pid = std::atoi(gecos.c_str() + account_comment.size());
    if (pid > 0 && !alive(pid)) {
      orphans.push_back(line.substr(0, name_end));
    }
  }
  for (const auto& name : orphans) {
    (void)run_quiet({"userdel", "-r", "-f", name});
  }
}

} // namespace

ThrowawayUser::ThrowawayUser() {
  if (::geteuid() != 0) {
    m_error = "making a throwaway account needs root";
    return;
  }
  // The account's logins must reach the home inside this directory.
  std::error_code ec;
  std::filesystem::permissions(m_dir.path(),
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               ec);
  m_name =
      fmt::format("{}{}", account_prefix, random_text(9, "abcdefghijklmnopqrstuvwxyz0123456789"));
  m_password = random_text(24, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
  const AccountsLock lock;
  remove_orphaned_accounts();
  const auto added = run_quiet({"useradd", "-m", "-d", home().string(), "-s", "/bin/sh", "-c",
                                fmt::format("{}{}", account_comment, ::getpid()), m_name});
  if (added.code != 0) {
    m_error = fmt::format("useradd exited {}: {}", added.code, added.err);
    return;
  }
  m_created = true;
  // The password goes in on stdin, never as an argument a process listing would show.
  const auto set = process::run(
      {.argv = {"chpasswd"}, .in = process::In::data, .input = m_name + ":" + m_password + "\n"});
  if (!set || set->code != 0) {
    m_error = fmt::format("chpasswd failed: {}", set ? set->err : set.error().message());
  }
}

ThrowawayUser::~ThrowawayUser() {
  if (m_created) {
    const AccountsLock lock;
    // -f: a session the server has not quite wound down must not keep the account around.
    (void)run_quiet({"userdel", "-r", "-f", m_name});
  }
}

Target ThrowawayUser::target(const Sshd& sshd, const std::string& name, const std::string& password,
                             const std::string& dest) const {
  Target target = sshd.target(name, dest);
  target.user = m_name;
  target.key.reset();
  target.password = password;
  return target;
}

Sshd& shared_sshd() {
  static Sshd sshd;
  return sshd;
}

} // namespace skarvel::test
