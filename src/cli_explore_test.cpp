// The grammar of the commands that look inside snapshots: ls, find, diff, stats, mount.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "src/cli.hpp"

namespace skarvel::cli {
namespace {

// The command of a parsed line, or the status the parser settled (help: 0, rejected: 2).
std::variant<Command, int> parsed(std::vector<std::string> args) {
  // The program name goes in before any pointer is taken, because the insert shifts the strings
  // and would leave earlier c_str() pointers dangling.
  args.insert(args.begin(), "skarvel");
  std::vector<const char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  // Both streams are captured so that help and error text stays out of the test log; the text is
  // then dropped, as only the result matters here.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Parsed result = parse(static_cast<int>(argv.size()), argv.data());
  (void)testing::internal::GetCapturedStdout();
  (void)testing::internal::GetCapturedStderr();
  if (const int* status = std::get_if<int>(&result)) {
    return *status;
  }
  return std::get<Cli>(result).command;
}

// Parses the line and copies out its record as T. A settled status fails the expectation but still
// yields a default T, so the caller's checks go on instead of reading through a null pointer.
// `args` must not be empty, since front() names the command in the message.
template <typename T> T command_of(const std::vector<std::string>& args) {
  const auto result = parsed(args);
  EXPECT_TRUE(std::holds_alternative<Command>(result)) << "rejected: " << args.front();
  const Command* command = std::get_if<Command>(&result);
  const T* value = command == nullptr ? nullptr : command->get_if<T>();
  return value == nullptr ? T{} : *value;
}

TEST(CliExplore, ParsesEveryOptionAndPositional) {
  const Ls ls =
      command_of<Ls>({"ls", "-t", "nas", "-s", "2024-03-05T10-00-00", "-R", "-l", "Documents/sub"});
  EXPECT_EQ(ls.target, "nas");
  EXPECT_EQ(ls.snapshot, "2024-03-05T10-00-00");
  EXPECT_EQ(ls.path, "Documents/sub");
  EXPECT_TRUE(ls.recursive);
  EXPECT_TRUE(ls.long_form);
  const Ls plain = command_of<Ls>({"ls", "--target=nas", "--recursive", "--long"});
  EXPECT_FALSE(plain.path.has_value());
  EXPECT_TRUE(plain.recursive && plain.long_form);

  // The pattern is positional and may stand between two options.
  const Find find = command_of<Find>({"find", "-t", "nas", "*.pdf", "--snapshot", "S"});
  EXPECT_EQ(find.pattern, "*.pdf");
  EXPECT_EQ(find.snapshot, "S");

  const Diff both = command_of<Diff>({"diff", "-t", "nas", "OLD", "NEW"});
  EXPECT_EQ(both.old_snapshot, "OLD");
  EXPECT_EQ(both.new_snapshot, "NEW");
  // Both snapshots may be left out; the record then keeps two empty optionals for the command to
  // interpret.
  const Diff none = command_of<Diff>({"diff", "-t", "nas"});
  EXPECT_FALSE(none.old_snapshot || none.new_snapshot);

  EXPECT_EQ(command_of<Stats>({"stats", "-t", "nas"}).target, "nas");

  // --json, anywhere after the command name; off without it.
  EXPECT_TRUE(command_of<Ls>({"ls", "--json", "-t", "nas", "Documents"}).json);
  EXPECT_TRUE(command_of<Find>({"find", "-t", "nas", "*.pdf", "--json"}).json);
  EXPECT_TRUE(command_of<Diff>({"diff", "-t", "nas", "OLD", "--json", "NEW"}).json);
  EXPECT_TRUE(command_of<Stats>({"stats", "--json", "-t", "nas"}).json);
  EXPECT_FALSE(ls.json || find.json || both.json || command_of<Stats>({"stats", "-t", "nas"}).json);
  const Mount mount = command_of<Mount>({"mount", "-t", "nas", "/mnt/view"});
  EXPECT_EQ(mount.target, "nas");
  EXPECT_EQ(mount.dir, "/mnt/view");
}

TEST(CliExplore, RefusesIncompleteLines) {
  const std::vector<std::vector<std::string>> rejected = {
      {"ls"},                               // no target
      {"find", "-t", "nas"},                // no pattern
      {"diff", "-t", "nas", "a", "b", "c"}, // a third snapshot
      {"stats"},                            // no target
      {"mount", "-t", "nas"},               // no folder
      {"ls", "-t", "nas", "--long=yes"},    // a flag with a value
  };
  for (const auto& args : rejected) {
    // Two rows start with `ls`, so the size tells them apart: "ls 1" has no target, "ls 4" gives a
    // flag a value.
    SCOPED_TRACE(args.front() + " " + std::to_string(args.size()));
    const auto result = parsed(args);
    // Stops the whole test at the first accepted line, since std::get<int> would throw on a parsed
    // Cli.
    ASSERT_TRUE(std::holds_alternative<int>(result));
    EXPECT_EQ(std::get<int>(result), 2);
  }
}

} // namespace
} // namespace skarvel::cli
