#include "engine/transfer.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace skarvel::transfer {

void PrintTo(const Figures& figures, std::ostream* os) {
  *os << figures.files << " files, " << figures.bytes << " bytes";
}

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/fixtures/transfer" / name);
}

// rsync's --stats report as rsync 3 prints it with --human-readable, captured from real runs.
TEST(TransferRead, RsyncStats) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<Figures> figures;
  };
  const Case cases[] = {
      // 1,205 files of 1000 bytes and one of 311,000,000: "312.20M" (units of 1000).
      {"a first backup", fixture("rsync_backup.txt"), Figures{1205, 312'200'000}},
      // Everything hard-linked from the previous snapshot: nothing sent.
      {"nothing changed", fixture("rsync_unchanged.txt"), Figures{0, 0}},
      // 2048 + 1,500,000 + 6 bytes; the file list of --verbose comes first.
      {"a dry run", fixture("rsync_dry_run.txt"), Figures{3, 1'500'000}},
      // The meter's lines are redrawn with CR in front of the report.
      {"with the progress meter", fixture("rsync_progress.txt"), Figures{3, 1'500'000}},
      // A locale whose decimal mark is a comma uses '.' between thousands.
      {"comma as the decimal mark",
       "Number of regular files transferred: 1.204\nTotal transferred file size: 4,20G bytes\n",
       Figures{1204, 4'200'000'000}},
      {"plain bytes",
       "Number of regular files transferred: 2\nTotal transferred file size: 961 "
       "bytes\n",
       Figures{2, 961}},
      {"no report (killed before it)", "sending incremental file list\nsrc/\n", std::nullopt},
      {"half a report", "Number of regular files transferred: 2\n", std::nullopt},
      {"a figure that is no number",
       "Number of regular files transferred: many\nTotal transferred file size: 1 bytes\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_rsync_stats(c.out), c.figures);
  }
}

// rclone's closing statistics on stderr with -v, captured from real runs of rclone 1.60.
TEST(TransferRead, RcloneStats) {
  struct Case {
    const char* name;
    std::string err;
    std::optional<Figures> figures;
  };
  // "1.432 MiB", rounded by rclone, read back as 1.432 × 2^20.
  constexpr std::uint64_t three_files = 1'501'561;
  const Case cases[] = {
      {"a copy", fixture("rclone_copy.txt"), Figures{3, three_files}},
      // No count line at all when nothing was transferred.
      {"nothing to transfer", fixture("rclone_nothing.txt"), Figures{0, 0}},
      {"a dry run (NOTICE level)", fixture("rclone_dry_run.txt"), Figures{3, three_files}},
      {"with --progress", fixture("rclone_progress.txt"), Figures{3, three_files}},
      // Reports every second under a bandwidth limit: the last one counts, not "0 / 1".
      {"several reports", fixture("rclone_periodic.txt"), Figures{1, 2'999'976}},
      {"a failed copy", fixture("rclone_failed.txt"), Figures{0, 0}},
      {"bytes only", "Transferred:   \t         12 B / 12 B, 100%, 0 B/s, ETA -\n", Figures{0, 12}},
      {"no statistics", "2026/12/21 06:45:39 INFO  : a.txt: Copied (new)\n", std::nullopt},
      {"a count without its bytes", "Transferred:            3 / 3, 100%\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_rclone_stats(c.err), c.figures);
  }
}

// Fixture lines as the tools write them, a meter's redraw each.
TEST(TransferRead, MeterLines) {
  const struct {
    const char* line;
    std::optional<Meter> rsync;
    std::optional<Meter> rclone;
  } cases[] = {
      {"      1,238,099 100%  146.38MB/s    0:00:00 (xfr#5, to-chk=0/6)",
       Meter{.bytes = 1238099, .files = 5, .percent = 100}, std::nullopt},
      {"          1.50M  45%    1.23MB/s    0:00:01 (xfr#12, ir-chk=1003/1020)",
       Meter{.bytes = 1'500'000, .files = 12, .percent = 45}, std::nullopt},
      {"              0   0%    0.00kB/s    0:00:00", Meter{.bytes = 0, .percent = 0},
       std::nullopt},
      {"Transferred:   \t    1.500 MiB / 3 MiB, 50%, 512 KiB/s, ETA 3s", std::nullopt,
       Meter{.bytes = 1'572'864, .total = 3'145'728, .percent = 50}},
      {"Transferred:          2 KiB / 2 KiB, 100%, 0 B/s, ETA -", std::nullopt,
       Meter{.bytes = 2048, .total = 2048, .percent = 100}},
      // The line of counts, rsync's closing report and a file's name are no meter.
      {"Transferred:            3 / 3, 100%", std::nullopt, std::nullopt},
      {"Total transferred file size: 1,238,099 bytes", std::nullopt, std::nullopt},
      {"Documents/100% done.txt", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(read_rsync_meter(c.line), c.rsync);
    EXPECT_EQ(read_rclone_meter(c.line), c.rclone);
  }
}

TEST(TransferFormat, Durations) {
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {0ms, "0s"},      {999ms, "0s"},    {12s, "12s"},       {59'999ms, "59s"},
      {60s, "1m 0s"},   {72s, "1m 12s"},  {3599s, "59m 59s"}, {3600s, "1h 0m"},
      {7530s, "2h 5m"}, {7559s, "2h 5m"}, {100h, "100h 0m"},  {-5s, "0s"},
  };
  for (const auto& [elapsed, text] : cases) {
    EXPECT_EQ(duration(elapsed), text) << elapsed.count();
  }
}

TEST(TransferFormat, CountsWithThousandsSeparators) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {1204, "1,204"},
      {12'345'678, "12,345,678"},
      {18'446'744'073'709'551'615ULL, "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, text] : cases) {
    EXPECT_EQ(count(n), text) << n;
  }
}

// rclone counts a server-side copy as a transfer: the copies come off the files and bytes sent.
TEST(TransferFigures, ServerSideCopiesAreCountedApart) {
  EXPECT_EQ(server_copied("2027/01/03 14:15:13 INFO  : sub/a b.txt: Copied (server-side copy)"),
            std::optional<std::string_view>("sub/a b.txt"));
  EXPECT_EQ(server_copied("2027/01/03 14:15:13 INFO  : a.txt: Copied (new)"), std::nullopt);
  EXPECT_EQ(with_server_copies(Figures{9, 13'000}, 8, 12'000), (Figures{1, 1'000, 8, 12'000}));
  // Sizes that changed since rclone counted them never take the figures below zero.
  EXPECT_EQ(with_server_copies(Figures{2, 100}, 3, 500), (Figures{0, 0, 3, 500}));
  // A copy without server-side copies still says it counted them; the sum keeps them.
  Figures sum = with_server_copies(Figures{4, 40}, 0, 0);
  EXPECT_EQ(sum, (Figures{4, 40, 0, 0}));
  sum += Figures{1, 10};
  EXPECT_EQ(sum, (Figures{5, 50, 0, 0}));
}

TEST(TransferArgs, ProgressGoesInFrontOfTheTransportOrThePaths) {
  EXPECT_EQ(
      rsync_progress({"-aAX", "--stats", "-e", "ssh -p 22", "--", "/src", "u@h:/d/"}),
      (Args{"-aAX", "--stats", "--info=progress2", "-e", "ssh -p 22", "--", "/src", "u@h:/d/"}));
  // A source named "-e" stays behind the "--".
  EXPECT_EQ(rsync_progress({"-aAX", "--stats", "--", "-e", "/d/"}),
            (Args{"-aAX", "--stats", "--info=progress2", "--", "-e", "/d/"}));
  EXPECT_EQ(rclone_progress({"copy", "-v", "--links", "--", "/src", "kcrypt:x/--"}),
            (Args{"copy", "-v", "--links", "--progress", "--", "/src", "kcrypt:x/--"}));
  EXPECT_EQ(rclone_progress({"copy", "-v"}), (Args{"copy", "-v", "--progress"}));
}

} // namespace
} // namespace skarvel::transfer
