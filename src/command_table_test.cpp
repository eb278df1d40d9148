// A command is one row of the table: the grammar, the help, the `help` command, the dispatch
// and the completion query all follow a row they have never seen, with every kind of option a
// row can declare.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/cli.hpp"
#include "src/commands/table.hpp"

namespace skarvel::cli {
namespace {

// Two rows are built at file scope, a plain command and a group with one subcommand, and
// parse_rows hands them to the parser as its whole table while it captures stdout and stderr. A
// parse yields either a Cli that is ready to run or an int exit status, which status_of reads. The
// command bodies do no work of their own: they store what they were given in file-level variables.
// These outlive a single test, so a test clears the variable first, then runs the parsed command
// and inspects what it left.
struct Copy {
  std::string target;
  std::optional<std::string> snapshot;
  std::vector<std::string> paths;
  std::string mode = "fast";
  int level = 1;
  bool force = false;
  std::string dir;
};
struct Show {
  bool all = false;
};

// What the bodies were called with.
std::optional<Copy> copied;
// Kept apart from the record because the -c path travels on the Cli and not in Copy; the body has
// to read it from there.
std::optional<std::string> copied_config;
bool shown = false;

const Entry copy_row = command<Copy>(
    "copy", "Copy things somewhere",
    [](Options& options, Copy& record) {
      options.value(required_target, record.target);
      options.value({"-s,--snapshot", "SNAPSHOT", "The snapshot"}, record.snapshot);
      options.values({"--path", "PATH", "A path. Repeat for several"}, record.paths);
      options.value({"--mode", "MODE", "How: fast or slow", false, true, "Tuning"}, record.mode);
      // This option goes through a callback instead of a plain field, so the row can check the
      // text itself. A non-empty return value is the refusal shown after the option's name, and an
      // empty one accepts the value. The default shown in the help is the separate "1" below,
      // which has to agree with the initial value of Copy::level.
      options.value(
          {"--level", "LEVEL", "From 1 to 9", false, false, "Tuning"},
          [&record](const std::string& text) -> std::string {
            // The length is tested first, so text[0] is read only when there is exactly one
            // character. "10" fails on its length and "0" on the range, while "7" passes both.
            if (text.size() != 1 || text[0] < '1' || text[0] > '9') {
              return "'" + text + "' is not a level";
            }
            // Digits are contiguous in the character set, so '7' - '0' gives 7.
            record.level = text[0] - '0';
            return {};
          },
          "1");
      options.flag({"--force", {}, "Overwrite"}, record.force);
      // A name without dashes makes this a positional, and the trailing true makes it required:
      // leaving it out is expected to give "DIR is required".
      options.value({"DIR", "DIR", "Where to", true}, record.dir);
    },
    [](const Cli& cli, const Copy& options) -> Result<void> {
      copied = options;
      copied_config = cli.config;
      return {};
    },
    "The config to copy from");

// The group has no body of its own; what can run is the nested row, which is reached by the words
// "tool show".
const Entry tool_row = group("tool", "Tools",
                             {command<Show>(
                                 "show", "Show a thing",
                                 [](Options& options, Show& record) {
                                   options.flag({"-a,--all", {}, "All of them"}, record.all);
                                 },
                                 [](const Cli&, const Show& options) -> Result<void> {
                                   shown = options.all;
                                   return {};
                                 })});

// The table holds pointers, so the rows must outlive each parse; both are file-scope constants.
const Entry* const rows[] = {&copy_row, &tool_row};

struct Outcome {
  Parsed parsed;
  std::string out;
  std::string err;
};

Outcome parse_rows(std::vector<std::string> args) {
  // The parser expects a program name in front, as main receives it. The insertion comes before
  // any pointer is taken because it may move the strings.
  args.insert(args.begin(), "prog");
  std::vector<const char*> argv;
  // Iterating by reference matters: c_str() of a per-iteration copy would dangle once the loop
  // moves on. The pointers stay valid during the parse because args is not changed again.
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  // Both captures start before the parse, since help and errors are printed while parsing, and
  // both are ended below so that the next call can start its own.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Parsed parsed = parse(static_cast<int>(argv.size()), argv.data(), rows);
  Outcome outcome{std::move(parsed), "", ""};
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  return outcome;
}

// Gives -1 when the parse produced a command to run, so a test that expects status 0 or 2 fails
// instead of mistaking that for an exit.
int status_of(const Outcome& outcome) {
  const int* status = std::get_if<int>(&outcome.parsed);
  return status == nullptr ? -1 : *status;
}

TEST(CommandTable, ARowIsParsedAndRunWithItsOwnRecord) {
  // The line mixes the forms a value can take: "-t=nas" and "--path=b" with an equals sign,
  // "--path a" and "--level 7" as separate words. The -c after the positional shows that options
  // may still follow DIR.
  const Outcome outcome = parse_rows({"copy", "-t=nas", "--path", "a", "--path=b", "--level", "7",
                                      "--force", "out", "-c", "other.toml"});
  ASSERT_TRUE(std::holds_alternative<Cli>(outcome.parsed)) << outcome.err;
  const Cli& cli = std::get<Cli>(outcome.parsed);
  EXPECT_TRUE(cli.command.holds<Copy>());
  EXPECT_FALSE(cli.command.holds<Show>());
  // Cleared so that the value checked below can only come from this run.
  copied.reset();
  ASSERT_TRUE(cli.command.run(cli));
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->target, "nas");
  EXPECT_EQ(copied->snapshot, std::nullopt);
  EXPECT_EQ(copied->paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(copied->mode, "fast");
  EXPECT_EQ(copied->level, 7);
  EXPECT_TRUE(copied->force);
  EXPECT_EQ(copied->dir, "out");
  EXPECT_EQ(copied_config, "other.toml");

  const Outcome sub = parse_rows({"tool", "show", "--all"});
  ASSERT_TRUE(std::holds_alternative<Cli>(sub.parsed)) << sub.err;
  shown = false;
  ASSERT_TRUE(std::get<Cli>(sub.parsed).command.run(std::get<Cli>(sub.parsed)));
  EXPECT_TRUE(shown);
}

TEST(CommandTable, ARowHasItsHelpPageAndIsListed) {
  const Outcome top = parse_rows({"--help"});
  EXPECT_EQ(status_of(top), 0);
  // The leading newline and the unbroken text pin the order as well: rows appear as they stand in
  // the table, with help after them.
  EXPECT_NE(top.out.find("\n  copy                        Copy things somewhere\n"
                         "  tool                        Tools\n"
                         "  help                        Print this message"),
            std::string::npos)
      << top.out;

  const Outcome page = parse_rows({"help", "copy"});
  EXPECT_EQ(status_of(page), 0);
  // The whole page is compared, so the two ways to ask for it cannot drift apart even in lines
  // that the loop below does not look for.
  EXPECT_EQ(page.out, parse_rows({"copy", "--help"}).out);
  for (const std::string text :
       {"Usage: skarvel copy [OPTIONS] DIR\n", "  DIR DIR REQUIRED            Where to\n",
        "  -t,--target TARGET REQUIRED \n",
        "  --path PATH ...             A path. Repeat for several\n",
        "  -c,--config CONFIG          The config to copy from\n", "\nTuning:\n",
        "  --mode MODE=fast            How: fast or slow\n",
        "  --level LEVEL=1             From 1 to 9\n"}) {
    EXPECT_NE(page.out.find(text), std::string::npos) << text << "\nin:\n" << page.out;
  }

  // A group alone shows its help on stderr; its `help` shows a subcommand's.
  const Outcome group = parse_rows({"tool"});
  // Help that was asked for ends with 0 on stdout; a group without its subcommand is a usage
  // error, hence 2 and stderr.
  EXPECT_EQ(status_of(group), 2);
  EXPECT_NE(group.err.find("Usage: skarvel tool [OPTIONS] [SUBCOMMAND]"), std::string::npos)
      << group.err;
  EXPECT_EQ(parse_rows({"tool", "help", "show"}).out, parse_rows({"tool", "show", "-h"}).out);
}

TEST(CommandTable, ARowsRefusalsAreRejectedCommandLines) {
  const std::string hint = "Run with --help for more information.\n";
  // Each case pairs the words of a command line with the error line expected for it; the hint is
  // added when comparing.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"copy", "-t", "nas", "--level", "0", "out"}, "--level: '0' is not a level\n"},
      {{"copy", "out"}, "--target is required\n"},
      {{"copy", "-t", "nas"}, "DIR is required\n"},
      {{"copy", "-t", "nas", "--force=yes", "out"},
       "--force: this flag takes no value (got 'yes')\n"},
      {{"tool", "show", "--level", "3"}, "The following arguments were not expected: 3 --level\n"},
  };
  for (const auto& [args, error] : cases) {
    const Outcome outcome = parse_rows(args);
    EXPECT_EQ(status_of(outcome), 2) << args.front();
    // An exact comparison, so a second error or any extra output on stderr fails the case too.
    EXPECT_EQ(outcome.err, error + hint);
  }
}

TEST(CommandTable, TheCompletionQueryTellsWhatTheWordsReached) {
  // The first "copy" is the value of -c and the second is the command. The query has to consume
  // option values properly to arrive at the right level.
  const Outcome copy = parse_rows({"__complete", "-c", "copy", "copy", "--level", "3"});
  EXPECT_EQ(status_of(copy), 0);
  // Fields are separated by tabs and an empty one keeps its place: --force takes no value, so two
  // tabs stand between its name and its help, and the target option ends in a tab because its help
  // is empty.
  for (const std::string line :
       {"level\tcopy\n", "option\t-t,--target\tTARGET\t\n", "option\t--force\t\tOverwrite\n",
        "option\t--level\tLEVEL\tFrom 1 to 9\n", "positional\tDIR\tWhere to\n"}) {
    EXPECT_NE(copy.out.find(line), std::string::npos) << line << "\nin:\n" << copy.out;
  }
  // copy has no subcommands, so no command line may be offered.
  EXPECT_EQ(copy.out.find("command\t"), std::string::npos) << copy.out;
  // Once DIR is given, no positional comes next.
  EXPECT_EQ(parse_rows({"__complete", "copy", "out"}).out.find("positional"), std::string::npos);

  EXPECT_NE(parse_rows({"__complete", "tool"}).out.find("command\tshow\tShow a thing\n"),
            std::string::npos);
  // The level stays "help" although "tool" follows it, while the candidates come from the group
  // that was named.
  const Outcome help = parse_rows({"__complete", "help", "tool"});
  EXPECT_NE(help.out.find("level\thelp\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("command\tshow\t"), std::string::npos) << help.out;
}

} // namespace
} // namespace skarvel::cli
