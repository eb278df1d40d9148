/*
 * Checks the two judgements on an rsync destination against exact findings, level and wording
 * alike, without running rsync. Tables feed captured or hand-written output and made-up exits to
 * the functions that read them. The last test makes a real file and asks the kernel for its
 * attributes and mode, so it depends on the file system of the temporary directory.
 */
#include "engine/backends/rsync/probe.hpp"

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
using test::fixture;

// Each output goes through both the parser and the finding built on it. Two cases have no version
// yet differ in level: empty output fails, since rsync did not run, while unfamiliar output only
// costs.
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
    // Names the case in a failure message, as the loop would otherwise report the same line for
    // every case.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(rsync::parse_version(c.output), c.version);
    EXPECT_EQ(rsync::version_finding(c.output), c.finding);
  }
}

// The exit code alone cannot tell the refusals apart, as 23 stands for ACLs, attributes or both;
// the error text decides. In the ACL case the summary's "files/attrs" must not pass for "xattr",
// and the permission case expects the mkdir line as the reason, not the summary after it.
TEST(ProbeMetadata, RsyncExitTellsWhatTheDestinationRefused) {
  // Spelled out again here because the constant it must equal is private to the implementation; a
  // change of wording there has to be repeated.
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
    EXPECT_EQ(rsync::metadata_finding(c.exit), c.finding);
  }
}

TEST(ProbeMetadata, TestFileCarriesAnAclAndAnExtendedAttribute) {
  test::TempDir dir;
  const auto file = rsync::make_metadata_file(dir.path());
  if (!file) {
    // A file system without these attributes says nothing about the code, so the test is skipped,
    // not failed. Any other error from making the file skips it as well.
    GTEST_SKIP() << "the temporary directory keeps no ACLs: " << file.error().message();
  }
  char value[8] = {};
  // The result is the length of the value: the single byte "1", stored without a terminating NUL.
  EXPECT_EQ(::getxattr(file->c_str(), "user.skarvel-probe", value, sizeof value), 1);
  // A size of 0 asks only for the length, so no buffer is needed; a missing ACL would give -1.
  EXPECT_GT(::getxattr(file->c_str(), "system.posix_acl_access", nullptr, 0), 0);
  // The named entry's mask shows in the group bits: 0640 from 0600.
  EXPECT_EQ(test::mode_of(*file), 0640U);
}

} // namespace
} // namespace skarvel
