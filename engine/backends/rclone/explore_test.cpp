/*
 * Checks the argument lists and output readers on literal text and stored fixtures, without
 * running rclone. Tables of cases cover the links, the malformed listings and the times, with
 * `SCOPED_TRACE` naming the case that failed. Expected lists are written in sorted order, because
 * the readers sort before they return. The time parser of the engine's shared explore code is
 * tested here too, as listings depend on it.
 */
#include "engine/backends/rclone/explore.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace skarvel::rclone {
namespace {

using explore::Change;
using explore::ChangeKind;
using explore::Entry;

Change added(std::string path) { return {ChangeKind::added, std::move(path)}; }
Change removed(std::string path) { return {ChangeKind::removed, std::move(path)}; }
Change changed(std::string path) { return {ChangeKind::changed, std::move(path)}; }

TEST(ExploreLinks, RcloneListingTellsALinkFromAFolder) {
  const std::vector<Entry> entries = {{"cur.rclonelink", false, 20, 0, {}},
                                      {"docs", true, 0, 0, {}},
                                      {"file", false, 1, 0, {}},
                                      {"x.rclonelink", true, 0, 0, {}}};
  struct Case {
    const char* leaf;
    Found found;
  };
  // "x" is no link because "x.rclonelink" is a folder here. "cu" begins "cur.rclonelink" but would
  // need 13 characters, not 14, so a mere prefix is not enough.
  for (const Case& c :
       {Case{"docs", Found::folder}, Case{"cur", Found::link}, Case{"file", Found::other},
        Case{"missing", Found::other}, Case{"x", Found::other}, Case{"cu", Found::other}}) {
    SCOPED_TRACE(c.leaf);
    EXPECT_EQ(find_in(entries, c.leaf), c.found);
  }
}

// rclone spells control characters as their pictures; the readers give the names back raw.
TEST(ExploreNames, RcloneReadsPicturesAsTheRawNames) {
  const auto listed = parse_lsjson(
      R"([{"Path":"evil\u240a+ injected\u2409\u241b[2J.txt","IsDir":false,"Size":1}])");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->front().path, "evil\n+ injected\t\x1b[2J.txt");
  // The only real newline is the last one, so this is a single change. Decoding before splitting
  // would yield a second line, "+ injected.txt", and a false removal.
  const auto combined = parse_combined("- evil\u240a+ injected.txt\n");
  ASSERT_TRUE(combined) << combined.error().message();
  EXPECT_EQ(*combined, std::vector<Change>{added("evil\n+ injected.txt")});
}

TEST(ExploreDiff, ReadsRcloneCombinedOldAgainstNew) {
  const auto changes = parse_combined(test::fixture("explore", "check_combined.txt"));
  ASSERT_TRUE(changes);
  // The order is by path and mixes the kinds of change, so a reader that grouped them by mark
  // would fail.
  EXPECT_EQ(*changes,
            (std::vector<Change>{changed("Docs/a.txt"), removed("Docs/b.txt"),
                                 added("Docs/new folder/d e.txt"), changed("Docs/same.txt")}));
  // The "= a" line passes without a change, and the error names the path from the "! " line.
  const auto failed = parse_combined("= a\n! broken/file\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rclone could not compare 'broken/file'");
}

TEST(ExploreRclone, ReadsListingsSizesAndTimes) {
  const auto listing = parse_lsjson(test::fixture("explore", "lsjson_recursive.json"));
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_FALSE(listing->empty());
  // 999993600 is midnight UTC on 2001-09-09, 6400 seconds before the 1000000000 used in the times
  // below.
  EXPECT_EQ(listing->front(), (Entry{"a.txt", false, 10, 999993600, {}}));
  const auto folder = std::ranges::find(*listing, std::string("new folder"), &Entry::path);
  ASSERT_NE(folder, listing->end());
  EXPECT_TRUE(folder->folder);
  // A folder has no size of its own, so the entry keeps 0.
  EXPECT_EQ(folder->size, 0U);

  // A single object carries its path in Name, and must give the same entry as the array form.
  const auto stat = parse_lsjson(test::fixture("explore", "lsjson_stat.json"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(*stat, (std::vector<Entry>{{"a.txt", false, 10, 999993600, {}}}));
  // In turn: text that does not parse, a path that is not a string, JSON that is neither array nor
  // object, and an entry without IsDir.
  for (const std::string bad : {"", "[{\"Path\": 1}]", "\"text\"", "[{\"Path\": \"a\"}]"}) {
    SCOPED_TRACE(bad);
    const auto read = parse_lsjson(bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "could not read rclone's listing");
  }

  const auto size = parse_size(test::fixture("explore", "size.json"));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 21U);
  // Valid JSON without "bytes" is an error, not a size of 0.
  EXPECT_FALSE(parse_size("{\"count\": 1}"));

  struct Time {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  // The first three name one instant: 03:46:40 less two hours and 20:16:40 plus five and a half
  // both give 01:46:40 UTC, and the fraction is cut, not rounded. -1 is a real time, which is why
  // failure is an empty optional. A month 13, a missing zone and plain words are refused.
  for (const Time& t :
       {Time{"2001-09-09T01:46:40Z", 1000000000},
        Time{"2001-09-09T03:46:40.999999999+02:00", 1000000000},
        Time{"2001-09-08T20:16:40-05:30", 1000000000}, Time{"1969-12-31T23:59:59Z", -1},
        Time{"2001-13-09T01:46:40Z", {}}, Time{"2001-09-09T01:46:40", {}}, Time{"yesterday", {}}}) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(explore::parse_rfc3339(t.text), t.seconds);
  }
}

TEST(ExploreMount, ArgumentsShowOnlyCompleteSnapshotsReadOnly) {
  // Filters keep the order of the names given, and the catch-all exclusion follows the last of
  // them; the remote and the mount point come after "--".
  EXPECT_EQ(mount_args("kcrypt:vault", "/mnt/view", {"2024-03-06T10-00-00", "2024-03-05T10-00-00"}),
            (std::vector<std::string>{"mount", "--read-only", "--filter=+ /2024-03-06T10-00-00/**",
                                      "--filter=+ /2024-03-05T10-00-00/**", "--filter=- **", "--",
                                      "kcrypt:vault", "/mnt/view"}));
}

} // namespace
} // namespace skarvel::rclone
