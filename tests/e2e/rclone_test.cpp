// The rclone backend against the real tool: local paths, a WebDAV server (`rclone serve
// webdav`), an FTP server (pyftpdlib) and the crypt remote over it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/rclone.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using rclone::DryRun;

// Sleeps until the clock shows a new second, so the next run gets a new snapshot name.
void next_second() {
  const std::string now = snapshot::timestamp();
  while (snapshot::timestamp() == now) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct Outcome {
  Result<std::string> name;
  std::string out;
};

Outcome backup(const Target& target, DryRun dry_run = DryRun::no) {
  testing::internal::CaptureStdout();
  auto name = rclone::run_target(target, dry_run);
  return {std::move(name), testing::internal::GetCapturedStdout()};
}

std::set<std::string> names_under(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class RcloneReal : public ::testing::Test {
protected:
  void SetUp() override {
    test::write_file(m_home / "Documents/a.txt", "aaaa");
    test::write_file(m_home / "Documents/sub/b.txt", "unchanged");
    test::write_file(m_home / "notes.txt", "note");
    fs::create_directories(m_dest);
  }

  Target local_target() const {
    Target target;
    target.name = "cloud";
    target.backend = Backend::rclone;
    target.dest = m_dest.string() + "/";
    target.port = 0;
    target.sources = {"~/Documents", "~/notes.txt"};
    return target;
  }

  test::TempDir m_dir;
  fs::path m_home = m_dir.path() / "home";
  fs::path m_dest = m_dir.path() / "dest";
  test::EnvVarOverride m_home_env{"HOME", (m_dir.path() / "home").string()};
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
};

TEST_F(RcloneReal, LocalPathSnapshotsCleanupCheckAndPurge) {
  const Target target = local_target();
  const fs::path root = m_dest / "cloud";
  // Left behind by an interrupted run: a marker with part of its folder.
  test::write_file(root / "2020-01-01T00-00-00/Documents/a.txt", "partial");
  test::write_file(root / "2020-01-01T00-00-00.incomplete", "");

  const auto first = backup(target);
  ASSERT_TRUE(first.name) << first.name.error().message();
  const std::string h = m_home.string();
  const std::string snap = root.string() + "/" + *first.name;
  EXPECT_EQ(first.out, "$ rclone touch " + snap + ".incomplete\n" + "$ rclone copy -v -- " + h +
                           "/Documents " + snap + "/Documents\n" + "$ rclone copyto -v -- " + h +
                           "/notes.txt " + snap + "/notes.txt\n" + "$ rclone deletefile " + snap +
                           ".incomplete\n" + "  removed 1 interrupted snapshot(s)\n" + "snapshot " +
                           *first.name + " complete\n");
  EXPECT_EQ(test::read_file(root / *first.name / "Documents/a.txt"), "aaaa");
  EXPECT_EQ(test::read_file(root / *first.name / "Documents/sub/b.txt"), "unchanged");
  EXPECT_EQ(test::read_file(root / *first.name / "notes.txt"), "note");
  EXPECT_FALSE(fs::exists(root / (*first.name + ".incomplete")));
  EXPECT_FALSE(fs::exists(root / "2020-01-01T00-00-00"));
  EXPECT_FALSE(fs::exists(root / "2020-01-01T00-00-00.incomplete"));

  next_second();
  test::write_file(m_home / "Documents/a.txt", "bbbb");
  const auto second = backup(target);
  ASSERT_TRUE(second.name) << second.name.error().message();
  // A local path copies nothing on the server: no --copy-dest.
  EXPECT_EQ(second.out.find("--copy-dest"), std::string::npos);
  EXPECT_EQ(test::read_file(root / *second.name / "Documents/a.txt"), "bbbb");

  const auto listed = rclone::list_snapshots(target);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{*first.name, *second.name}));

  // The first snapshot differs from the sources in one file; the second matches.
  const struct {
    std::string name;
    std::uint64_t differences;
  } checks[] = {{*first.name, 1}, {*second.name, 0}};
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    const auto count = rclone::check_folder(target, m_home / "Documents",
                                            rclone::snapshot_path(target, c.name) + "/Documents",
                                            rclone::CheckMode::hash, {});
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, c.differences);
  }

  ASSERT_TRUE(rclone::purge(target, *first.name));
  EXPECT_FALSE(fs::exists(root / *first.name));
  const auto after = rclone::list_snapshots(target);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (std::vector<std::string>{*second.name}));
}

TEST_F(RcloneReal, MissingRootListsNothingAndDryRunWritesNothing) {
  const Target target = local_target();
  const auto listed = rclone::list_snapshots(target);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  const auto dry = backup(target, DryRun::yes);
  ASSERT_TRUE(dry.name) << dry.name.error().message();
  EXPECT_TRUE(dry.out.ends_with("(dry run: no snapshot created)\n"));
  EXPECT_FALSE(fs::exists(m_dest / "cloud" / *dry.name));
  EXPECT_FALSE(fs::exists(m_dest / "cloud" / (*dry.name + ".incomplete")));
}

TEST_F(RcloneReal, ExistingSnapshotNameFailsAndTouchesNothing) {
  const fs::path root = m_dest / "cloud";
  const struct {
    const char* label;
    bool interrupted;
  } cases[] = {{"complete snapshot", false}, {"interrupted snapshot", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root);
    // Every name the run can pick in the next seconds is already there.
    std::vector<std::string> taken;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t <= now + 10; ++t) {
      taken.push_back(snapshot::timestamp_at(t));
      test::write_file(root / taken.back() / "Documents/a.txt", "old");
      if (c.interrupted) {
        test::write_file(root / (taken.back() + ".incomplete"), "");
      }
    }
    const auto names_before = names_under(root);

    const auto run = backup(local_target());
    ASSERT_FALSE(run.name);
    const std::string name = run.name.error().message().substr(9, 19);
    EXPECT_EQ(run.name.error().message(),
              "snapshot " + name +
                  " already exists on the target — the clock went back or two runs started "
                  "within one second; nothing was written");
    EXPECT_NE(std::find(taken.begin(), taken.end(), name), taken.end());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(names_under(root), names_before);
    EXPECT_EQ(test::read_file(root / name / "Documents/a.txt"), "old");
  }
}

TEST_F(RcloneReal, WithoutRcloneTheRunFails) {
  Target encrypted = local_target();
  encrypted.crypt_password = "pass";
  const struct {
    const char* label;
    Target target;
    std::string message;
  } cases[] = {
      {"plain", local_target(), "could not start rclone: No such file or directory"},
      {"encrypted", encrypted,
       "could not obscure the encryption passphrase — is rclone installed and working?"},
  };
  const test::EnvVarOverride path("PATH", (m_dir.path() / "no-tools").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto run = backup(c.target);
    ASSERT_FALSE(run.name);
    EXPECT_EQ(run.name.error().message(), c.message);
  }
  EXPECT_FALSE(rclone::installed());
}

// A plain WebDAV server copies on the server but keeps no modification times. A same-size
// change must still reach the new snapshot.
TEST_F(RcloneReal, WebDavSameSizeChangeReachesTheNewSnapshot) {
  const struct {
    const char* label;
    const char* vendor;
    bool copy_dest;
  } cases[] = {
      {"plain webdav: full upload", nullptr, false},
      {"webdav with modification times: server-side copy", "owncloud", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path served = m_dir.path() / (std::string("dav-") + (c.vendor ? c.vendor : "plain"));
    fs::create_directories(served);
    test::write_file(m_home / "Documents/a.txt", "aaaa");
    const test::WebDavServer server(served, m_dir.path());
    SKARVEL_REQUIRE_SERVICE(server.ready(), "rclone serve webdav: " + server.log());
    const auto env = server.remote_env();
    const test::EnvVarOverride type(env[0].first, env[0].second);
    const test::EnvVarOverride url(env[1].first, env[1].second);
    const test::EnvVarOverride vendor("RCLONE_CONFIG_DAV_VENDOR", c.vendor ? c.vendor : "other");

    Target target = local_target();
    target.host = "dav";
    target.dest = "backups";
    EXPECT_EQ(rclone::copy_dest_safe(target), c.copy_dest);

    const auto first = backup(target);
    ASSERT_TRUE(first.name) << first.name.error().message();
    next_second();
    test::write_file(m_home / "Documents/a.txt", "bbbb");
    const auto second = backup(target);
    ASSERT_TRUE(second.name) << second.name.error().message();

    const std::string copy_dest = "--copy-dest dav:backups/cloud/" + *first.name + "/Documents -- ";
    EXPECT_EQ(second.out.find(copy_dest) != std::string::npos, c.copy_dest) << second.out;
    const fs::path snap = served / "backups/cloud" / *second.name;
    EXPECT_EQ(test::read_file(snap / "Documents/a.txt"), "bbbb");
    EXPECT_EQ(test::read_file(snap / "Documents/sub/b.txt"), "unchanged");
    EXPECT_EQ(test::read_file(snap / "notes.txt"), "note");
    EXPECT_EQ(test::read_file(served / "backups/cloud" / *first.name / "Documents/a.txt"), "aaaa");
    EXPECT_FALSE(fs::exists(served / "backups/cloud" / (*second.name + ".incomplete")));
  }
}

// FTP through rclone's on-the-fly remote, with and without encryption at rest.
TEST_F(RcloneReal, FtpPlainAndEncrypted) {
  const test::EnvVarOverride ftp_pw("SKARVEL_TEST_FTP_PW", "ftp pass");
  const test::EnvVarOverride crypt_pw("SKARVEL_TEST_CRYPT_PW", "crypt passphrase");
  const struct {
    const char* label;
    bool encrypted;
  } cases[] = {{"plain", false}, {"encrypted", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path served = m_dir.path() / (std::string("ftp-") + c.label);
    fs::create_directories(served);
    const test::FtpServer server(served, "bob", "ftp pass", m_dir.path());
    SKARVEL_REQUIRE_SERVICE(server.ready(), "pyftpdlib: " + server.log());

    Target target = local_target();
    target.name = "offsite";
    target.backend = Backend::ftp;
    target.host = "127.0.0.1";
    target.port = static_cast<std::uint16_t>(server.port());
    target.user = "bob";
    target.password = "env:SKARVEL_TEST_FTP_PW";
    target.dest = "/backups/";
    if (c.encrypted) {
      target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
      target.crypt_salt = "pepper";
    }

    const auto run = backup(target);
    ASSERT_TRUE(run.name) << run.name.error().message();
    const std::string root = c.encrypted ? "kcrypt:offsite" : ":ftp:backups/offsite";
    EXPECT_NE(run.out.find("$ rclone touch " + root + "/" + *run.name + ".incomplete\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("ftp pass"), std::string::npos);
    EXPECT_EQ(run.out.find("crypt passphrase"), std::string::npos);

    const auto names = names_under(served);
    const std::vector<std::string> plain_names = {"offsite", *run.name, "Documents", "a.txt",
                                                  "sub",     "b.txt",   "notes.txt"};
    for (const auto& plain : plain_names) {
      EXPECT_EQ(names.contains(plain), !c.encrypted) << plain;
    }
    if (c.encrypted) {
      for (const auto& entry : fs::recursive_directory_iterator(served)) {
        if (entry.is_regular_file()) {
          EXPECT_EQ(test::read_file(entry.path()).find("unchanged"), std::string::npos);
        }
      }
    }

    // Restore through the same remote: the original bytes come back.
    const auto env = rclone::env_for(target);
    ASSERT_TRUE(env) << env.error().message();
    const std::string snap = rclone::snapshot_path(target, *run.name);
    process::Command cat;
    cat.argv = {"rclone", "cat", snap + "/Documents/sub/b.txt"};
    cat.env = *env;
    const auto catted = process::run(cat);
    ASSERT_TRUE(catted);
    EXPECT_EQ(catted->code, 0) << catted->err;
    EXPECT_EQ(catted->out, "unchanged");
    const fs::path restored = m_dir.path() / (std::string("restored-") + c.label);
    process::Command copy;
    copy.argv = {"rclone", "copy", snap, restored.string()};
    copy.env = *env;
    const auto copied = process::run(copy);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->code, 0) << copied->err;
    EXPECT_EQ(test::read_file(restored / "Documents/a.txt"), "aaaa");
    EXPECT_EQ(test::read_file(restored / "notes.txt"), "note");

    const auto listed = rclone::list_snapshots(target);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<std::string>{*run.name}));
  }
}

} // namespace
} // namespace skarvel
