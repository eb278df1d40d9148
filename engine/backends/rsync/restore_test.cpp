/*
 * Pins down the exact rsync command line of a restore. Expected argument lists are written out in
 * full and compared as whole vectors, so a changed order fails as surely as a missing option. The
 * ssh cases share one table and start from the fixture's target, with the bandwidth limit and hard
 * links set per case; the local cases point the same target at a mounted directory. Wildcard
 * escaping is checked on its own first, then again inside the full argument lists.
 */
#include "engine/backends/rsync/restore.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/restore_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace skarvel::rsync {
namespace {

using test::restore_fixture::laptop;
using test::restore_fixture::snap;
using test::restore_fixture::transport_text;
using Args = std::vector<std::string>;

// Only the opening `[` gets a backslash, so `a[1].txt` becomes `a\[1].txt` with its `]` bare. The
// `/./` marker, spaces, braces, `~`, `$` and a trailing slash must come through unchanged.
TEST(RestorePath, RemoteNamesEscapeOnlyWildcardComponents) {
  const struct {
    std::string path;
    std::string escaped;
  } cases[] = {
      {"/srv/backups/laptop/x/./Documents/a b.txt", "/srv/backups/laptop/x/./Documents/a b.txt"},
      {"a[1].txt", "a\\[1].txt"},
      {"st*r/q?", "st\\*r/q\\?"},
      // A backslash is literal in a component without wildcards, an escape in one with them.
      {"b\\c/x[1]\\y", "b\\c/x\\[1]\\\\y"},
      {"{a,b}/~user/$HOME", "{a,b}/~user/$HOME"},
      {"dir/", "dir/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(escape_remote(c.path), c.escaped);
  }
}

TEST(RestoreRsyncArgs, WholeSnapshotAndPaths) {
  test::ScopedEnv env;
  env.set("HOME", "/home/user");
  // The trailing slash makes rsync copy the contents of the snapshot folder rather than the folder
  // itself. The cases with paths append `./` to it, which gives the `/./` where --relative starts
  // keeping the path.
  const std::string remote = "backup@192.168.1.50:/srv/backups/laptop/" + snap + "/";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    DryRun dry_run;
    // Trimmed before use: " 2M " yields `--bwlimit=2M`, and an empty limit yields no option.
    std::string bwlimit;
    Args expected;
    bool hard_links = false;
  };
  const Case cases[] = {
      {"whole snapshot",
       {},
       DryRun::no,
       "",
       {"-aAX", "--protect-args", "--human-readable", "--timeout=300", "--sparse", "--stats", "-e",
        transport_text, "--", remote, "/home/user/restored/"}},
      {"dry run with a bandwidth limit",
       {},
       DryRun::yes,
       " 2M ",
       {"-aAX", "--protect-args", "--human-readable", "--timeout=300", "--sparse", "--dry-run",
        "--verbose", "--bwlimit=2M", "-e", transport_text, "--", remote, "/home/user/restored/"}},
      {"paths keep their place",
       {"Documents/report.txt", "My Docs/[draft]"},
       DryRun::no,
       "",
       {"-aAX", "--protect-args", "--human-readable", "--timeout=300", "--sparse", "--relative",
        "--stats", "-e", transport_text, "--", remote + "./Documents/report.txt",
        remote + "./My Docs/\\[draft]", "/home/user/restored/"}},
      {"hard links kept",
       {"Documents"},
       DryRun::no,
       "",
       {"-aAX", "--protect-args", "--human-readable", "--timeout=300", "-H", "--sparse",
        "--relative", "--stats", "-e", transport_text, "--", remote + "./Documents",
        "/home/user/restored/"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target target = laptop();
    target.bwlimit = c.bwlimit;
    target.hard_links = c.hard_links;
    // The destination is passed without its trailing slash, while every expected list ends with
    // one.
    EXPECT_EQ(restore_args(target, snap, c.paths, "/home/user/restored", c.dry_run), c.expected);
  }
}

// A local sender takes its names as they are: nothing to escape, no transport, no login.
TEST(RestoreRsyncArgs, LocalSnapshotDirectory) {
  Target target = laptop();
  target.dest = "/media/usb";
  const std::string dir = "/media/usb/laptop/" + snap + "/";
  EXPECT_EQ(restore_args(target, snap, {}, "/tmp/out", DryRun::no, Via::local),
            (Args{"-aAX", "--protect-args", "--human-readable", "--timeout=300", "--sparse",
                  "--stats", "--", dir, "/tmp/out/"}));
  // Over ssh `[draft]` would become `\[draft]`; here a backslash would be taken as part of the
  // name and the file not found.
  EXPECT_EQ(
      restore_args(target, snap, {"My Docs/[draft]", "a\\b"}, "/tmp/out", DryRun::no, Via::local),
      (Args{"-aAX", "--protect-args", "--human-readable", "--timeout=300", "--sparse", "--relative",
            "--stats", "--", dir + "./My Docs/[draft]", dir + "./a\\b", "/tmp/out/"}));
}

TEST(RestoreRsyncArgs, NeverDeletesAndNeverExcludes) {
  const Args args = restore_args(laptop(), snap, {"Documents"}, "/tmp/out/", DryRun::no);
  for (const auto& arg : args) {
    // Matching the prefix also catches variants such as `--delete-after`. Any of them could remove
    // files in the destination that the snapshot lacks.
    EXPECT_FALSE(arg.starts_with("--delete")) << arg;
    EXPECT_FALSE(arg.starts_with("--exclude")) << arg;
  }
  // A destination that already ends in a slash must not gain a second one.
  EXPECT_EQ(args.back(), "/tmp/out/");
}

} // namespace
} // namespace skarvel::rsync
