/*
 * Checks how lines and documents of the command line's JSON output become typed records, and how a
 * finished run is summed up in words. Single lines are written inline as raw strings, while whole
 * query documents come from fixture files. Where a reader may return nothing, a failure or another
 * alternative, the tests assert the expected result before looking inside, so a mismatch ends the
 * test there rather than reading an absent value.
 */
#include "desktop/events.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace skarvel::desktop::events {
namespace {

// The path starts at the source directory, so the tests find their fixtures whatever directory
// they are started in.
std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests" / "fixtures" / "json" / name);
}

// The optional and the alternative held by the variant are checked together before std::get, which
// would throw on any other alternative.
TEST(DesktopEvents, LinesBecomeTypedEvents) {
  const auto started = read_event(R"({"type":"target","target":"nas","label":"backup@nas:/b"})");
  ASSERT_TRUE(started && std::holds_alternative<TargetStarted>(*started));
  EXPECT_EQ(std::get<TargetStarted>(*started).label, "backup@nas:/b");

  const auto command = read_event(R"({"type":"command","argv":["rsync","-a","--","/x/"]})");
  ASSERT_TRUE(command && std::holds_alternative<ToolStarted>(*command));
  EXPECT_EQ(std::get<ToolStarted>(*command).argv,
            (std::vector<std::string>{"rsync", "-a", "--", "/x/"}));

  // The two output lines differ in more than their stream: the second has no "target" member and
  // must still be read as tool output.
  const auto output =
      read_event(R"({"type":"output","target":"nas","stream":"stderr","line":"oops"})");
  ASSERT_TRUE(output && std::holds_alternative<ToolOutput>(*output));
  EXPECT_EQ(std::get<ToolOutput>(*output).stream, Stream::err);
  EXPECT_EQ(std::get<ToolOutput>(*output).line, "oops");
  const auto out = read_event(R"({"type":"output","stream":"stdout","line":"sent 4 bytes"})");
  ASSERT_TRUE(out && std::holds_alternative<ToolOutput>(*out));
  EXPECT_EQ(std::get<ToolOutput>(*out).stream, Stream::out);

  // A null member must give an empty optional, not zero: "files" is unknown here, while "total"
  // and "percent" carry numbers.
  const auto progress =
      read_event(R"({"type":"progress","bytes":50,"total":200,"files":null,"percent":25})");
  ASSERT_TRUE(progress && std::holds_alternative<Progress>(*progress));
  EXPECT_EQ(std::get<Progress>(*progress).total, 200u);
  EXPECT_FALSE(std::get<Progress>(*progress).files);
  EXPECT_EQ(std::get<Progress>(*progress).percent, 25u);

  // Both lists must keep the order of the line, so "b" stays before "a".
  const auto plan = read_event(
      R"({"type":"prune_plan","target":"nas","kept":["b","a"],"deleted":["z"],"total":3,"dry_run":false})");
  ASSERT_TRUE(plan && std::holds_alternative<PrunePlan>(*plan));
  EXPECT_EQ(std::get<PrunePlan>(*plan).kept, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(std::get<PrunePlan>(*plan).deleted, (std::vector<std::string>{"z"}));

  const auto restored = read_event(
      R"({"type":"restored","target":"nas","snapshot":"2024-03-07T21-05-09","to":"/tmp/r","dry_run":false})");
  ASSERT_TRUE(restored && std::holds_alternative<Restored>(*restored));
  EXPECT_EQ(std::get<Restored>(*restored).to, "/tmp/r");

  const auto check =
      read_event(R"({"type":"check","subject":"dest writable","passed":false,"detail":"ro"})");
  ASSERT_TRUE(check && std::holds_alternative<Check>(*check));
  EXPECT_FALSE(std::get<Check>(*check).passed);
  EXPECT_EQ(std::get<Check>(*check).detail, "ro");

  // 72.4 seconds are shown as 1m 12s, 1204 files get a thousands separator, and the null error
  // leaves the optional empty.
  const auto done = read_event(
      R"({"type":"done","target":"nas","ok":true,"error":null,"seconds":72.4,"files":1204,"bytes_sent":4,"bytes_copied":null})");
  ASSERT_TRUE(done && std::holds_alternative<Done>(*done));
  EXPECT_EQ(summary(std::get<Done>(*done)), "done in 1m 12s — 1,204 files, 4 B sent");
  EXPECT_FALSE(std::get<Done>(*done).error);
}

// Only a blank line gives no event. Plain text, an unknown type, JSON that is not an object and a
// "done" line cut short all come back as Other with their text unchanged.
TEST(DesktopEvents, WhatIsNoEventIsKeptAsText) {
  EXPECT_FALSE(read_event("  "));
  const std::string lines[] = {"rsync: some plain line", R"({"type":"later-kind","x":1})", "[1,2]",
                               R"({"type":"done","ok":)"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const auto event = read_event(line);
    ASSERT_TRUE(event && std::holds_alternative<Other>(*event));
    EXPECT_EQ(std::get<Other>(*event).text, line);
  }
}

// Seconds are cut, not rounded, so 3.9 shows as 3s. Counts that are not set leave no trace in the
// text, one file is singular, and a failure without an error still gets a reason.
TEST(DesktopEvents, DoneSummaries) {
  const struct {
    Done done;
    std::string shown;
  } cases[] = {
      {{.ok = true, .seconds = 3.9}, "done in 3s"},
      {{.ok = true, .seconds = 1, .files = 1, .bytes_sent = 4}, "done in 1s — 1 file, 4 B sent"},
      {{.ok = false, .error = "interrupted", .seconds = 12}, "failed after 12s: interrupted"},
      {{.ok = false, .seconds = 0}, "failed after 0s: no reason given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(summary(c.done), c.shown);
  }
}

// The documents of the queries, as the command line printed them for a local disk with two
// snapshots.
TEST(DesktopEvents, QueryDocuments) {
  // The order of the document is kept: the snapshot ending in 25 precedes the one ending in 24.
  const auto list = read_list(fixture("list.json"));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].snapshots,
            (std::vector<std::string>{"2027-01-03T13-37-25", "2027-01-03T13-37-24"}));

  const auto listing = read_listing(fixture("ls.json"));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->path, "Documents");
  ASSERT_EQ(listing->entries.size(), 3u);
  EXPECT_EQ(listing->entries[0].path, "a.txt");
  EXPECT_EQ(listing->entries[0].size, 14u);
  EXPECT_TRUE(listing->entries[2].is_dir());
  // A directory entry has no size, which must stay distinct from a size of zero.
  EXPECT_FALSE(listing->entries[2].size);

  const auto found = read_find(fixture("find.json"));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[1].matches.at(0).size, 6u);

  const auto changes = read_diff(fixture("diff.json"));
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(changes->old_snapshot, "2027-01-03T13-37-24");
  EXPECT_EQ(changes->added.at(0).path, "Documents/c.txt");
  EXPECT_EQ(changes->removed.at(0).path, "Documents/sub/b.txt");
  EXPECT_EQ(changes->changed.at(0).differs, (std::vector<std::string>{"size", "mtime"}));

  // An optional compared with a number is unequal when empty, so the check on the total also fails
  // if the total is missing.
  const auto stats = read_stats(fixture("stats.json"));
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->total, 26u);
  EXPECT_EQ(stats->snapshots.at(1).size, 8u);
}

// Text that is no JSON is checked by its prefix alone, leaving the reason open, while valid JSON
// of the wrong shape has a fixed message. The empty array is valid JSON too, but not what the
// stats reader accepts.
TEST(DesktopEvents, BrokenDocumentsAreErrorsNamingTheCommand) {
  const auto not_json = read_listing("error text");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().message().starts_with("unexpected output of skarvel ls: "));
  const auto wrong_shape = read_list(R"({"target":"x"})");
  ASSERT_FALSE(wrong_shape);
  EXPECT_EQ(wrong_shape.error().message(), "unexpected output of skarvel list: not a JSON array");
  EXPECT_FALSE(read_stats("[]"));
}

} // namespace
} // namespace skarvel::desktop::events
