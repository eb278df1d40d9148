/*
 * Checks the restore argument lists and the reading of rclone's lookup result without running
 * rclone. Both tests walk a table of cases: the first compares complete argument lists, so order
 * counts as much as content, and the second feeds made-up exits to `read_stat` and compares either
 * the kind or the exact error text.
 */
#include "engine/backends/rclone/restore.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/exits.hpp"
#include "tests/support/restore_fixture.hpp"

namespace skarvel::rclone {
namespace {

using test::restore_fixture::cloud;
using test::restore_fixture::snap;
using Args = std::vector<std::string>;
using process::Exit;
using restore::Kind;
using test::exited;

TEST(RestoreRcloneArgs, CopyOrCopytoToTheSamePlace) {
  struct Case {
    const char* name;
    Target target;
    std::string path;
    Kind kind;
    DryRun dry_run;
    std::string to;
    Args expected;
  };
  Target limited = cloud();
  // The spaces around the value must not reach rclone: the limited case expects "--bwlimit=500K"
  // as one argument, placed before "--".
  limited.bwlimit = " 500K ";
  Target encrypted = cloud();
  // A passphrase changes the source only: it is read through "kcrypt:cloud/" instead of
  // "myremote:backups/cloud/", while the local destination stays in the clear.
  encrypted.crypt_password = "env:CRYPT";
  Target ftp = cloud();
  ftp.backend = Backend::ftp;
  // The slashes at both ends of `dest` drop out of the expected source, ":ftp:backups/cloud/" and
  // the snapshot name.
  ftp.dest = "/backups/";
  const std::string root = "myremote:backups/cloud/" + snap;
  const Case cases[] = {
      {"whole snapshot",
       cloud(),
       "",
       Kind::folder,
       DryRun::no,
       "/tmp/out",
       {"copy", "-v", "--links", "--create-empty-src-dirs", "--", root, "/tmp/out"}},
      {"folder, dry run, limited",
       limited,
       "Documents/sub",
       Kind::folder,
       DryRun::yes,
       "/tmp/out/",
       {"copy", "--dry-run", "-v", "--links", "--create-empty-src-dirs", "--bwlimit=500K", "--",
        root + "/Documents/sub", "/tmp/out/Documents/sub"}},
      {"single file",
       cloud(),
       "Documents/it's a [draft].txt",
       Kind::file,
       DryRun::no,
       "/tmp/out",
       {"copyto", "-v", "--links", "--", root + "/Documents/it's a [draft].txt",
        "/tmp/out/Documents/it's a [draft].txt"}},
      {"encrypted",
       encrypted,
       "notes.txt",
       Kind::file,
       DryRun::no,
       "/",
       {"copyto", "-v", "--links", "--", "kcrypt:cloud/" + snap + "/notes.txt", "/notes.txt"}},
      {"ftp",
       ftp,
       "",
       Kind::folder,
       DryRun::no,
       "/r",
       {"copy", "-v", "--links", "--create-empty-src-dirs", "--", ":ftp:backups/cloud/" + snap,
        "/r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restore_args(c.target, snap, c.path, c.kind, c.to, c.dry_run), c.expected);
  }
  // The space in "a b" stays as it is, without quotes, because each list element is one argument.
  EXPECT_EQ(stat_args(cloud(), snap, "Documents/a b"),
            (Args{"lsjson", "--stat", "--links", "--", root + "/Documents/a b"}));
}

TEST(RestoreRcloneStat, ReadsFileFolderAndFailures) {
  struct Case {
    const char* name;
    Exit exit;
    // Empty when the case must fail; only then is `error` compared.
    std::optional<Kind> kind;
    std::string error;
  };
  // The "file not found" case has no stderr, so the exit code alone must decide. "[]" is valid
  // JSON but no object, and "yes" is a string where a boolean is required.
  const Case cases[] = {
      {"file", exited(0, R"({"Path":"a.txt","Name":"a.txt","Size":4,"IsDir":false})"), Kind::file,
       ""},
      {"folder", exited(0, R"({"Path":"","Name":"","Size":-1,"IsDir":true})"), Kind::folder, ""},
      {"directory not found", exited(3, "", "Failed to lsjson: directory not found"), std::nullopt,
       "no 'Documents/x' in snapshot " + snap},
      {"file not found", exited(4), std::nullopt, "no 'Documents/x' in snapshot " + snap},
      // What rclone says of a link when links are kept as links.
      {"a link", exited(0, "null\n"), std::nullopt, "no 'Documents/x' in snapshot " + snap},
      {"other failure", exited(1, "", "\n  couldn't connect: refused \n"), std::nullopt,
       "rclone lsjson failed (exit 1): couldn't connect: refused"},
      {"no json", exited(0, "[]"), std::nullopt,
       "could not read rclone's description of 'Documents/x'"},
      {"IsDir of another type", exited(0, R"({"IsDir":"yes"})"), std::nullopt,
       "could not read rclone's description of 'Documents/x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is the same for every case, so the messages name "Documents/x" whatever path the
    // JSON holds.
    const auto kind = read_stat(c.exit, snap, "Documents/x");
    if (c.kind) {
      // A fatal assertion, since the next line dereferences the result; a failure here also ends
      // the test before the remaining cases.
      ASSERT_TRUE(kind) << kind.error().message();
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind);
      EXPECT_EQ(kind.error().message(), c.error);
    }
  }
}

} // namespace
} // namespace skarvel::rclone
