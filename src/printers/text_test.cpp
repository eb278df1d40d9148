/*
 * Checks the two functions that build strings, `command_line` and `summary`, by exact comparison
 * and without a printer.
 */
#include "src/printers/text.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/recorder.hpp"

namespace skarvel::printers {
namespace {

using namespace std::chrono_literals;

TEST(TextPrinter, CommandLineQuotesOnlyArgumentsWithASpace) {
  EXPECT_EQ(command_line({}), "");
  // Quotes are added for a space only: "it's" stays bare, and the empty last argument leaves just
  // the trailing space.
  EXPECT_EQ(command_line({"a", "b c", "it's", "d'e f", ""}), "a 'b c' it's 'd'e f' ");
}

TEST(TextPrinter, SummaryLine) {
  using transfer::Figures;
  // 312,200,000 bytes divided by 1,048,576 are about 297.74, shown with one decimal.
  EXPECT_EQ(summary(72s, Figures{1204, 312'200'000}, DryRun::no),
            "  done in 1m 12s — 1,204 files, 297.7 MiB sent");
  EXPECT_EQ(summary(3s, Figures{1, 4200}, DryRun::yes),
            "  done in 3s — 1 file, 4.1 KiB would send");
  EXPECT_EQ(summary(0s, Figures{0, 0}, DryRun::no), "  done in 0s — 0 files, 0 B sent");
  EXPECT_EQ(summary(12s, std::nullopt, DryRun::no), "  done in 12s");
  EXPECT_EQ(summary(4s, Figures{1, 1'258'291, 8}, DryRun::no),
            "  done in 4s — 1 file, 1.2 MiB sent, 8 copied on the server");
  // Copied files are reported even when none were sent.
  EXPECT_EQ(summary(0s, Figures{0, 0, 1204}, DryRun::yes),
            "  done in 0s — 0 files, 0 B would send, 1,204 copied on the server");
}

} // namespace
} // namespace skarvel::printers
