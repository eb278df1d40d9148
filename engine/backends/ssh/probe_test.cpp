#include "engine/backends/ssh/probe.hpp"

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
#include "tests/support/exits.hpp"
#include "tests/support/findings.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

using probe::Finding;
using probe::Level;

Target ssh_target(std::string dest) {
  Target target;
  target.name = "laptop";
  target.host = "nas";
  target.user = "me";
  target.dest = std::move(dest);
  return target;
}

TEST(ProbeRemote, ScriptAnswerIsReadAndTheFolderMustBeOurs) {
  const std::string leaf = ".skarvel-probe-7-0000abcd";
  const Target target = ssh_target("/srv/backups/");
  const std::string full = "dir=/srv/backups//" + leaf +
                           "\nlink=same\nrsync=rsync  version 3.2.7  protocol version 31\n"
                           "free=2048\n";
  const auto read = ssh::read_probe(full, target, leaf);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (ssh::ProbeAnswer{"/srv/backups//" + leaf, probe::Link::same_file,
                                     "rsync  version 3.2.7  protocol version 31", 2048}));
  const auto folded = ssh::read_probe(full + "case=folded\n", target, leaf);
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
    const auto answer = ssh::read_probe("dir=" + c.dir + "\nlink=refused\n", target, leaf);
    EXPECT_EQ(answer.has_value(), c.ours);
    if (!c.ours) {
      EXPECT_EQ(answer.error().message(),
                "the destination did not say where it made the test folder");
    }
  }
  const auto relative = ssh::read_probe("dir=./" + leaf + "\n", ssh_target("backups"), leaf);
  EXPECT_TRUE(relative);
}

// The remote script and its cleanup against this machine's own shell and file system: they are
// what runs on the far side of ssh.
TEST(ProbeRemote, ScriptAndCleanupOnARealShell) {
  test::TempDir dir;
  const fs::path dest = dir / "not-yet/backups";
  const Target target = ssh_target(dest.string());
  const std::string leaf = probe::folder_name();
  const auto exit = process::run(process::captured("sh", {"-c", ssh::probe_script(target, leaf)}));
  ASSERT_TRUE(exit);
  ASSERT_EQ(exit->code, 0) << exit->err;
  const auto answer = ssh::read_probe(exit->out, target, leaf);
  ASSERT_TRUE(answer) << exit->out;
  // dest is missing, so the test folder is made where the first backup will create it.
  EXPECT_EQ(answer->dir, dir.path().string() + "/" + leaf);
  EXPECT_EQ(answer->link, probe::Link::same_file);
  EXPECT_TRUE(answer->rsync.starts_with("rsync  version ")) << answer->rsync;
  EXPECT_TRUE(answer->free_kib.has_value());
  EXPECT_FALSE(answer->folds_case);
  EXPECT_EQ(test::mode_of(answer->dir) & 0777U, 0700U);

  const auto cleaned =
      process::run(process::captured("sh", {"-c", ssh::probe_cleanup(target, leaf)}));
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
    const auto exit = process::run(process::captured(
        "sh", {"-c", ssh::stale_probe_cleanup(ssh_target(where.string()), {7, 42})}));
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

} // namespace
} // namespace skarvel
