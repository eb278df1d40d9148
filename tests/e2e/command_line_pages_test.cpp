// The help pages, usage errors and exit statuses, byte for byte. tests/fixtures/cli/pages.txt
// holds, for each command line, what the program printed and returned when the file was
// written: every help page, the group and help commands, and lines the parser rejects (unknown
// commands and options, missing and malformed values, flags given a value). Any change to a
// command's grammar shows here as a difference to review. To rewrite the file after such a
// change (and after adding a "$ skarvel ..." line for a new case), run the test with
// SKARVEL_WRITE_PAGES=1 and review the difference.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace skarvel {
namespace {

constexpr std::string_view prompt = "$ skarvel";

// The command lines of the file: the words after "$ skarvel", one case a line.
std::vector<std::vector<std::string>> command_lines(const std::string& pages) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(pages);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prompt)) {
      continue;
    }
    std::istringstream words(line.substr(prompt.size()));
    std::vector<std::string>& args = lines.emplace_back();
    for (std::string word; words >> word;) {
      args.push_back(word);
    }
  }
  return lines;
}

// One case as the file writes it.
std::string page(const std::vector<std::string>& args, const process::Exit& exit) {
  std::string text(prompt);
  for (const std::string& arg : args) {
    text += " " + arg;
  }
  return text + "\nstatus: " + std::to_string(exit.code) + "\n--- stdout\n" + exit.out +
         "--- stderr\n" + exit.err + "--- end\n";
}

TEST(CommandLinePages, AreByteForByteThoseOfTheFile) {
  const std::filesystem::path file =
      test::source_dir() / "tests" / "fixtures" / "cli" / "pages.txt";
  const std::string expected = test::read_file(file);
  const std::vector<std::vector<std::string>> lines = command_lines(expected);
  ASSERT_FALSE(lines.empty());
  const bool write = std::getenv("SKARVEL_WRITE_PAGES") != nullptr;
  test::TempDir dir;
  std::string actual;
  for (const std::vector<std::string>& args : lines) {
    const std::string one =
        page(args, test::run_skarvel({args, dir.path(), {{"HOME", dir.path().string()}}, ""}));
    // Each case on its own too, so a failure names the command line.
    EXPECT_TRUE(write || expected.find(one) != std::string::npos) << one;
    actual += one;
  }
  if (write) {
    test::write_file(file, actual);
    return;
  }
  EXPECT_EQ(actual, expected);
}

} // namespace
} // namespace skarvel
