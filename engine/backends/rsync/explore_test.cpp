#include "engine/backends/rsync/explore.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace skarvel::rsync {
namespace {

using explore::Change;
using explore::ChangeKind;
using explore::Entry;
using explore::Usage;

Change added(std::string path) { return {ChangeKind::added, std::move(path)}; }
Change removed(std::string path) { return {ChangeKind::removed, std::move(path)}; }
Change changed(std::string path) { return {ChangeKind::changed, std::move(path)}; }

TEST(ExploreFind, ReadsNulEndedRecordsWithAnyNameSortedByPath) {
  const auto entries = parse_find(test::fixture("explore", "find_listing.bin"));
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> paths;
  for (const auto& entry : *entries) {
    paths.push_back(entry.path + (entry.folder ? "/" : ""));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"Docs/", "Docs/a.txt", "Docs/link", "Docs/new folder/",
                                             "Docs/new folder/d e.txt", "Docs/same.txt",
                                             "Docs/sub/", "Docs/sub/line\nbreak.txt", "keep.txt"}));
  EXPECT_EQ(entries->at(1), (Entry{"Docs/a.txt", false, 10, 999993600, "-rw-r--r--"}));
  EXPECT_EQ(entries->at(8), (Entry{"keep.txt", false, 2, 999993600, "-rw-------"}));
  EXPECT_EQ(entries->at(2).mode, "lrwxrwxrwx");
}

TEST(ExploreFind, RefusesMalformedRecords) {
  for (const std::string record : {"f 12 1.5 -rw-r--r--", "f x 1.5 -rw-r--r-- a", "f 1 y - a"}) {
    SCOPED_TRACE(record);
    const auto entries = parse_find(record + std::string(1, '\0'));
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message(), "could not read the listing of find: " + record);
  }
  EXPECT_EQ(parse_find("f 3 -86400.25 -rw-r--r-- old")->front().mtime, -86400);
}

// Names reach the readers as the file system holds them, and every line shows each in the
// one escaped spelling, so that none can pass for a line of its own.
TEST(ExploreNames, ReadRawAndShownEscaped) {
  const std::string hostile = "evil\n+ injected\t\x1b[2J\xff.txt";
  const std::string shown = "evil\\n+ injected\\t\\x1b[2J\\xff.txt";
  const auto found = parse_find("f 1 5.0 -rw-r--r-- sub/" + hostile + std::string(1, '\0'));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->front().path, "sub/" + hostile);
  EXPECT_EQ(explore::render_entries(*found, false), std::vector<std::string>{"sub/" + shown});
  EXPECT_TRUE(explore::render_entries(*found, true).front().ends_with("  sub/" + shown));
  EXPECT_EQ(explore::render_change(added(hostile)), "+ " + shown);
  EXPECT_EQ(parse_itemized(">f+++++++++ evil\\#012+ injected\\#033[2J.txt\n"),
            std::vector<Change>{added("evil\n+ injected\x1b[2J.txt")});
}

TEST(ExploreDiff, ReadsItemizedChangesOfFilesAndLinks) {
  EXPECT_EQ(parse_itemized(test::fixture("explore", "rsync_itemized.txt")),
            (std::vector<Change>{changed("Docs/a.txt"), removed("Docs/b.txt"), added("Docs/link"),
                                 added("Docs/new folder/d e.txt"), changed("Docs/same.txt"),
                                 changed("keep.txt")}));
  // Escaped names come back as they are; folders and other lines do not count.
  EXPECT_EQ(parse_itemized("*deleting   odd\\#012name\n*deleting   gone/\n.d..t...... Docs/\n"
                           "sending incremental file list\n"),
            (std::vector<Change>{removed("odd\nname")}));
  // In the C locale rsync escapes every byte above 127, and a backslash that would read as an
  // escape.
  EXPECT_EQ(parse_itemized(">f+++++++++ back\\#134#061slash\n"
                           ">f+++++++++ \\#303\\#234n\\#303\\#257 code.txt\n"),
            (std::vector<Change>{added("back\\#061slash"), added("Ünï code.txt")}));
}

TEST(ExploreStats, OwnBytesAreFilesWhoseEveryLinkIsInTheSnapshot) {
  using namespace std::string_literals;
  // Inode 1 is in both snapshots; 2 twice in the older one (a hard link inside it); 3 has a
  // link outside every snapshot listed; 4 is the newer one's alone.
  const std::string out = "1 2 100 2024-03-06T10-00-00\0"
                          "4 1 7 2024-03-06T10-00-00\0"
                          "1 2 100 ./2024-03-05T10-00-00/\0"
                          "2 2 30 2024-03-05T10-00-00\0"
                          "2 2 30 2024-03-05T10-00-00\0"
                          "3 2 5 /abs/root/2024-03-05T10-00-00\0"s;
  const auto usage = parse_usage(out, {"2024-03-06T10-00-00", "2024-03-05T10-00-00", "empty"});
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(
      *usage,
      (Usage{{{"2024-03-06T10-00-00", 107, 7}, {"2024-03-05T10-00-00", 165, 30}, {"empty", 0, 0}},
             142}));
  const auto bad = parse_usage("1 x 3 s\0"s, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "could not read the file sizes: 1 x 3 s");
}

} // namespace
} // namespace skarvel::rsync
