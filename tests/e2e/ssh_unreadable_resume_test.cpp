// A normal user backing up over SSH to a normal account on the server, with a source folder
// and a file it cannot read: the failed (or partial) run leaves on the server a copy of the
// folder that its owner cannot open, and the next run, once the permissions are fixed, must
// still go on from that work and succeed. A real sshd on loopback, real rsync, and one
// throwaway account for both sides (root reads and writes everything).
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"
#include "tests/support/user_home.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class SshUnreadableResume : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_sshd.ok(), m_sshd.error());
    SKARVEL_REQUIRE_SERVICE(m_user.ok(), m_user.error());
    // sshd reads the keys a login may use with the rights of the account that logs in.
    const fs::path server = m_sshd.plain_key().parent_path();
    fs::permissions(server, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(server / "authorized_keys", fs::perms::others_read, fs::perm_options::add);
    fs::create_directories(home() / ".ssh");
    fs::copy_file(m_sshd.plain_key(), key());
    fs::permissions(key(), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(home() / "backup");
    m_user.own(home());
  }

  fs::path home() const { return m_user.home(); }
  fs::path key() const { return home() / ".ssh/key"; }
  fs::path root() const { return home() / "backup/laptop"; }

  void save(const std::string& on_unreadable) const {
    Target t = m_sshd.target("laptop", (home() / "backup").string());
    t.user = m_user.name();
    t.key = key().string();
    t.sources = {m_user.docs().string()};
    t.on_unreadable = on_unreadable;
    Config config;
    config.targets = {t};
    auto saved = config.save(m_user.config());
    ASSERT_TRUE(saved) << saved.error().message();
    m_user.own(m_user.config());
  }

  void lock(bool locked) const { m_user.lock(locked); }
  process::Exit skarvel(const Lines& args) const { return m_user.skarvel(args); }

  // The work folders of interrupted runs on the server.
  Lines work() const {
    Lines names;
    for (const auto& entry : fs::directory_iterator(root())) {
      if (entry.path().filename().string().starts_with(".incomplete-")) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  test::Sshd m_sshd;
  test::UserHome m_user;
};

TEST_F(SshUnreadableResume, TheRunAfterAFailedOneGoesOnFromItsWork) {
  save("fail");
  lock(true);
  // Twice: the second goes on from the work of the first, which holds the folder unopened.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto run = skarvel({"run"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("rsync partial transfer (exit 23)"), std::string::npos) << run.err;
    // The work of each run is kept until one finishes.
    EXPECT_EQ(work().size(), static_cast<std::size_t>(round + 1));
    test::next_second();
  }
  lock(false);
  const auto fixed = skarvel({"run"});
  EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
  EXPECT_NE(fixed.out.find("resuming from"), std::string::npos) << fixed.out;
  const std::string name = test::snapshot_of(fixed.out);
  EXPECT_EQ(test::read_file(root() / name / "Documents/secret.txt"), "secret");
  EXPECT_EQ(test::read_file(root() / name / "Documents/locked/inner.txt"), "inner");
  EXPECT_TRUE(work().empty());
}

TEST_F(SshUnreadableResume, PartialSnapshotsAndTheWholeOneAfterThem) {
  save("keep");
  lock(true);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto run = skarvel({"run"});
    EXPECT_EQ(run.code, 3) << run.out << run.err;
    const std::string name = test::snapshot_of(run.out);
    EXPECT_EQ(test::read_file(root() / name / "Documents/a.txt"), "alpha");
    test::next_second();
  }
  lock(false);
  const auto fixed = skarvel({"run"});
  EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
  const std::string name = test::snapshot_of(fixed.out);
  EXPECT_EQ(test::read_file(root() / name / "Documents/locked/inner.txt"), "inner");
}

} // namespace
} // namespace skarvel
