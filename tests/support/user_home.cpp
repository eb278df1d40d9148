/*
 * Fills a throwaway account's home with sample files and runs the built binary there as that
 * account, through runuser. The test process writes the files, so a test hands them over with own,
 * sets the configuration with write_config, takes rights away with lock where it needs to, and
 * then calls skarvel, which passes that configuration's path.
 */
#include "tests/support/user_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace skarvel::test {

namespace fs = std::filesystem;

UserHome::UserHome() {
  if (!m_user.ok()) {
    return;
  }
  // If the lookup fails, the uid stays 0 and ok() returns false.
  if (const struct passwd* account = ::getpwnam(m_user.name().c_str())) {
    m_uid = account->pw_uid;
    m_gid = account->pw_gid;
  }
  write_file(docs() / "a.txt", "alpha");
  write_file(docs() / "secret.txt", "secret");
  write_file(docs() / "locked/inner.txt", "inner");
}

void UserHome::own(const fs::path& top) const {
  ASSERT_EQ(::lchown(top.c_str(), m_uid, m_gid), 0) << top;
  // symlink_status does not follow links, so a link to a folder changes owner itself and its
  // target is left alone.
  if (!fs::is_directory(fs::symlink_status(top))) {
    return;
  }
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), m_uid, m_gid), 0) << entry.path();
  }
}

void UserHome::write_config(const std::string& text) const {
  write_file(config(), text);
  fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write);
  own(config());
}

void UserHome::lock(bool locked) const {
  // Unlocking sets fixed modes, 0600 for the file and 0700 for the folder, whatever they had
  // before.
  fs::permissions(docs() / "secret.txt",
                  locked ? fs::perms::none : fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(docs() / "locked", locked ? fs::perms::none : fs::perms::owner_all);
}

process::Exit UserHome::skarvel(const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& env) const {
  std::vector<std::string> argv = {"runuser",
                                   "-u",
                                   name(),
                                   "--",
                                   "env",
                                   "-C",
                                   home().string(),
                                   "HOME=" + home().string(),
                                   "SKARVEL_CONFIG=",
                                   "XDG_CONFIG_HOME=",
                                   "XDG_STATE_HOME=" + (home() / ".state").string(),
                                   "XDG_RUNTIME_DIR=" + (home() / ".run").string()};
  // These follow the defaults, and env applies assignments in order, so a pair named HOME replaces
  // the value above.
  for (const auto& [key, value] : env) {
    argv.push_back(key + "=" + value);
  }
  argv.push_back(skarvel_binary());
  argv.push_back("-c");
  argv.push_back(config().string());
  argv.insert(argv.end(), args.begin(), args.end());
  auto exit = process::run({.argv = argv});
  EXPECT_TRUE(exit) << exit.error().message();
  // A failed launch is recorded as a test failure, and the caller goes on with a default Exit.
  return exit ? *exit : process::Exit{};
}

} // namespace skarvel::test
