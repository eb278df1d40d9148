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
  Sshd();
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

  // An SSH target for this server that logs in with the plain key and backs up to `dest`.
  Target target(const std::string& name, const std::string& dest) const;

  // A new key without passphrase whose logins run `command` instead of what the client asked
  // for (the asked command is in $SSH_ORIGINAL_COMMAND), for servers that misbehave on cue.
  // Empty when the key could not be made.
  std::filesystem::path forced_command_key(const std::string& command);

private:
  bool start_once();
  void forget_host_key() const;

  TempDir m_dir;
  std::string m_address;
  int m_port = 0;
  int m_pid = 0;
  std::string m_user;
  std::string m_error;
  int m_forced_keys = 0;
};

// One server for the whole test binary, started on first use and stopped at exit.
Sshd& shared_sshd();

} // namespace skarvel::test
