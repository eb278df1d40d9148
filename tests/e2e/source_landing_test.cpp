// A source written with a trailing '/' beside other sources, end to end on each backend. rclone
// (a local path, and a real FTP server through pyftpdlib) copies it into a folder of its name
// like any other source, so such a target runs, and its snapshot holds and restores every
// source in its own folder. rsync (SSH, a local disk) would copy its contents into the
// snapshot's top among the other sources, so those targets are refused before anything runs.
// rclone's made-up folder for a source with no last component of its own is a folder like the
// others: two sources may not share it.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::snapshot_of;
using test::tree_of;
using Tree = std::map<std::string, std::string>;

const std::string refusal = "error: target 'box': source '~/album/' ends with '/', so its "
                            "contents would be mixed with the other sources at the top of the "
                            "snapshot — remove the trailing '/'\n";

class SourceLanding : public ::testing::Test {
protected:
  void SetUp() override {
    // "notes.txt" in both: spilled into the snapshot's top, the album's would take the place
    // of the other source.
    test::write_file(m_home / "album/beach.jpg", "sand");
    test::write_file(m_home / "album/2026/snow.jpg", "ice");
    test::write_file(m_home / "album/notes.txt", "album notes");
    test::write_file(m_home / "notes.txt", "my notes");
  }

  Target box(Backend backend) const {
    Target t;
    t.name = "box";
    t.backend = backend;
    t.sources = {"~/album/", "~/notes.txt"};
    return t;
  }

  test::RunEnv m_env;
  fs::path m_home = m_env.home();
  const Tree m_expected = {{"album/beach.jpg", "sand"},
                           {"album/2026/snow.jpg", "ice"},
                           {"album/notes.txt", "album notes"},
                           {"notes.txt", "my notes"}};
};

TEST_F(SourceLanding, RcloneAndFtpKeepTheFolderAndRestoreIt) {
  const fs::path served = m_env.dir() / "ftp";
  fs::create_directories(served);
  const test::FtpServer server(served, "bob", "ftp pw", m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "pyftpdlib: " + server.log());

  Target path = box(Backend::rclone);
  path.dest = (m_env.dir() / "dest").string();
  fs::create_directories(path.dest);
  Target ftp = server.target("box", "ftp pw");
  ftp.sources = path.sources;
  struct Case {
    const char* name;
    Target target;
    fs::path root; // where the target's snapshots are on this machine
  };
  const Case cases[] = {
      {"rclone local path", path, fs::path(path.dest) / "box"},
      {"ftp", ftp, served / "backups" / "box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_env.save({c.target});
    const auto run = m_env.skarvel({"run"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const std::string snap = snapshot_of(run.out);
    ASSERT_FALSE(snap.empty()) << run.out;
    EXPECT_EQ(tree_of(c.root / snap), m_expected);

    const fs::path to = m_env.dir() / fmt::format("restored {}", c.name);
    const auto restore = m_env.skarvel({"restore", "-t", "box", "--to", to.string()});
    ASSERT_EQ(restore.code, 0) << restore.out << restore.err;
    EXPECT_EQ(tree_of(to), m_expected);

    const auto check = m_env.skarvel({"check", "-t", "box"});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
  }
}

TEST_F(SourceLanding, RsyncBackendsStillRefuseItBeforeAnythingRuns) {
  const fs::path dest = m_env.dir() / "dest";
  fs::create_directories(dest / "box");
  Target ssh = box(Backend::ssh);
  ssh.host = "127.0.0.1";
  ssh.user = "backup";
  ssh.dest = dest.string();
  Target local = box(Backend::local);
  local.dest = dest.string();
  for (const Target& t : {ssh, local}) {
    SCOPED_TRACE(to_string(t.backend));
    m_env.save({t});
    for (const auto& command : {"run", "verify"}) {
      const auto exit = m_env.skarvel({command});
      EXPECT_EQ(exit.code, 1) << exit.out << exit.err;
      EXPECT_EQ(exit.out, "");
      EXPECT_EQ(exit.err, refusal);
    }
  }
  EXPECT_TRUE(test::entries_of(dest / "box").empty());
}

// "y/sub/.." has no folder of its own; rclone copies it into "data", where the source
// "~/x/data" goes too, and one of the two files "f" would be missing from a snapshot reported
// complete.
TEST_F(SourceLanding, RcloneRefusesTwoSourcesInTheSameFolder) {
  test::write_file(m_home / "x/data/f", "from data");
  test::write_file(m_home / "y/f", "from y");
  Target t = box(Backend::rclone);
  t.dest = (m_env.dir() / "dest").string();
  fs::create_directories(t.dest);
  t.sources = {"~/x/data", "~/y/sub/.."};
  m_env.save({t});
  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "error: target 'box': two sources share the base name 'data' — they would "
                     "overwrite each other in the snapshot. Rename one, or split them into "
                     "separate targets.\n");
  EXPECT_TRUE(test::entries_of(t.dest).empty());
}

// The ad-hoc target passes the same rule, in the same words.
TEST_F(SourceLanding, AdHocRunsFollowTheBackend) {
  const fs::path dest = m_env.dir() / "adhoc-dest";
  fs::create_directories(dest / "box");
  const std::vector<std::string> sources = {"--name",   "box",      "--source",
                                            "~/album/", "--source", "~/notes.txt"};
  struct Case {
    const char* backend;
    int code;
  };
  const Case cases[] = {{"rclone", 0}, {"local", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    std::vector<std::string> args = {"run", "--backend", c.backend, "--dest", dest.string()};
    args.insert(args.end(), sources.begin(), sources.end());
    const auto run = m_env.skarvel(args);
    ASSERT_EQ(run.code, c.code) << run.out << run.err;
    if (c.code == 0) {
      EXPECT_EQ(tree_of(dest / "box" / snapshot_of(run.out)), m_expected);
    } else {
      EXPECT_EQ(run.err, refusal);
    }
  }
}

} // namespace
} // namespace skarvel
