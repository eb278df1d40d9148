// A link in the snapshot root named like a snapshot, on an SSH destination: it was never backed
// up there, so no command lists it, reads through it or counts it when pruning.
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/planting.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class SnapshotLinks : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(test::shared_sshd().ok(), test::shared_sshd().error());
    test::write_file(m_src / "a.txt", "alpha\n");
    // Five snapshots of earlier runs, and, newer than all of them, a link to a folder of the
    // server that holds files of its own.
    for (int day = 1; day <= 5; ++day) {
      const std::string name = fmt::format("2026-12-0{}T09-00-00", day);
      test::write_file(m_root / name / "src" / "a.txt", "alpha\n");
      m_real.insert(m_real.begin(), name);
    }
    test::write_file(m_elsewhere / "hostname", "the server's own file\n");
    fs::create_directory_symlink(m_elsewhere, m_root / m_link);
    fs::create_directory_symlink(m_real.front(), m_root / "latest");

    Target t = test::shared_sshd().target("nas", m_dest.string());
    t.sources = {m_src.string()};
    t.retention = Retention{.keep_last = 5};
    m_env.save({t});
  }

  void expect_link_untouched() const {
    EXPECT_TRUE(fs::is_symlink(m_root / m_link));
    EXPECT_EQ(test::read_file(m_elsewhere / "hostname"), "the server's own file\n");
  }

  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
  fs::path m_dest = m_env.dir() / "backups";
  fs::path m_root = m_dest / "nas";
  fs::path m_elsewhere = m_env.dir() / "etc";
  // A minute ago: the newest name, and not one dated in the future.
  std::string m_link = snapshot::timestamp_at(std::time(nullptr) - 60);
  Lines m_real; // newest first
};

TEST_F(SnapshotLinks, ReadingCommandsPassItOver) {
  const auto list = m_env.skarvel({"list", "--json"});
  ASSERT_EQ(list.code, 0) << list.out << list.err;
  EXPECT_EQ(list.out, fmt::format("[{{\"target\":\"nas\",\"snapshots\":[\"{}\"]}}]\n",
                                  fmt::join(m_real, "\",\"")));

  // Without a name, the newest real snapshot is read; by its name, the link is no snapshot.
  const auto ls = m_env.skarvel({"ls", "-t", "nas"});
  EXPECT_EQ(ls.code, 0) << ls.out << ls.err;
  EXPECT_EQ(ls.out.find("hostname"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("src"), std::string::npos) << ls.out;
  const auto named = m_env.skarvel({"ls", "-t", "nas", "-s", m_link});
  EXPECT_EQ(named.code, 1) << named.out << named.err;
  EXPECT_EQ(named.out.find("hostname"), std::string::npos) << named.out;

  const fs::path to = m_env.dir() / "restored";
  for (const Lines& chosen : {Lines{}, Lines{"-s", m_link}}) {
    SCOPED_TRACE(chosen.empty() ? "newest" : "by name");
    Lines args{"restore", "-t", "nas", "--to", to.string(), "--path", "hostname"};
    args.insert(args.end(), chosen.begin(), chosen.end());
    const auto restore = m_env.skarvel(args);
    EXPECT_EQ(restore.code, 1) << restore.out << restore.err;
    EXPECT_FALSE(fs::exists(to / "hostname"));
  }
  expect_link_untouched();
}

TEST_F(SnapshotLinks, PruningCountsOnlyRealSnapshots) {
  // Five real snapshots and keep_last = 5: nothing to delete.
  const auto prune = m_env.skarvel({"prune"});
  ASSERT_EQ(prune.code, 0) << prune.out << prune.err;
  EXPECT_EQ(test::lines_of(prune.out),
            (Lines{fmt::format("== nas ({}) ==", test::shared_sshd().target("nas", "").ssh_dest()),
                   "  prune: nothing to delete (5 kept)"}));
  for (const auto& name : m_real) {
    EXPECT_TRUE(fs::is_directory(m_root / name)) << name;
  }

  // A run makes a sixth: the prune after it, planned on the finalize's listing, drops only the
  // oldest real one.
  const auto run = m_env.skarvel({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string made = test::snapshot_of(run.out);
  EXPECT_NE(run.out.find("  prune: deleting 1 of 6 snapshot(s), keeping 5\n    - " + m_real.back() +
                         "\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(fs::is_directory(m_root / made / "src"));
  for (std::size_t i = 0; i + 1 < m_real.size(); ++i) {
    EXPECT_TRUE(fs::is_directory(m_root / m_real[i])) << m_real[i];
  }
  EXPECT_FALSE(fs::exists(m_root / m_real.back()));
  expect_link_untouched();
}

} // namespace
} // namespace skarvel
