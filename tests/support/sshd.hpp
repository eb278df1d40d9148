#pragma once

#include <filesystem>
#include <string>

#include "engine/config.hpp"
#include "tests/support/support.hpp"

namespace skarvel::test {

// A private sshd on a fresh loopback address (127.x.y.z) and a free port, with its own host
// key and two user keys: a plain one and one with the passphrase "pp" (it reaches ssh through
// askpass like a login password). The entry for the address is removed from the known_hosts
// of the account's home before start and after stop, so repeated and parallel runs never meet
// a stale host key. Stopped by its pid when dropped. Check `ok()` before use.
class Sshd {
public:
  // How clients may log in: with the fixture's keys only, or with account passwords only
  // (PAM, password and keyboard-interactive on; public keys off, so a passing login proves the
  // password reached ssh).
  enum class Login { keys, passwords };

  Sshd();
  explicit Sshd(Login login);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // True when the server is listening; otherwise `error()` says why it could not start.
  bool ok() const { return m_pid > 0; }
  const std::string& error() const { return m_error; }

  const std::string& address() const { return m_address; }
  int port() const { return m_port; }
  // The account that logs in (the current user).
  const std::string& user() const { return m_user; }
  std::filesystem::path plain_key() const { return m_dir / "userkey"; }
  std::filesystem::path passphrase_key() const { return m_dir / "userkey_pp"; }
  static constexpr const char* passphrase = "pp";

  // The logins the server accepted so far ("Accepted …" lines of its log), by key or password.
  std::size_t accepted_logins() const;

  // An SSH target for this server that logs in with the plain key and backs up to `dest`.
  Target target(const std::string& name, const std::string& dest) const;

  // A new key without passphrase whose logins run `command` instead of what the client asked
  // for (the asked command is in $SSH_ORIGINAL_COMMAND), for servers that misbehave on cue.
  // Empty when the key could not be made.
  std::filesystem::path forced_command_key(const std::string& command);

private:
  bool start_once();
  void forget_host_key() const;

  Login m_login = Login::keys;
  TempDir m_dir;
  std::string m_address;
  int m_port = 0;
  int m_pid = 0;
  std::string m_user;
  std::string m_error;
  int m_forced_keys = 0;
};

// A local account made for one test, with a random name, a random password and a home under a
// temp dir of its own; deleted with its home (userdel -r) when dropped. Needs root. Creation
// and removal hold a lock shared by all test processes, and accounts left by a test process
// that died are removed first. Check `ok()` before use.
class ThrowawayUser {
public:
  ThrowawayUser();
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  // True when the account exists with its password set; otherwise `error()` says why not.
  bool ok() const { return m_created && m_error.empty(); }
  const std::string& error() const { return m_error; }

  const std::string& name() const { return m_name; }
  const std::string& password() const { return m_password; }
  // The account's own home directory (owned by it, so writable for its logins).
  std::filesystem::path home() const { return m_dir / "home"; }

  // An SSH target for `sshd` that logs in as this account with `password` (a plain value or
  // any other form the config accepts) and no key, backing up to `dest`.
  Target target(const Sshd& sshd, const std::string& name, const std::string& password,
                const std::string& dest) const;

private:
  TempDir m_dir;
  std::string m_name;
  std::string m_password;
  bool m_created = false;
  std::string m_error;
};

// One server for the whole test binary, started on first use and stopped at exit.
Sshd& shared_sshd();

} // namespace skarvel::test
