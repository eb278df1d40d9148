#include "engine/explore.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/process.hpp"

#include "tests/support/support.hpp"

namespace skarvel::explore {
namespace {

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/fixtures/explore" / name);
}

Change added(std::string path) { return {ChangeKind::added, std::move(path)}; }
Change removed(std::string path) { return {ChangeKind::removed, std::move(path)}; }
Change changed(std::string path) { return {ChangeKind::changed, std::move(path)}; }

Target ssh_target() {
  Target target;
  target.name = "laptop";
  target.backend = Backend::ssh;
  target.host = "nas";
  target.user = "me";
  target.dest = "/srv/it's/";
  return target;
}

TEST(ExploreFind, ReadsNulEndedRecordsWithAnyNameSortedByPath) {
  const auto entries = parse_find(fixture("find_listing.bin"));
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

TEST(ExploreFind, RemoteListingStaysInTheSnapshotAndQuotesEverything) {
  const Target target = ssh_target();
  EXPECT_EQ(list_cmd(target, "2024-03-05T10-00-00", "", Depth::one),
            "cd -- '/srv/it'\\''s/laptop/2024-03-05T10-00-00' || exit 2; "
            "if [ -d '.' ] && [ ! -L '.' ]; then exec find '.' '-mindepth' '1' '-maxdepth' '1' "
            "'-printf' '%y %s %T@ %M %P\\0'; elif [ -e '.' ] || [ -L '.' ]; then exec find '.' "
            "'-maxdepth' '0' '-printf' '%y %s %T@ %M %f\\0'; else exit 3; fi");
  const std::string nested = list_cmd(target, "2024-03-05T10-00-00", "a b/$(x)/c", Depth::all);
  EXPECT_NE(nested.find("[ -L 'a b' ] && exit 3; [ -L 'a b/$(x)' ] && exit 3; "), std::string::npos)
      << nested;
  EXPECT_NE(nested.find("exec find 'a b/$(x)/c' '-mindepth' '1' '-printf'"), std::string::npos)
      << nested;
  EXPECT_EQ(parents("a/b/c"), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_TRUE(parents("top").empty());
}

// The remote line runs under a real shell here, against a tree with links at several depths.
TEST(ExploreLinks, RemoteLineNamesTheFirstLinkAboveThePath) {
  test::TempDir dir;
  Target target = ssh_target();
  target.dest = dir.path().string();
  const std::string name = "2024-03-05T10-00-00";
  const std::filesystem::path snap = dir / "laptop" / name;
  std::filesystem::create_directories(snap / "h2" / "proj" / "deep");
  std::filesystem::create_directories(snap / "it's $(x)" / "sub");
  test::write_file(snap / "h2" / "file", "x");
  std::filesystem::create_symlink("/", snap / "h");
  std::filesystem::create_symlink("proj", snap / "h2" / "cur");
  std::filesystem::create_symlink("../h2", snap / "it's $(x)" / "sub" / "up");
  struct Case {
    const char* path;
    std::string said;
  };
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
    EXPECT_EQ(ran->code, 0) << ran->err;
    EXPECT_EQ(ran->out, c.said);
  }
}

TEST(ExploreLinks, RcloneListingTellsALinkFromAFolder) {
  const std::vector<Entry> entries = {{"cur.rclonelink", false, 20, 0, {}},
                                      {"docs", true, 0, 0, {}},
                                      {"file", false, 1, 0, {}},
                                      {"x.rclonelink", true, 0, 0, {}}};
  struct Case {
    const char* leaf;
    Found found;
  };
  for (const Case& c :
       {Case{"docs", Found::folder}, Case{"cur", Found::link}, Case{"file", Found::other},
        Case{"missing", Found::other}, Case{"x", Found::other}, Case{"cu", Found::other}}) {
    SCOPED_TRACE(c.leaf);
    EXPECT_EQ(find_in(entries, c.leaf), c.found);
  }
}

// Names reach the readers as the file system holds them, and every line shows each in the
// one escaped spelling, so that none can pass for a line of its own.
TEST(ExploreNames, ReadRawAndShownEscaped) {
  const std::string hostile = "evil\n+ injected\t\x1b[2J\xff.txt";
  const std::string shown = "evil\\n+ injected\\t\\x1b[2J\\xff.txt";
  const auto found = parse_find("f 1 5.0 -rw-r--r-- sub/" + hostile + std::string(1, '\0'));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->front().path, "sub/" + hostile);
  EXPECT_EQ(render_entries(*found, false), std::vector<std::string>{"sub/" + shown});
  EXPECT_TRUE(render_entries(*found, true).front().ends_with("  sub/" + shown));
  EXPECT_EQ(render_change(added(hostile)), "+ " + shown);
  EXPECT_EQ(parse_itemized(">f+++++++++ evil\\#012+ injected\\#033[2J.txt\n"),
            std::vector<Change>{added("evil\n+ injected\x1b[2J.txt")});

  // rclone spells control characters as their pictures.
  const auto listed = parse_lsjson(
      R"([{"Path":"evil\u240a+ injected\u2409\u241b[2J.txt","IsDir":false,"Size":1}])");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->front().path, "evil\n+ injected\t\x1b[2J.txt");
  const auto combined = parse_combined("- evil\u240a+ injected.txt\n");
  ASSERT_TRUE(combined) << combined.error().message();
  EXPECT_EQ(*combined, std::vector<Change>{added("evil\n+ injected.txt")});
}

TEST(ExploreFind, OneListingForAllSnapshotsSplitsByTheLeadingName) {
  EXPECT_EQ(list_all_cmd(ssh_target(), {"2024-03-06T10-00-00", "2024-03-05T10-00-00"}),
            "cd -- '/srv/it'\\''s/laptop' || exit 2; exec find '2024-03-06T10-00-00' "
            "'2024-03-05T10-00-00' -mindepth 1 -printf '%y %s %T@ %M %p\\0'");
  const std::vector<Entry> listed = {{"2024-03-05T10-00-00/b", false, 1, 0, {}},
                                     {"2024-03-05T10-00-00/a", true, 0, 0, {}},
                                     {"2024-03-06T10-00-00/a/x", false, 2, 0, {}},
                                     {"2024-03-07T00-00-00/unfinished", false, 3, 0, {}},
                                     {"2024-03-05T10-00-00.incomplete", false, 0, 0, {}}};
  EXPECT_EQ(by_snapshot(listed, {"2024-03-06T10-00-00", "2024-03-05T10-00-00", "empty"}),
            (std::vector<std::vector<Entry>>{
                {{"a/x", false, 2, 0, {}}}, {{"a", true, 0, 0, {}}, {"b", false, 1, 0, {}}}, {}}));
}

TEST(ExploreDiff, ReadsItemizedChangesOfFilesAndLinks) {
  EXPECT_EQ(parse_itemized(fixture("rsync_itemized.txt")),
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

TEST(ExploreDiff, RunsRsyncOnTheDestinationWithTheNewSnapshotAsSender) {
  EXPECT_EQ(
      diff_cmd(ssh_target(), "2024-03-05T10-00-00", "2024-03-06T10-00-00"),
      "rsync '-a' '--dry-run' '--itemize-changes' '--delete' '--' "
      "'/srv/it'\\''s/laptop/2024-03-06T10-00-00/' '/srv/it'\\''s/laptop/2024-03-05T10-00-00/'");
}

TEST(ExploreDiff, ReadsRcloneCombinedOldAgainstNew) {
  const auto changes = parse_combined(fixture("check_combined.txt"));
  ASSERT_TRUE(changes);
  EXPECT_EQ(*changes,
            (std::vector<Change>{changed("Docs/a.txt"), removed("Docs/b.txt"),
                                 added("Docs/new folder/d e.txt"), changed("Docs/same.txt")}));
  const auto failed = parse_combined("= a\n! broken/file\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rclone could not compare 'broken/file'");
}

TEST(ExploreDiff, NewTimesOfFilesInBothAreChangesAndMergeOncePerPath) {
  const std::vector<Entry> old_entries = {{"a", false, 1, 10, {}},
                                          {"d", true, 0, 10, {}},
                                          {"gone", false, 1, 10, {}},
                                          {"same", false, 1, 10, {}}};
  const std::vector<Entry> new_entries = {{"a", false, 1, 11, {}},
                                          {"d", true, 0, 99, {}},
                                          {"new", false, 1, 12, {}},
                                          {"same", false, 1, 10, {}}};
  const auto times = time_changes(old_entries, new_entries);
  EXPECT_EQ(times, std::vector<Change>{changed("a")});
  EXPECT_EQ(merged({removed("gone"), changed("a")}, times),
            (std::vector<Change>{changed("a"), removed("gone")}));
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
  EXPECT_EQ(usage_cmd(ssh_target(), {"2024-03-05T10-00-00"}),
            "cd -- '/srv/it'\\''s/laptop' || exit 2; find '2024-03-05T10-00-00' '-type' 'f' "
            "'-printf' '%i %n %s %H\\0'");
}

TEST(ExploreRclone, ReadsListingsSizesAndTimes) {
  const auto listing = parse_lsjson(fixture("lsjson_recursive.json"));
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_FALSE(listing->empty());
  EXPECT_EQ(listing->front(), (Entry{"a.txt", false, 10, 999993600, {}}));
  const auto folder = std::ranges::find(*listing, std::string("new folder"), &Entry::path);
  ASSERT_NE(folder, listing->end());
  EXPECT_TRUE(folder->folder);
  EXPECT_EQ(folder->size, 0U);

  const auto stat = parse_lsjson(fixture("lsjson_stat.json"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(*stat, (std::vector<Entry>{{"a.txt", false, 10, 999993600, {}}}));
  for (const std::string bad : {"", "[{\"Path\": 1}]", "\"text\"", "[{\"Path\": \"a\"}]"}) {
    SCOPED_TRACE(bad);
    const auto read = parse_lsjson(bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "could not read rclone's listing");
  }

  const auto size = parse_size(fixture("size.json"));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 21U);
  EXPECT_FALSE(parse_size("{\"count\": 1}"));

  struct Time {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  for (const Time& t :
       {Time{"2001-09-09T01:46:40Z", 1000000000},
        Time{"2001-09-09T03:46:40.999999999+02:00", 1000000000},
        Time{"2001-09-08T20:16:40-05:30", 1000000000}, Time{"1969-12-31T23:59:59Z", -1},
        Time{"2001-13-09T01:46:40Z", {}}, Time{"2001-09-09T01:46:40", {}}, Time{"yesterday", {}}}) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(parse_rfc3339(t.text), t.seconds);
  }
}

TEST(ExploreMount, ArgumentsShowOnlyCompleteSnapshotsReadOnly) {
  EXPECT_EQ(rclone_mount_args("kcrypt:vault", "/mnt/view",
                              {"2024-03-06T10-00-00", "2024-03-05T10-00-00"}),
            (std::vector<std::string>{"mount", "--read-only", "--filter=+ /2024-03-06T10-00-00/**",
                                      "--filter=+ /2024-03-05T10-00-00/**", "--filter=- **", "--",
                                      "kcrypt:vault", "/mnt/view"}));
  Target target = ssh_target();
  target.port = 2222;
  target.key = "/keys/a,b\\c";
  target.password = "env:PW";
  EXPECT_EQ(sshfs_args(target, "/mnt/view"),
            (std::vector<std::string>{
                "-f", "-o", "ro", "-o", "port=2222", "-o", "IdentityFile=/keys/a\\,b\\\\c", "-o",
                "StrictHostKeyChecking=accept-new", "-o", "ServerAliveInterval=15", "-o",
                "PasswordAuthentication=yes", "-o", "KbdInteractiveAuthentication=yes",
                "me@nas:/srv/it's/laptop", "/mnt/view"}));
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
