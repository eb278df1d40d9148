#include "engine/probe.hpp"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "engine/store.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/support.hpp"

namespace skarvel::probe {
// For readable failures.
void PrintTo(const Finding& finding, std::ostream* os) {
  *os << static_cast<int>(finding.level) << " " << finding.text;
}
} // namespace skarvel::probe

namespace skarvel {
namespace {

namespace fs = std::filesystem;

using probe::Finding;
using probe::Level;

std::string fixture(const std::string& dir, const std::string& name) {
  return test::read_file(test::source_dir() / "tests/fixtures" / dir / name);
}

Target ssh_target(std::string dest) {
  Target target;
  target.name = "laptop";
  target.host = "nas";
  target.user = "me";
  target.dest = std::move(dest);
  return target;
}

TEST(ProbeFolder, NameIsNeitherASnapshotNorAWorkDirectory) {
  const std::string name = probe::folder_name();
  EXPECT_TRUE(name.starts_with(probe::folder_prefix)) << name;
  EXPECT_FALSE(snapshot::is_timestamp(name));
  EXPECT_FALSE(name.starts_with(snapshot::incomplete_prefix));
  EXPECT_NE(name, probe::folder_name());
}

TEST(ProbeRsync, VersionAndItsFinding) {
  const struct {
    const char* label;
    std::string output;
    std::optional<std::array<int, 3>> version;
    Finding finding;
  } cases[] = {
      {"captured",
       fixture("probe", "rsync_version_3.5.0.txt"),
       std::array{3, 5, 0},
       {Level::works, "rsync 3.5.0 at the destination"}},
      {"exactly the oldest with --mkpath",
       "rsync  version 3.2.3  protocol version 31\n",
       std::array{3, 2, 3},
       {Level::works, "rsync 3.2.3 at the destination"}},
      {"too old",
       "rsync  version 3.1.3  protocol version 31\nCopyright …\n",
       std::array{3, 1, 3},
       {Level::fails, "rsync 3.1.3 at the destination is older than 3.2.3 and cannot take "
                      "--mkpath: every backup will fail — install a newer rsync there"}},
      {"two numbers",
       "rsync  version 3.2  protocol version 31\n",
       std::array{3, 2, 0},
       {Level::fails, "rsync 3.2.0 at the destination is older than 3.2.3 and cannot take "
                      "--mkpath: every backup will fail — install a newer rsync there"}},
      {"not installed",
       "",
       std::nullopt,
       {Level::fails, "rsync does not run at the destination: every backup will fail — install "
                      "rsync there"}},
      {"something else",
       "openrsync: protocol version 29\n",
       std::nullopt,
       {Level::costs, "rsync at the destination did not tell its version (openrsync: protocol "
                      "version 29): backups need 3.2.3 or newer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(probe::parse_rsync_version(c.output), c.version);
    EXPECT_EQ(probe::rsync_finding(c.output), c.finding);
  }
}

TEST(ProbeMetadata, RsyncExitTellsWhatTheDestinationRefused) {
  const std::string advice =
      "every backup will end in rsync exit 23 — put the destination on a file system that keeps "
      "them (ext4, xfs or btrfs, mounted with acl and user_xattr)";
  const struct {
    const char* label;
    process::Exit exit;
    Finding finding;
  } cases[] = {
      {"kept", test::exited(0), {Level::works, "ACLs and extended attributes are kept"}},
      {"ramfs refuses both",
       test::exited(23, "", fixture("probe", "rsync_ramfs.err")),
       {Level::fails, "the destination keeps neither ACLs nor extended attributes: " + advice}},
      {"ACLs only",
       test::exited(23, "",
                    "rsync: [receiver] set_acl: xacl_set(.f.X, ACL_TYPE_ACCESS): Operation not "
                    "supported (95)\nrsync error: some files/attrs were not transferred (code "
                    "23)\n"),
       {Level::fails, "the destination does not keep ACLs: " + advice}},
      {"extended attributes only",
       test::exited(23, "",
                    "rsync: [receiver] rsync_xal_set: lsetxattr(\"f\",\"user.x\") failed: "
                    "Operation not supported (95)\n"),
       {Level::fails, "the destination does not keep extended attributes: " + advice}},
      {"another failure",
       test::exited(11, "",
                    "rsync: [Receiver] mkdir \"/srv/x\" failed: Permission denied (13)\nrsync "
                    "error: error in file IO (code 11) at main.c(791)\n"),
       {Level::fails, "rsync -aAX of a test file failed (exit 11): rsync: [Receiver] mkdir "
                      "\"/srv/x\" failed: Permission denied (13): every backup will fail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(probe::metadata_finding(c.exit), c.finding);
  }
}

TEST(ProbeMetadata, TestFileCarriesAnAclAndAnExtendedAttribute) {
  test::TempDir dir;
  const auto file = probe::make_metadata_file(dir.path());
  if (!file) {
    GTEST_SKIP() << "the temporary directory keeps no ACLs: " << file.error().message();
  }
  char value[8] = {};
  EXPECT_EQ(::getxattr(file->c_str(), "user.skarvel-probe", value, sizeof value), 1);
  EXPECT_GT(::getxattr(file->c_str(), "system.posix_acl_access", nullptr, 0), 0);
  // The named entry's mask shows in the group bits: 0640 from 0600.
  EXPECT_EQ(test::mode_of(*file), 0640U);
}

TEST(ProbeRemote, ScriptAnswerIsReadAndTheFolderMustBeOurs) {
  const std::string leaf = ".skarvel-probe-7-0000abcd";
  const Target target = ssh_target("/srv/backups/");
  const std::string full = "dir=/srv/backups//" + leaf +
                           "\nlink=same\nrsync=rsync  version 3.2.7  protocol version 31\n"
                           "free=2048\n";
  const auto read = probe::read_remote(full, target, leaf);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (probe::RemoteAnswer{"/srv/backups//" + leaf, probe::Link::same_file,
                                        "rsync  version 3.2.7  protocol version 31", 2048}));
  const auto folded = probe::read_remote(full + "case=folded\n", target, leaf);
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_TRUE(folded->folds_case);

  const struct {
    const char* label;
    std::string dir;
    bool ours;
  } cases[] = {
      {"a folder above dest (dest not there yet)", "/srv/" + leaf, true},
      {"the root", "//" + leaf, true},
      {"beside dest", "/srv/backups-old/" + leaf, false},
      {"another leaf", "/srv/backups/.skarvel-probe-8-0000abcd", false},
      {"inside our leaf", "/srv/backups/" + leaf + "/x", false},
      {"none", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = probe::read_remote("dir=" + c.dir + "\nlink=refused\n", target, leaf);
    EXPECT_EQ(answer.has_value(), c.ours);
    if (!c.ours) {
      EXPECT_EQ(answer.error().message(),
                "the destination did not say where it made the test folder");
    }
  }
  const auto relative = probe::read_remote("dir=./" + leaf + "\n", ssh_target("backups"), leaf);
  EXPECT_TRUE(relative);
}

// The remote script and its cleanup against this machine's own shell and file system: they are
// what runs on the far side of ssh.
TEST(ProbeRemote, ScriptAndCleanupOnARealShell) {
  test::TempDir dir;
  const fs::path dest = dir / "not-yet/backups";
  const Target target = ssh_target(dest.string());
  const std::string leaf = probe::folder_name();
  const auto exit =
      process::run(process::captured("sh", {"-c", probe::remote_script(target, leaf)}));
  ASSERT_TRUE(exit);
  ASSERT_EQ(exit->code, 0) << exit->err;
  const auto answer = probe::read_remote(exit->out, target, leaf);
  ASSERT_TRUE(answer) << exit->out;
  // dest is missing, so the test folder is made where the first backup will create it.
  EXPECT_EQ(answer->dir, dir.path().string() + "/" + leaf);
  EXPECT_EQ(answer->link, probe::Link::same_file);
  EXPECT_TRUE(answer->rsync.starts_with("rsync  version ")) << answer->rsync;
  EXPECT_TRUE(answer->free_kib.has_value());
  EXPECT_FALSE(answer->folds_case);
  EXPECT_EQ(test::mode_of(answer->dir) & 0777U, 0700U);

  const auto cleaned =
      process::run(process::captured("sh", {"-c", probe::remote_cleanup(target, leaf)}));
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->code, 0) << cleaned->err;
  EXPECT_FALSE(fs::exists(answer->dir));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The removal of stale test folders, on a real shell: only folders of our name whose pid is
// not running go, in `dest` (even before it exists) and in every folder above it.
TEST(ProbeRemote, StaleCleanupSparesRunningProbesAndOtherNames) {
  test::TempDir dir;
  const fs::path dest = dir / "it's backups";
  const fs::path above = dir.path();
  const struct {
    fs::path path;
    bool kept;
  } entries[] = {
      {dest / ".skarvel-probe-41-0000abcd", false}, {above / ".skarvel-probe-41-0000beef", false},
      {dest / ".skarvel-probe-42-0000abcd", true},  {above / ".skarvel-probe-4242-0000abcd", false},
      {dest / ".skarvel-probe-x-0000abcd", true},   {dest / ".skarvel-probe-0000abcd", true},
      {dest / "2024-01-01T00-00-00", true},
  };
  for (const auto& entry : entries) {
    test::write_file(entry.path / "f", "f");
  }
  // A link and a file of the name stay, and so does what the link points to.
  fs::create_directory_symlink(dir / "outside", dest / ".skarvel-probe-41-link");
  test::write_file(dir / "outside" / "keep", "keep");
  test::write_file(dest / ".skarvel-probe-41-file", "");

  for (const fs::path& where : {dest, dest / "not-yet"}) {
    SCOPED_TRACE(where.string());
    const auto exit = process::run(
        process::captured("sh", {"-c", probe::stale_cleanup(ssh_target(where.string()), {7, 42})}));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << exit->err;
    for (const auto& entry : entries) {
      EXPECT_EQ(fs::exists(entry.path), entry.kept) << entry.path;
    }
    EXPECT_TRUE(fs::is_symlink(dest / ".skarvel-probe-41-link"));
    EXPECT_TRUE(fs::exists(dest / ".skarvel-probe-41-file"));
    EXPECT_EQ(test::read_file(dir / "outside" / "keep"), "keep");
    test::write_file(entries[0].path / "f", "f");
  }
}

TEST(ProbeRclone, FindingsFromWhatTheRemoteReports) {
  const auto features = [](const std::string& name) {
    return rclone::parse_features(fixture("rclone", name));
  };
  Target plain;
  plain.name = "cloud";
  plain.backend = Backend::rclone;
  plain.dest = "/srv";
  Target encrypted = plain;
  encrypted.crypt_password = "env:PW";
  const Finding full_copies{Level::costs, "no server-side copies: every snapshot uploads every "
                                          "file again and takes the whole size"};
  const Finding times{Level::works, "modification times are kept"};
  const Finding no_times{Level::costs, "no modification times: restored files get the time of "
                                       "their upload, not their own"};
  const Finding downloads{Level::costs,
                          "no content hashes: `check` must download every file to compare it"};
  const struct {
    const char* label;
    Target target;
    std::optional<rclone::Features> features;
    std::optional<rclone::Features> storage;
    std::vector<Finding> findings;
  } cases[] = {
      {"local path",
       plain,
       features("features_local.json"),
       features("features_local.json"),
       {full_copies,
        times,
        {Level::works, "content hashes (md5, sha1, whirlpool, …): `check` compares without "
                       "downloading"}}},
      {"webdav without times",
       plain,
       features("features_webdav.json"),
       features("features_webdav.json"),
       {{Level::costs, "server-side copies are not used without modification times: every "
                       "snapshot uploads every file again and takes the whole size"},
        no_times,
        downloads}},
      {"owncloud",
       plain,
       features("features_webdav_owncloud.json"),
       features("features_webdav_owncloud.json"),
       {{Level::works, "server-side copies: files unchanged since the last snapshot are copied "
                       "on the server, not uploaded"},
        times,
        {Level::works, "content hashes (md5, sha1): `check` compares without downloading"}}},
      {"ftp",
       plain,
       features("features_ftp.json"),
       features("features_ftp.json"),
       {full_copies, times, downloads}},
      {"crypt over a local path (cryptcheck)",
       encrypted,
       features("features_local.json"),
       features("features_local.json"),
       {full_copies,
        times,
        {Level::works, "content hashes (md5, sha1, whirlpool, …): `check` compares without "
                       "downloading"}}},
      {"not asked",
       plain,
       std::nullopt,
       std::nullopt,
       {{Level::costs, "the remote did not report its features (rclone backend features "
                       "failed): every snapshot may be a full copy"},
        downloads}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(probe::rclone_findings(c.target, c.features, c.storage), c.findings);
  }
}

TEST(ProbeReport, LinesAndVerdict) {
  test::Recorder console;
  EXPECT_TRUE(store::report(console, probe::findings({{Level::works, "a"}, {Level::costs, "b"}})));
  EXPECT_FALSE(store::report(console, probe::findings({{Level::fails, "c"}, {Level::works, "d"}})));
  EXPECT_EQ(console.out_lines(), (std::vector<std::string>{"  ✓ a", "  ⚠ b", "  ✗ c", "  ✓ d"}));
}

TEST(ProbeSpace, SizesAndAbout) {
  const struct {
    std::uint64_t bytes;
    const char* shown;
  } sizes[] = {
      {0, "0B"}, {1023, "1023B"}, {1536, "1.5K"}, {20ULL << 30, "20G"}, {(3ULL << 40) / 2, "1.5T"}};
  for (const auto& c : sizes) {
    EXPECT_EQ(probe::human_size(c.bytes), c.shown);
  }
  EXPECT_EQ(probe::parse_about_free(R"({"total":100,"used":40,"free":60})"), 60U);
  EXPECT_EQ(probe::parse_about_free(R"({"total":100})"), std::nullopt);
  EXPECT_EQ(probe::parse_about_free("Failed to about: doesn't support about"), std::nullopt);
}

} // namespace
} // namespace skarvel
