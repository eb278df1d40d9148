#include "engine/explore.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace skarvel::explore {
namespace {

Change removed(std::string path) { return {ChangeKind::removed, std::move(path)}; }
Change changed(std::string path) { return {ChangeKind::changed, std::move(path)}; }

TEST(ExploreDiff, NewTimesOfFilesInBothAreChangesAndMergeOncePerPath) {
  const std::vector<Entry> old_entries = {{"a", false, 1, 10, {}},
                                          {"d", true, 0, 10, {}},
                                          {"gone", false, 1, 10, {}},
                                          {"same", false, 1, 10, {}}};
  const std::vector<Entry> new_entries = {{"a", false, 1, 11, {}},
                                          {"d", true, 0, 99, {}},
                                          {"new", false, 1, 12, {}},
                                          {"same", false, 1, 10, {}}};
  // `d` has a new time but is a folder, `gone` and `new` are each in one listing only, and `same`
  // did not move; that leaves `a`, 10 against 11.
  const auto times = time_changes(old_entries, new_entries);
  EXPECT_EQ(times, std::vector<Change>{changed("a")});
  EXPECT_EQ(merged({removed("gone"), changed("a")}, times),
            (std::vector<Change>{changed("a"), removed("gone")}));
}

TEST(ExploreMount, IsMountedDecodesTheMountPoint) {
  const std::string mountinfo =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "90 22 0:50 / /tmp/my\\040view rw,nosuid,nodev - fuse.rclone kcrypt:vault ro\n";
  EXPECT_TRUE(is_mounted(mountinfo, "/tmp/my view"));
  EXPECT_FALSE(is_mounted(mountinfo, "/tmp/my"));
  EXPECT_FALSE(is_mounted(mountinfo, "/tmp"));
}

// The type of what is seen at a folder decides whether a dead view there is one of ours: the
// top of a stack, past the optional fields, escapes decoded.
TEST(ExploreMount, MountTypeIsTheTopmostMountsType) {
  const std::string mountinfo =
      "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
      "90 22 0:50 / /tmp/my\\040view rw,nosuid,nodev shared:40 master:3 - fuse.rclone "
      "kcrypt:vault ro\n"
      "91 22 0:51 / /tmp/stack rw - tmpfs tmpfs rw\n"
      "92 91 0:52 / /tmp/stack ro - fuse.sshfs me@nas:/srv/laptop ro\n"
      "93 22 0:53 / /tmp/short rw\n";
  struct Case {
    std::string dir;
    std::optional<std::string> type;
  };
  for (const Case& c : {Case{"/tmp/my view", "fuse.rclone"}, Case{"/proc", "proc"},
                        Case{"/tmp/stack", "fuse.sshfs"}, Case{"/tmp/short", ""},
                        Case{"/tmp/my", std::nullopt}, Case{"/tmp", std::nullopt}}) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(mount_type(mountinfo, c.dir), c.type);
  }
}

TEST(ExploreShow, MatchesRendersAndSizes) {
  struct Match {
    std::string pattern;
    std::string path;
    bool matches;
  };
  for (const Match& m : {Match{"*.txt", "Docs/sub/a.txt", true}, Match{"a.txt", "Docs/a.txt", true},
                         Match{"Docs/*", "Docs/sub/a.txt", true}, Match{"sub", "Docs/sub", true},
                         Match{"Docs", "Docs/sub", false}, Match{"[ab].txt", "x/b.txt", true},
                         Match{"?.txt", "x/ab.txt", false}}) {
    SCOPED_TRACE(m.pattern + " " + m.path);
    EXPECT_EQ(matches(m.pattern, m.path), m.matches);
  }

  const std::vector<Entry> entries = {{"big.bin", false, 123456, 0, "-rw-r--r--"},
                                      {"sub", true, 4096, 0, "drwx------"},
                                      {"x", false, 7, 0, "-rw-------"}};
  const std::string t = local_time(0);
  EXPECT_EQ(render_entries(entries, false), (std::vector<std::string>{"big.bin", "sub/", "x"}));
  EXPECT_EQ(render_entries(entries, true),
            (std::vector<std::string>{"-rw-r--r--  123456  " + t + "  big.bin",
                                      "drwx------       -  " + t + "  sub/",
                                      "-rw-------       7  " + t + "  x"}));
  EXPECT_EQ(render_entries({{"a", false, 5, 0, {}}}, true),
            std::vector<std::string>{"5  " + t + "  a"});

  EXPECT_EQ(render_change(removed("a b")), "- a b");
}

} // namespace
} // namespace skarvel::explore
