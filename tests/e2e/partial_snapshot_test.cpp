// A source that its owner cannot read, backed up by that (normal) user: root reads every file,
// so the program runs as a throwaway account. With on_unreadable = "keep" the snapshot of the
// rest is kept and the run ends with exit status 3; by default the run fails; either way the
// next run after the permission is fixed succeeds.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/support.hpp"
#include "tests/support/user_home.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

class PartialSnapshot : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_user.ok(), m_user.error());
    fs::create_directories(home() / "backup/laptop");
    m_user.own(home());
  }

  fs::path home() const { return m_user.home(); }
  fs::path docs() const { return m_user.docs(); }
  fs::path snapshots() const { return home() / "backup/laptop"; }

  void save(const std::string& on_unreadable) const {
    m_user.write_config(fmt::format(R"([[target]]
name = "laptop"
backend = "local"
dest = "{}"
sources = ["~/Documents"]
{}
)",
                                    (home() / "backup").string(), on_unreadable));
  }

  void lock(bool locked) const { m_user.lock(locked); }

  process::Exit skarvel(const std::vector<std::string>& args) const { return m_user.skarvel(args); }

  std::vector<std::string> listed() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(snapshots())) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() && !entry.is_symlink() && !name.starts_with(".")) {
        names.push_back(name);
      }
    }
    return names;
  }

  test::UserHome m_user;
};

TEST_F(PartialSnapshot, KeepMakesAPartialSnapshotAndTheNextRunAfterTheFixIsWhole) {
  save("on_unreadable = \"keep\"");
  lock(true);
  const std::string secret = (docs() / "secret.txt").string();
  const std::string folder = (docs() / "locked").string();
  // `verify` tells beforehand, as a warning.
  const std::string unread = fmt::format("  ⚠ 2 file(s) in {} cannot be read by {}: {}, {}",
                                         docs().string(), m_user.name(), folder, secret);
  const auto verify = skarvel({"verify"});
  EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("\n" + unread + "\n"), std::string::npos) << verify.out;
  const auto quiet_verify = skarvel({"-q", "verify"});
  EXPECT_EQ(quiet_verify.err,
            fmt::format("  target 'laptop': warning: {}\n", unread.substr(unread.find("2 file"))));
  // Twice: the second goes on from a snapshot that holds the copies of what could not be read.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto run = skarvel({"run"});
    EXPECT_EQ(run.code, 3) << run.out << run.err;
    const std::string name = test::snapshot_of(run.out);
    EXPECT_NE(run.out.find(fmt::format(
                  "snapshot {} complete, latest updated — 2 file(s) could not be read\n", name)),
              std::string::npos)
        << run.out;
    // rsync's own lines come first; ours closes the target.
    EXPECT_TRUE(
        run.err.ends_with(fmt::format("  warning: not in the snapshot: {}, {}\n", folder, secret)))
        << run.err;
    EXPECT_EQ(test::read_file(snapshots() / name / "Documents/a.txt"), "alpha");
    EXPECT_EQ(fs::read_symlink(snapshots() / "latest"), name);

    const auto log = skarvel({"log", "-n", "1"});
    EXPECT_NE(log.out.find(
                  fmt::format("backup  yes  partial: 2 file(s) could not be read: {}\n", folder)),
              std::string::npos)
        << log.out;
    test::next_second();
  }
  EXPECT_EQ(listed().size(), 2U);

  // Quiet, the lines that matter still say which target.
  const auto quiet = skarvel({"-q", "run"});
  EXPECT_EQ(quiet.code, 3) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_TRUE(quiet.err.ends_with(
      fmt::format("  target 'laptop': warning: not in the snapshot: {}, {}\n", folder, secret)))
      << quiet.err;
  test::next_second();

  lock(false);
  const auto fixed = skarvel({"run"});
  EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
  const std::string name = test::snapshot_of(fixed.out);
  EXPECT_EQ(test::read_file(snapshots() / name / "Documents/secret.txt"), "secret");
  EXPECT_EQ(test::read_file(snapshots() / name / "Documents/locked/inner.txt"), "inner");
}

TEST_F(PartialSnapshot, ByDefaultTheRunFailsAndTheNextRunAfterTheFixSucceeds) {
  for (const std::string& setting : {std::string(), std::string("on_unreadable = \"fail\"")}) {
    SCOPED_TRACE(setting);
    save(setting);
    lock(true);
    // Twice: the second goes on from the work the first left.
    for (int round = 0; round < 2; ++round) {
      const auto run = skarvel({"run"});
      EXPECT_EQ(run.code, 1) << run.out << run.err;
      EXPECT_NE(run.err.find("rsync partial transfer (exit 23)"), std::string::npos) << run.err;
      EXPECT_TRUE(run.err.ends_with("error: 1 target(s) failed\n")) << run.err;
      test::next_second();
    }
    EXPECT_TRUE(listed().empty());

    lock(false);
    const auto fixed = skarvel({"run"});
    EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
    const std::string name = test::snapshot_of(fixed.out);
    EXPECT_EQ(test::read_file(snapshots() / name / "Documents/locked/inner.txt"), "inner");
    fs::remove_all(snapshots());
    fs::create_directories(snapshots());
    m_user.own(snapshots());
    test::next_second();
  }
}

} // namespace
} // namespace skarvel
