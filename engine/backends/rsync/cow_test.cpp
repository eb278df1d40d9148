/*
 * Pins down the pure functions behind copy-on-write snapshots, with no btrfs or rsync needed.
 * Argument lists are compared whole, so order counts as much as content. The size reader gets a
 * sample of the tool's output along with two inputs it must refuse, and a table runs each setting
 * against destinations of different abilities, checking the chosen way and the probe's lines side
 * by side so that the two cannot drift apart.
 */
#include "engine/backends/rsync/cow.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skarvel::cow {
namespace {

using Args = std::vector<std::string>;

TEST(CowRsync, IntoSubvolumeDropsLinkDestAndUpdatesInPlaceBeforeTheTransport) {
  // The link option goes and the two new options land before "-e", not between it and its value
  // "ssh". The second call has no transport, so "--" marks the place instead.
  EXPECT_EQ(into_subvolume({"-aAX", "--delete", "--link-dest=../latest", "-e", "ssh", "--", "/a",
                            "u@h:/d/.incomplete-x"}),
            (Args{"-aAX", "--delete", "--inplace", "--no-whole-file", "-e", "ssh", "--", "/a",
                  "u@h:/d/.incomplete-x"}));
  EXPECT_EQ(
      into_subvolume({"-aAX", "--delete", "--", "/a", "/d/.incomplete-x"}),
      (Args{"-aAX", "--delete", "--inplace", "--no-whole-file", "--", "/a", "/d/.incomplete-x"}));
}

// Written in place, the new data of one name of a file would reach all its other names too.
TEST(CowRsync, IntoSubvolumeWithFilesOfSeveralNamesWritesChangedFilesAnew) {
  // "-H" as an option keeps the in-place options out, and the link option is still removed. The
  // source "/-H" only resembles the option.
  const Args expected{"-aAX", "--delete", "-H", "--sparse", "--", "/-H", "/d/.incomplete-x"};
  EXPECT_EQ(into_subvolume({"-aAX", "--delete", "-H", "--sparse", "--link-dest=../latest", "--",
                            "/-H", "/d/.incomplete-x"}),
            expected);
  // Here nothing in the arguments tells of hard links; `Names::several` alone has to keep the
  // in-place options out.
  EXPECT_EQ(into_subvolume({"-aAX", "--delete", "--sparse", "--", "/-H", "/d/.incomplete-x"},
                           Names::several),
            (Args{"-aAX", "--delete", "--sparse", "--", "/-H", "/d/.incomplete-x"}));
  // A source named like the option is no option.
  EXPECT_EQ(
      into_subvolume({"-aAX", "--delete", "--", "-H", "/d/.incomplete-x"}),
      (Args{"-aAX", "--delete", "--inplace", "--no-whole-file", "--", "-H", "/d/.incomplete-x"}));
}

TEST(CowUsage, ReadsEachSnapshotAndTheRootsTotal) {
  EXPECT_EQ(du_args({"/d/box/a", "/d/box/b"}, "/d/box"),
            (Args{"filesystem", "du", "-s", "--raw", "/d/box/a", "/d/box/b", "/d/box"}));
  // Two snapshots share 8388608 bytes and the first has 1048576 of its own. The root's first
  // column adds both snapshots up to 17825792, while its second and third give the 9437184
  // expected as the total.
  const std::string out = "     Total   Exclusive  Set shared  Filename\n"
                          "   9437184     1048576     8388608  /d/box/a\n"
                          "   8388608           0     8388608  /d/box/b\n"
                          "  17825792     1048576     8388608  /d/box\n";
  const auto usage = read_du(out, {"a", "b"});
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(usage->snapshots,
            (std::vector<explore::SnapshotUsage>{{"a", 9437184, 1048576}, {"b", 8388608, 0}}));
  EXPECT_EQ(usage->total, 9437184U);
  // Three rows were read where one name calls for two, its own and the root's; the heading is not
  // counted.
  EXPECT_EQ(read_du(out, {"a"}).error().message(),
            "could not read the sizes of btrfs: 3 lines for 1 snapshot(s)");
  // The first figure reads as 12 and the second stops at "x". That error comes before the rows are
  // counted, and the message quotes the line with its leading blanks.
  EXPECT_EQ(read_du("  12 x 3  /d/box\n", {}).error().message(),
            "could not read the sizes of btrfs:   12 x 3  /d/box");
}

// What each setting makes of what the destination allows.
TEST(CowDecide, EverySettingOnEveryDestination) {
  const Allowed all{.on_btrfs = true,
                    .create = true,
                    .snapshot = true,
                    .read_only = true,
                    .delete_fast = true,
                    .delete_emptied = true};
  // Each destination is the one before it with one ability less. `slow_delete` can still delete
  // file by file and so remains usable; `no_delete` has lost both ways.
  Allowed slow_delete = all;
  slow_delete.delete_fast = false;
  Allowed no_delete = slow_delete;
  no_delete.delete_emptied = false;
  // Creating already fails, so the later steps stay false and `why` carries the words that must
  // reach the message.
  Allowed no_create{.on_btrfs = true, .why = "btrfs failed (exit 1): Permission denied"};
  // The defaults are all false, which stands for any file system that is not btrfs.
  const Allowed ext4{};
  struct Case {
    const char* name;
    Snapshots setting;
    Allowed allowed;
    std::string outcome; // "btrfs", "hardlinks" or the error
    std::vector<probe::Finding> findings;
  };
  const std::string works = "btrfs: snapshots are subvolumes (copy-on-write, read-only)";
  const std::string cannot_delete =
      "subvolumes cannot be deleted by ulvek — mount with user_subvol_rm_allowed";
  // Where subvolumes cannot be used, the same destination gives a note and hard links under
  // `automatic`, but an error and a failure under `btrfs`. Under `hardlinks` nothing is reported,
  // even where everything works.
  const std::vector<Case> cases = {
      {"auto_everything", Snapshots::automatic, all, "btrfs", {{probe::Level::works, works}}},
      {"auto_slow_delete",
       Snapshots::automatic,
       slow_delete,
       "btrfs",
       {{probe::Level::works, works},
        {probe::Level::note, "btrfs: ulvek deletes a snapshot file by file — mount with "
                             "user_subvol_rm_allowed to delete it at once"}}},
      {"auto_no_delete",
       Snapshots::automatic,
       no_delete,
       "hardlinks",
       {{probe::Level::note, "btrfs: " + cannot_delete + "; hard links are used"}}},
      {"auto_no_create",
       Snapshots::automatic,
       no_create,
       "hardlinks",
       {{probe::Level::note, "btrfs: subvolumes cannot be made in the destination: btrfs failed "
                             "(exit 1): Permission denied; hard links are used"}}},
      {"auto_ext4", Snapshots::automatic, ext4, "hardlinks", {}},
      {"hardlinks_on_btrfs", Snapshots::hardlinks, all, "hardlinks", {}},
      {"btrfs_everything", Snapshots::btrfs, all, "btrfs", {{probe::Level::works, works}}},
      {"btrfs_no_delete",
       Snapshots::btrfs,
       no_delete,
       "snapshots = \"btrfs\", but " + cannot_delete,
       {{probe::Level::fails, "btrfs: " + cannot_delete + " — every backup will fail"}}},
      {"btrfs_ext4",
       Snapshots::btrfs,
       ext4,
       "snapshots = \"btrfs\", but /mnt/usb is not on a btrfs file system",
       {{probe::Level::fails,
         "btrfs: the destination is not on a btrfs file system — every backup will fail"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder given here appears in the error of `decide`; `findings` takes no folder and says
    // "the destination" instead.
    const auto mode = decide(c.setting, c.allowed, "/mnt/usb", "ulvek");
    // Folds the error and both modes into one text, so that a single column of the table covers
    // every result.
    const std::string outcome = !mode                  ? mode.error().message()
                                : *mode == Mode::btrfs ? "btrfs"
                                                       : "hardlinks";
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(findings(c.setting, c.allowed, "ulvek"), c.findings);
  }
}

} // namespace
} // namespace skarvel::cow
