/*
 * Checks the naming, path and quoting helpers, mostly through tables of inputs with their exact
 * expected results. The quoting is tested twice: once against literal text, and once by letting a
 * shell read the word back.
 */
#include "engine/snapshot.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/support.hpp"

namespace skarvel::snapshot {
namespace {

// Sets only the two fields the path builders read; the others keep their defaults.
Target target_at(std::string dest, std::string name = "laptop") {
  Target target;
  target.name = std::move(name);
  target.dest = std::move(dest);
  return target;
}

using test::sh;

TEST(SnapshotName, IsTimestampAcceptsOnlyRealNamesInThePattern) {
  struct Case {
    std::string text;
    bool expected;
  };
  // The refused names fail at different checks: "2024-3-07T21-05-09" has 18 characters,
  // "2024-03-07 21:05:09" has the right 19 but no "T" at index 10, and "2024-02-30T00-00-00" fits
  // the pattern but is no real date.
  const std::vector<Case> cases{
      {"2024-03-07T21-05-09", true},
      {"2024-02-29T23-59-59", true},
      {"latest", false},
      {".incomplete-2024-03-07T21-05-09", false},
      {"2024-02-30T00-00-00", false},
      {"2023-02-29T00-00-00", false},
      {"2024-03-07T24-00-00", false},
      {"2024-03-07T21-05-09.old", false},
      {"2024-03-07 21:05:09", false},
      {"2024-3-07T21-05-09", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // EXPECT failures do not end the loop, so the trace tells which case failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_timestamp(c.text), c.expected);
  }
}

TEST(SnapshotName, TimestampFormatsLocalTime) {
  const std::string now = timestamp();
  EXPECT_EQ(now.size(), 19U);
  EXPECT_TRUE(is_timestamp(now)) << now;
}

TEST(SnapshotLayout, RootDropsOnlyTrailingSlashes) {
  struct Case {
    std::string dest;
    std::string root;
  };
  // Doubled slashes inside the path stay as they are; only those at the end are removed.
  const std::vector<Case> cases{
      {"/srv/backups", "/srv/backups/laptop"},     {"/srv/backups/", "/srv/backups/laptop"},
      {"/srv/backups//", "/srv/backups/laptop"},   {"/", "/laptop"},
      {"//srv//backups", "//srv//backups/laptop"}, {"backups", "backups/laptop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    EXPECT_EQ(snapshot_root(target_at(c.dest)), c.root);
  }
}

TEST(SnapshotLayout, DirectoriesEndInASlashAndAreNotQuoted) {
  // The space and the quote show that the paths come back raw, so quoting for a shell is left to
  // the caller.
  const Target target = target_at("/srv/my backups/", "it's");
  EXPECT_EQ(snapshot_dir(target, "2024-03-07T21-05-09"),
            "/srv/my backups/it's/2024-03-07T21-05-09/");
  EXPECT_EQ(incomplete_dir(target, "2024-03-07T21-05-09"),
            "/srv/my backups/it's/.incomplete-2024-03-07T21-05-09/");
}

TEST(ShellQuote, AlwaysQuotesAndEscapesSingleQuotes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"it's", R"('it'\''s')"}, {"", "''"},
      {"plain", "'plain'"},     {"$HOME `x` \"y\" *", "'$HOME `x` \"y\" *'"},
      {"''", R"(''\'''\''')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shell_quote(c.in), c.out);
  }
}

TEST(ShellQuote, TheShellReadsBackOneWordWithTheOriginalText) {
  for (const std::string text : {"it's", "", " a  b ", "'$(touch x)'", "a\nb", "\\'\\"}) {
    SCOPED_TRACE(text);
    // printf repeats its format for each argument, so text split into two words would print two
    // bars. The bar also marks where the word ends, which makes trailing spaces count.
    const auto exit = sh("printf '%s|' " + shell_quote(text));
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.out, text + "|");
  }
}

} // namespace
} // namespace skarvel::snapshot
