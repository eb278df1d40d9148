#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/process.hpp"
#include "tests/support/sshd.hpp"

namespace skarvel::test {

// A throwaway account with sources in its home, for the cases where files that their owner
// cannot read matter (root reads everything): ~/Documents holds a.txt ("alpha"), secret.txt
// ("secret") and locked/inner.txt ("inner"). Nothing is the account's until `own` gives it;
// check `ok()` before use.
class UserHome {
public:
  UserHome();

  bool ok() const { return m_user.ok() && m_uid != 0; }
  const std::string& error() const { return m_user.error(); }
  const std::string& name() const { return m_user.name(); }

  std::filesystem::path home() const { return m_user.home(); }
  std::filesystem::path docs() const { return home() / "Documents"; }
  std::filesystem::path config() const { return home() / "skarvel.toml"; }

  // Gives `top` (and everything below a folder) to the account.
  void own(const std::filesystem::path& top) const;

  // Writes `text` as the account's configuration file (0600, its own).
  void write_config(const std::string& text) const;

  // secret.txt and the folder locked/ lose (or get back) their owner's rights.
  void lock(bool locked) const;

  // The built skarvel with `args` run as the account in its home, with its configuration file,
  // state and runtime folders there and `env` added.
  process::Exit skarvel(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {}) const;

private:
  ThrowawayUser m_user;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
};

} // namespace skarvel::test
