/*
 * Pins down the exact text of the remote lines and the sshfs arguments, so a change in quoting or
 * argument order shows up as a failed comparison. The link test goes further and runs its line
 * under `sh` on a temporary tree, because the result depends on how the shell tests links. One
 * test also covers `explore::by_snapshot`, which sorts the output of the joint listing back into
 * snapshots.
 */
#include "engine/backends/ssh/explore.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/process.hpp"

#include "tests/support/support.hpp"

namespace skarvel::ssh {
namespace {

using explore::Entry;

// The apostrophe in `dest` makes each expected line prove its quoting, and the trailing slash must
// not show up as a double slash before `laptop`.
Target ssh_target() {
  Target target;
  target.name = "laptop";
  target.backend = Backend::ssh;
  target.host = "nas";
  target.user = "me";
  target.dest = "/srv/it's/";
  return target;
}

TEST(ExploreFind, RemoteListingStaysInTheSnapshotAndQuotesEverything) {
  const Target target = ssh_target();
  // The empty path becomes `.`, and `Depth::one` adds `-maxdepth 1`; the nested listing below uses
  // `Depth::all` and has no such limit.
  EXPECT_EQ(list_cmd(target, "2024-03-05T10-00-00", "", explore::Depth::one),
            "cd -- '/srv/it'\\''s/laptop/2024-03-05T10-00-00' || exit 2; "
            "if [ -d '.' ] && [ ! -L '.' ]; then exec find '.' '-mindepth' '1' '-maxdepth' '1' "
            "'-printf' '%y %s %T@ %M %P\\0'; elif [ -e '.' ] || [ -L '.' ]; then exec find '.' "
            "'-maxdepth' '0' '-printf' '%y %s %T@ %M %f\\0'; else exit 3; fi");
  const std::string nested =
      list_cmd(target, "2024-03-05T10-00-00", "a b/$(x)/c", explore::Depth::all);
  EXPECT_NE(nested.find("[ -L 'a b' ] && exit 3; [ -L 'a b/$(x)' ] && exit 3; "), std::string::npos)
      << nested;
  EXPECT_NE(nested.find("exec find 'a b/$(x)/c' '-mindepth' '1' '-printf'"), std::string::npos)
      << nested;
  // The path itself is not among its parents, so a name at the top has none.
  EXPECT_EQ(explore::parents("a/b/c"), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_TRUE(explore::parents("top").empty());
}

// The remote line runs under a real shell here, against a tree with links at several depths.
TEST(ExploreLinks, RemoteLineNamesTheFirstLinkAboveThePath) {
  test::TempDir dir;
  Target target = ssh_target();
  // The snapshot root is `dest` plus the target's name, which is why the tree is built under
  // `laptop`.
  target.dest = dir.path().string();
  const std::string name = "2024-03-05T10-00-00";
  const std::filesystem::path snap = dir / "laptop" / name;
  std::filesystem::create_directories(snap / "h2" / "proj" / "deep");
  std::filesystem::create_directories(snap / "it's $(x)" / "sub");
  test::write_file(snap / "h2" / "file", "x");
  // Following this link would leave the snapshot for the machine's real root, where `etc/hostname`
  // may well exist; the line must stop at `h` all the same.
  std::filesystem::create_symlink("/", snap / "h");
  std::filesystem::create_symlink("proj", snap / "h2" / "cur");
  std::filesystem::create_symlink("../h2", snap / "it's $(x)" / "sub" / "up");
  struct Case {
    const char* path;
    std::string said;
  };
  // `h2/cur` prints nothing although it is a link, since only the folders above a path are
  // examined. A missing parent and a plain file in a parent's place also end quietly. In the last
  // case the third parent, `up`, is a link, so the further link `cur` behind it is not reached.
  const Case cases[] = {
      {"top", ""},
      {"h/etc/hostname", "1\n"},
      {"h2/cur/report.txt", "2\n"},
      {"h2/proj/deep/x", ""},
      {"h2/cur", ""},
      {"h2/missing/x", ""},
      {"h2/file/x", ""},
      {"it's $(x)/sub/up/cur/x", "3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto ran = process::run(process::captured("sh", {"-c", link_cmd(target, name, c.path)}));
    ASSERT_TRUE(ran);
    // Status 0 is expected in the silent cases too, so an empty output is an answer and not a
    // failure.
    EXPECT_EQ(ran->code, 0) << ran->err;
    EXPECT_EQ(ran->out, c.said);
  }
}

TEST(ExploreFind, OneListingForAllSnapshotsSplitsByTheLeadingName) {
  EXPECT_EQ(list_all_cmd(ssh_target(), {"2024-03-06T10-00-00", "2024-03-05T10-00-00"}),
            "cd -- '/srv/it'\\''s/laptop' || exit 2; exec find '2024-03-06T10-00-00' "
            "'2024-03-05T10-00-00' -mindepth 1 -printf '%y %s %T@ %M %p\\0'");
  // The entries are out of order on purpose: `b` comes before `a` and must be sorted behind it.
  // The snapshot nobody asked for is dropped, as is the `.incomplete` name, which merely begins
  // like a requested one. A requested name without entries still gets an empty list, so results
  // line up with the names.
  const std::vector<Entry> listed = {{"2024-03-05T10-00-00/b", false, 1, 0, {}},
                                     {"2024-03-05T10-00-00/a", true, 0, 0, {}},
                                     {"2024-03-06T10-00-00/a/x", false, 2, 0, {}},
                                     {"2024-03-07T00-00-00/unfinished", false, 3, 0, {}},
                                     {"2024-03-05T10-00-00.incomplete", false, 0, 0, {}}};
  EXPECT_EQ(explore::by_snapshot(listed, {"2024-03-06T10-00-00", "2024-03-05T10-00-00", "empty"}),
            (std::vector<std::vector<Entry>>{
                {{"a/x", false, 2, 0, {}}}, {{"a", true, 0, 0, {}}, {"b", false, 1, 0, {}}}, {}}));
}

TEST(ExploreDiff, RunsRsyncOnTheDestinationWithTheNewSnapshotAsSender) {
  // The old snapshot is the receiver, so the itemized changes read as the steps from old to new,
  // and `--delete` makes removed files appear; the dry run changes nothing.
  EXPECT_EQ(
      diff_cmd(ssh_target(), "2024-03-05T10-00-00", "2024-03-06T10-00-00"),
      "rsync '-a' '--dry-run' '--itemize-changes' '--delete' '--' "
      "'/srv/it'\\''s/laptop/2024-03-06T10-00-00/' '/srv/it'\\''s/laptop/2024-03-05T10-00-00/'");
}

TEST(ExploreStats, RemoteLineListsEveryFileOfTheSnapshots) {
  EXPECT_EQ(usage_cmd(ssh_target(), {"2024-03-05T10-00-00"}),
            "cd -- '/srv/it'\\''s/laptop' || exit 2; find '2024-03-05T10-00-00' '-type' 'f' "
            "'-printf' '%i %n %s %H\\0'");
}

TEST(ExploreMount, SshfsArgumentsAreReadOnlyWithFuseEscapedOptions) {
  Target target = ssh_target();
  target.port = 2222;
  target.key = "/keys/a,b\\c";
  // Setting a password adds the two authentication options, while the password setting itself must
  // not appear among the arguments.
  target.password = "env:PW";
  EXPECT_EQ(sshfs_args(target, "/mnt/view"),
            (std::vector<std::string>{
                "-f", "-o", "ro", "-o", "port=2222", "-o", "IdentityFile=/keys/a\\,b\\\\c", "-o",
                "StrictHostKeyChecking=accept-new", "-o", "ServerAliveInterval=15", "-o",
                "PasswordAuthentication=yes", "-o", "KbdInteractiveAuthentication=yes",
                "me@nas:/srv/it's/laptop", "/mnt/view"}));
}

} // namespace
} // namespace skarvel::ssh
