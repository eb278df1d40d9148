/*
 * Checks how the server's answers are parsed, using hand-written lines in place of a real btrfs
 * server. The first test covers `split`, which separates marked lines from ordinary output; the
 * second gives `read` lines in the form `split` returns, already without the mark. What `read`
 * finds then goes to `usable`, so each case ties the raw answers to the final decision.
 */
#include "engine/backends/ssh/cow.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skarvel::cow::over_ssh {
namespace {

TEST(OverSshSplit, TakesOutTheMarkedLinesAndKeepsTheRestAsPrinted) {
  // Marked and ordinary lines are interleaved to show that each side keeps its own order. A bare
  // mark counts as a marked line with empty text, while `.skarvel-btrfsx` stays in the rest
  // because the mark must be followed by a space or the line's end.
  const auto parts = split(".incomplete-2024-03-07T20-00-00\n"
                           ".skarvel-btrfs fs btrfs\n"
                           "2024-03-07T21-00-00/\n"
                           ".skarvel-btrfs\n"
                           ".skarvel-btrfsx not ours\n"
                           ".skarvel-btrfs work created\n");
  EXPECT_EQ(parts.marked, (std::vector<std::string>{"fs btrfs", "", "work created"}));
  EXPECT_EQ(parts.rest, ".incomplete-2024-03-07T20-00-00\n2024-03-07T21-00-00/\n"
                        ".skarvel-btrfsx not ours\n");
}

// What the remote trial answered, and what is made of it: the way it allows, the first reason
// a step gave, how the work subvolume came out.
TEST(OverSshRead, TellsWhatTheDestinationAllows) {
  struct Case {
    const char* name;
    std::vector<std::string> marked;
    bool usable;
    Allowed allowed;
  };
  // These answers stop before the deletion, so the cases built with `with` differ only in how a
  // test subvolume can be removed.
  const std::vector<std::string> steps_ok = {"fs btrfs",    "user backup", "create ok",
                                             "snapshot ok", "ro ok",       "rw ok"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = steps_ok;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The fourth flag needs both `ro ok` and `rw ok`: in the last case `rw no` clears it although
  // `ro` worked. One of the last two flags, deleting at once or emptying, is enough to be usable.
  // A refused deletion leaves the reason empty, unlike a refused creation.
  const Case cases[] = {
      {"not btrfs", {"fs ext2/ext3", "at /srv/b", "user backup"}, false, {}},
      {"every step, deleted at once",
       with({"delete ok", "emptied ok"}),
       true,
       {true, true, true, true, true, true, ""}},
      {"deleted only file by file",
       with({"delete no 1 ERROR: Could not destroy subvolume: Operation not permitted",
             "emptied ok"}),
       true,
       {true, true, true, true, false, true, ""}},
      {"not deleted at all",
       with({"delete no 1 ERROR: denied"}),
       false,
       {true, true, true, true, false, false, ""}},
      {"creation refused",
       {"fs btrfs", "create no 1 ERROR: cannot create subvolume: Permission denied"},
       false,
       {true, false, false, false, false, false,
        "btrfs failed (exit 1): ERROR: cannot create subvolume: Permission denied"}},
      {"no test folder",
       {"fs btrfs", "folder no 1 mkdir: cannot create directory 'x': Permission denied"},
       false,
       {true, false, false, false, false, false,
        "mkdir failed (exit 1): mkdir: cannot create directory 'x': Permission denied"}},
      {"no btrfs tool",
       {"fs btrfs", "tool missing"},
       false,
       {true, false, false, false, false, false,
        "btrfs is not installed there — install btrfs-progs"}},
      {"read-only not undone",
       {"fs btrfs", "create ok", "snapshot ok", "ro ok", "rw no 1 ERROR: nope", "emptied ok"},
       false,
       {true, true, true, false, false, true, "btrfs failed (exit 1): ERROR: nope"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Found found = read(c.marked);
    EXPECT_EQ(found.allowed, c.allowed);
    EXPECT_EQ(usable(found), c.usable);
  }
  // With a subvolume `latest` no trial answers are present, yet the result is usable.
  const Found latest = read({"fs btrfs", "at /srv/b/box", "user backup", "latest-subvolume",
                             "work-seal ok", "work-snapshot ok", "work snapshot"});
  EXPECT_TRUE(usable(latest));
  EXPECT_EQ(latest.where, "/srv/b/box");
  EXPECT_EQ(latest.user, "backup");
  EXPECT_EQ(latest.work, "snapshot");
  EXPECT_EQ(latest.work_error, std::nullopt);

  EXPECT_EQ(read({"latest-subvolume", "work-seal no 1 ERROR: Read-only file system"}).work_error,
            "could not make the snapshot `latest` names read-only: btrfs failed (exit 1): ERROR: "
            "Read-only file system");
  EXPECT_EQ(read({"work-create no 28 ERROR: No space left on device"}).work_error,
            "could not create the work subvolume: btrfs failed (exit 28): ERROR: No space left "
            "on device");
  // Here the text after the status is the folder, and the message leaves the status out.
  EXPECT_EQ(read({"work-folder no 1 /srv/b/box"}).work_error,
            "could not make the snapshot root /srv/b/box");
  EXPECT_EQ(read({"unsealed ERROR: Operation not permitted"}).unsealed,
            "ERROR: Operation not permitted");
}

} // namespace
} // namespace skarvel::cow::over_ssh
