/*
 * Pins how Config goes from text to object and back: parsing, loading with warnings, rendering,
 * saving and validating, down to the wording of the errors. Many tests start from the text
 * minimal_target or the object basic_target and change one thing, so a failure points at that
 * change. Parsing and validating are separate steps here: text with empty sources parses and is
 * refused by validate, while load does both. The error tables compare whole messages, so rewording
 * a message in the program means changing its rows here.
 */
#include "engine/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Four keys per target are required (a local target needs no host); everything else has a
// default.
constexpr std::string_view minimal_target = "[[target]]\n"
                                            "name = \"nas\"\n"
                                            "host = \"h\"\n"
                                            "dest = \"/b\"\n"
                                            "sources = [\"/a\"]\n";

std::string with_line(std::string_view line) {
  return std::string(minimal_target) + std::string(line) + "\n";
}

// Passes validate as it stands, which the first validation row confirms, so an error in another
// row comes from that row's change. What is not set here keeps its default, the ssh backend and
// port 22 among them.
Target basic_target() {
  Target t;
  t.name = "nas";
  t.host = "nas.local";
  t.user = "ulvek";
  t.dest = "/backup";
  t.sources = {"/home/ulvek/documents"};
  return t;
}

// Gives a row one string to compare whether or not loading worked. A text that loads by mistake
// then shows up as "<loaded>" beside the expected message.
std::string error_of(const Result<Config>& result) {
  return result ? std::string("<loaded>") : result.error().message();
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST(ConfigParse, MinimalTargetTakesTheDefaults) {
  auto config = Config::parse(minimal_target);
  // ASSERT and not EXPECT, since the lines below dereference the result. The streamed message is
  // evaluated only when the assertion fails, so error() is not called on a loaded config.
  ASSERT_TRUE(config) << config.error().message();
  Target expected;
  expected.name = "nas";
  expected.host = "h";
  expected.dest = "/b";
  expected.sources = {"/a"};
  ASSERT_EQ(config->targets.size(), 1U);
  // Compares with a Target that has just the four keys set, so a field that parse changed by
  // itself would show.
  EXPECT_EQ(config->targets[0], expected);
  // Literal values, because the comparison above takes its defaults from the same type and would
  // still hold if a default were changed.
  EXPECT_EQ(config->targets[0].backend, Backend::ssh);
  EXPECT_EQ(config->targets[0].port, 22);
  EXPECT_FALSE(config->targets[0].key.has_value());
  EXPECT_FALSE(config->targets[0].retention.has_value());
  EXPECT_FALSE(config->notify.has_value());
  EXPECT_TRUE(config->schedules.empty());
}

TEST(ConfigParse, EmptyTextAndMissingTargetKeyGiveNoTargets) {
  // An absent key, an empty array and an empty text are the same to parse: a config with no
  // targets, not an error.
  for (std::string_view text : {"", "\n# only a comment\n", "notify = false\n", "target = []\n"}) {
    SCOPED_TRACE(text);
    auto config = Config::parse(text);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_TRUE(config->targets.empty());
  }
}

TEST(ConfigParse, PartialRetentionAndScheduleDefaults) {
  const std::string text = std::string(minimal_target) + "[target.retention]\n"
                                                         "keep_last = 7\n"
                                                         "\n"
                                                         "[[schedule]]\n"
                                                         "name = \"nightly\"\n"
                                                         "target = \"nas\"\n"
                                                         "frequency = \"weekly\"\n"
                                                         "hour = 3\n";
  auto config = Config::parse(text);
  ASSERT_TRUE(config) << config.error().message();
  // The table is there, so the retention has a value and the tiers left out count as 0. Without
  // the table it would be nullopt, as in the minimal target.
  EXPECT_EQ(config->targets[0].retention, (Retention{7, 0, 0, 0}));
  ASSERT_EQ(config->schedules.size(), 1U);
  // The numbers are minute, hour and weekday, in that order: "hour = 3" is the second one, and the
  // minute and weekday left out become 0. A schedule is enabled unless the text says otherwise.
  EXPECT_EQ(config->schedules[0], (Schedule{"nightly", "nas", Frequency::weekly, 0, 3, 0, true}));
}

TEST(ConfigParse, EmptyStringsCountAsPresentAndUnknownKeysAreIgnored) {
  // Unknown keys stand at three depths: top level, target and schedule, plus one in the retention
  // table. Their values are not checked against a type, so "keep_yearly" may hold a string
  // although the known tiers want an integer. The empty dest and sources and port 0 are values
  // parse takes as they are.
  const std::string text = "surprise = { deep = [1, 2] }\n"
                           "[[target]]\n"
                           "name = \"usb\"\n"
                           "backend = \"rclone\"\n"
                           "host = \"\"\n"
                           "key = \"\"\n"
                           "port = 0\n"
                           "excludes = [\"misspelt\"]\n"
                           "dest = \"\"\n"
                           "sources = []\n"
                           "[target.retention]\n"
                           "keep_yearly = \"x\"\n"
                           "[[schedule]]\n"
                           "name = \"s\"\n"
                           "target = \"usb\"\n"
                           "frequency = \"hourly\"\n"
                           "colour = true\n";
  auto config = Config::parse(text);
  ASSERT_TRUE(config) << config.error().message();
  const Target& t = config->targets.at(0);
  EXPECT_EQ(t.backend, Backend::rclone);
  EXPECT_EQ(t.host, "");
  // A key that is present but empty stays apart from a missing one, which gives nullopt. key_path
  // keeps the same distinction.
  EXPECT_EQ(t.key, std::optional<std::string>(""));
  EXPECT_EQ(t.port, 0);
  // "excludes" is not taken for "exclude": the misspelt key is passed over and the field stays
  // empty. load warns of such a key, as a later test shows.
  EXPECT_TRUE(t.exclude.empty());
  EXPECT_TRUE(t.sources.empty());
  // The tiers are left at their defaults; the unknown key is kept, since it stops pruning.
  ASSERT_TRUE(t.retention);
  EXPECT_EQ(t.retention->keep_last + t.retention->keep_daily + t.retention->keep_weekly +
                t.retention->keep_monthly,
            0U);
  ASSERT_EQ(t.retention->unknown.size(), 1U);
  EXPECT_EQ(t.retention->unknown.front().shown, "'keep_yearly'");
}

// A disk has no host: a local target may leave the key out, wherever its `backend` line is,
// and is written back with the empty host every local target is written with, so a file that
// has it keeps its bytes.
TEST(ConfigParse, LocalTargetWithoutHostLoadsAndIsWrittenWithAnEmptyOne) {
  // The form render gives for this target. It serves both as the expected output and, in the loop,
  // as one of the inputs.
  const std::string written = "[[target]]\n"
                              "name = \"usb\"\n"
                              "backend = \"local\"\n"
                              "host = \"\"\n"
                              "user = \"\"\n"
                              "port = 22\n"
                              "dest = \"/media/usb\"\n"
                              "sources = [\n"
                              "    \"/a\",\n"
                              "]\n";
  const std::string backend_first = "[[target]]\nname = \"usb\"\nbackend = \"local\"\n"
                                    "dest = \"/media/usb\"\nsources = [\"/a\"]\n";
  // With `backend` on the last line, whether a missing host is an error can be decided only after
  // the whole table has been read. The ftp row of the parse errors has the same order and the
  // opposite outcome.
  const std::string backend_last = "[[target]]\nname = \"usb\"\ndest = \"/media/usb\"\n"
                                   "sources = [\"/a\"]\nbackend = \"local\"\n";
  // Three inputs, one output: the two short texts gain host, user and port when rendered, and
  // `written` comes back byte for byte.
  for (const auto& text : {backend_first, backend_last, written}) {
    SCOPED_TRACE(text);
    auto config = Config::parse(text);
    ASSERT_TRUE(config) << config.error().message();
    ASSERT_EQ(config->targets.size(), 1U);
    EXPECT_EQ(config->targets[0].backend, Backend::local);
    EXPECT_EQ(config->targets[0].host, "");
    // The empty host has to pass the rules too, or a file that parses without it could not be
    // loaded.
    EXPECT_TRUE(config->validate());
    auto rendered = config->render();
    ASSERT_TRUE(rendered) << rendered.error().message();
    EXPECT_EQ(*rendered, written);
  }
}

TEST(ConfigParse, BracketsDotsAndQuotesInsideStringsAndCommentsAreOrdinaryText) {
  // Puts brackets, braces, dots and escaped quotes in places where TOML gives them no meaning:
  // comments, the four kinds of string and quoted keys. The dots in 1.5 and in the fraction of a
  // time are no key separators either. "[ target . retention ]" has blanks around its parts and
  // still names the retention of the last target, which the final check relies on.
  const std::string text =
      "# [[not.a.header]] { [ . . .\n"
      "[[target]]\n"
      "name = \"a.b.c[{\"   # comment with { [ .\n"
      "host = 'x.y]'\n"
      "\"quoted.key\" = 1\n"
      "'lit.key'.sub = 2\n"
      "\"esc\\\"aped\" = { a.b = [1.5, 2.5] }\n"
      "dest = \"\"\"multi\n"
      "line \"with\" quotes [ { . \"\"\"\n"
      "sources = [\n"
      "  \"/a\", # comment ]\n"
      "  '''/b[''',\n"
      "]\n"
      "exclude = ['x.y', \"z\\\"].\"]\n"
      "other = [{a.b = 1, c = [1979-05-27T07:32:00.5Z]}, {d = {e.f = \"}\"}}]\n"
      "[ target . retention ]\n"
      "keep_last = 3\n";
  // Enough brackets and dots to trip the nesting limit if strings or comments were misread.
  const std::string many(600, '[');
  // Four hiding places for the characters: a basic string, a comment, a quoted key made of 300
  // dots and a multi-line literal string. The quoted key is one key, not 301 parts.
  const std::string padding = "pad = \"" + many + "\"\n# " + std::string(600, '{') + "\n'" +
                              std::string(300, '.') + "' = 1\nlit = '''" + many + "'''\n";
  // The padding goes first because keys before the first header belong to the top level. After the
  // text they would fall into the retention table.
  auto config = Config::parse(padding + text);
  ASSERT_TRUE(config) << config.error().message();
  const Target& t = config->targets.at(0);
  EXPECT_EQ(t.name, "a.b.c[{");
  EXPECT_EQ(t.host, "x.y]");
  // The line break after "multi" is part of the value; TOML drops one only when it comes directly
  // after the opening quotes. The two quotes inside do not end the string, since that takes three
  // in a row.
  EXPECT_EQ(t.dest, "multi\nline \"with\" quotes [ { . ");
  EXPECT_EQ(t.sources, (std::vector<std::string>{"/a", "/b["}));
  EXPECT_EQ(t.exclude, (std::vector<std::string>{"x.y", "z\"]."}));
  EXPECT_EQ(t.retention, (Retention{3, 0, 0, 0}));
}

// One text that parse must refuse and the complete message it must give for it.
struct ParseErrorCase {
  // Becomes the end of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  std::string text;
  // Five lines: position, an empty gutter, the source line, carets and the reason, with no line
  // break at the end.
  std::string expected;
};

// Needs no state of its own; GetParam() hands a test one row of the table.
class ConfigParseError : public testing::TestWithParam<ParseErrorCase> {};

TEST_P(ConfigParseError, IsOnePositionedMessage) {
  // Comparing the whole message checks position, quoted line, number of carets and reason
  // together, and that nothing comes after the first problem.
  EXPECT_EQ(error_of(Config::parse(GetParam().text)), GetParam().expected);
}

// A wrong value is underlined in full: in "backend = \"SSH\"" ten characters come first, so the
// column is 11 and five carets cover the value with its quotes. A missing field is shown at its
// table's header or inline table, while syntax errors and duplicates get one caret. Columns count
// characters: in the row with "ü" the value after "port = " is at column 32, though it is byte 33.
// A wrong type is reported before a missing field, and of several missing fields the first in the
// order name, host, dest, sources.
const ParseErrorCase parse_error_cases[] = {
    {"missing_host_on_rclone_target",
     "[[target]]\nname = \"nas\"\nbackend = \"rclone\"\ndest = \"/b\"\nsources = [\"/a\"]\n",
     "TOML parse error at line 1, column 1\n"
     "  |\n"
     "1 | [[target]]\n"
     "  | ^^^^^^^^^^\n"
     "missing field `host`"},
    {"missing_host_on_ssh_target_by_default",
     "[[target]]\nname = \"nas\"\ndest = \"/b\"\nsources = [\"/a\"]\n",
     "TOML parse error at line 1, column 1\n"
     "  |\n"
     "1 | [[target]]\n"
     "  | ^^^^^^^^^^\n"
     "missing field `host`"},
    {"missing_host_on_ftp_target",
     "[[target]]\nname = \"nas\"\ndest = \"/b\"\nsources = [\"/a\"]\nbackend = \"ftp\"\n",
     "TOML parse error at line 1, column 1\n"
     "  |\n"
     "1 | [[target]]\n"
     "  | ^^^^^^^^^^\n"
     "missing field `host`"},
    {"local_target_still_needs_its_other_fields",
     "[[target]]\nname = \"usb\"\nbackend = \"local\"\nsources = [\"/a\"]\n",
     "TOML parse error at line 1, column 1\n"
     "  |\n"
     "1 | [[target]]\n"
     "  | ^^^^^^^^^^\n"
     "missing field `dest`"},
    {"missing_fields_reported_in_declaration_order", "[[target]]\nhost = \"h\"\n",
     "TOML parse error at line 1, column 1\n"
     "  |\n"
     "1 | [[target]]\n"
     "  | ^^^^^^^^^^\n"
     "missing field `name`"},
    {"missing_sources_in_second_target",
     std::string(minimal_target) + "\n[[target]]\nname = \"b\"\nhost = \"\"\ndest = \"/b\"\n",
     "TOML parse error at line 7, column 1\n"
     "  |\n"
     "7 | [[target]]\n"
     "  | ^^^^^^^^^^\n"
     "missing field `sources`"},
    {"missing_field_of_inline_table", "target = [{ host = \"\", dest = \"/b\", sources = [] }]\n",
     "TOML parse error at line 1, column 11\n"
     "  |\n"
     "1 | target = [{ host = \"\", dest = \"/b\", sources = [] }]\n"
     "  |           ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
     "missing field `name`"},
    {"schedule_without_frequency", "[[schedule]]\nname = \"n\"\ntarget = \"nas\"\n",
     "TOML parse error at line 1, column 1\n"
     "  |\n"
     "1 | [[schedule]]\n"
     "  | ^^^^^^^^^^^^\n"
     "missing field `frequency`"},
    {"backend_is_case_sensitive", with_line("backend = \"SSH\""),
     "TOML parse error at line 6, column 11\n"
     "  |\n"
     "6 | backend = \"SSH\"\n"
     "  |           ^^^^^\n"
     "unknown variant `SSH`, expected one of `ssh`, `rclone`, `ftp`, `s3`, `local`"},
    {"backend_of_wrong_type", with_line("backend = 1"),
     "TOML parse error at line 6, column 11\n"
     "  |\n"
     "6 | backend = 1\n"
     "  |           ^\n"
     "invalid type: integer `1`, expected one of `ssh`, `rclone`, `ftp`, `s3`, `local`"},
    {"unknown_frequency", "[[schedule]]\nname = \"n\"\ntarget = \"nas\"\nfrequency = \"monthly\"\n",
     "TOML parse error at line 4, column 13\n"
     "  |\n"
     "4 | frequency = \"monthly\"\n"
     "  |             ^^^^^^^^^\n"
     "unknown variant `monthly`, expected one of `hourly`, `daily`, `weekly`"},
    {"port_as_string", with_line("port = \"x\""),
     "TOML parse error at line 6, column 8\n"
     "  |\n"
     "6 | port = \"x\"\n"
     "  |        ^^^\n"
     "invalid type: string \"x\", expected u16"},
    {"port_out_of_range", with_line("port = 70000"),
     "TOML parse error at line 6, column 8\n"
     "  |\n"
     "6 | port = 70000\n"
     "  |        ^^^^^\n"
     "invalid value: integer `70000`, expected u16"},
    {"port_negative", with_line("port = -1"),
     "TOML parse error at line 6, column 8\n"
     "  |\n"
     "6 | port = -1\n"
     "  |        ^^\n"
     "invalid value: integer `-1`, expected u16"},
    {"port_as_float", with_line("port = 22.5"),
     "TOML parse error at line 6, column 8\n"
     "  |\n"
     "6 | port = 22.5\n"
     "  |        ^^^^\n"
     "invalid type: floating point `22.5`, expected u16"},
    {"name_as_integer", "[[target]]\nname = 5\n",
     "TOML parse error at line 2, column 8\n"
     "  |\n"
     "2 | name = 5\n"
     "  |        ^\n"
     "invalid type: integer `5`, expected a string"},
    {"name_as_date", "[[target]]\nname = 1979-05-27\n",
     "TOML parse error at line 2, column 8\n"
     "  |\n"
     "2 | name = 1979-05-27\n"
     "  |        ^^^^^^^^^^\n"
     "invalid type: datetime `1979-05-27`, expected a string"},
    {"quoted_value_is_escaped_in_the_reason", with_line(R"(user = ["a\"b\\c	d"])"),
     "TOML parse error at line 6, column 8\n"
     "  |\n"
     "6 | user = [\"a\\\"b\\\\c\td\"]\n"
     "  |        ^^^^^^^^^^^^^\n"
     "invalid type: sequence, expected a string"},
    {"strict_host_key_as_string", with_line("strict_host_key = \"yes\""),
     "TOML parse error at line 6, column 19\n"
     "  |\n"
     "6 | strict_host_key = \"yes\"\n"
     "  |                   ^^^^^\n"
     "invalid type: string \"yes\", expected a boolean"},
    {"sources_as_string",
     "[[target]]\nname = \"nas\"\nhost = \"h\"\ndest = \"/b\"\nsources = \"/a\"\n",
     "TOML parse error at line 5, column 11\n"
     "  |\n"
     "5 | sources = \"/a\"\n"
     "  |           ^^^^\n"
     "invalid type: string \"/a\", expected a sequence"},
    {"exclude_element_of_wrong_type", with_line("exclude = [\"*.o\", true]"),
     "TOML parse error at line 6, column 19\n"
     "  |\n"
     "6 | exclude = [\"*.o\", true]\n"
     "  |                   ^^^^\n"
     "invalid type: boolean `true`, expected a string"},
    {"key_as_table", with_line("key = { path = \"x\" }"),
     "TOML parse error at line 6, column 7\n"
     "  |\n"
     "6 | key = { path = \"x\" }\n"
     "  |       ^^^^^^^^^^^^^^\n"
     "invalid type: table, expected a string"},
    {"notify_as_string", "notify = \"no\"\n",
     "TOML parse error at line 1, column 10\n"
     "  |\n"
     "1 | notify = \"no\"\n"
     "  |          ^^^^\n"
     "invalid type: string \"no\", expected a boolean"},
    {"target_as_integer", "target = 1\n",
     "TOML parse error at line 1, column 10\n"
     "  |\n"
     "1 | target = 1\n"
     "  |          ^\n"
     "invalid type: integer `1`, expected a sequence"},
    {"target_as_single_table", "[target]\nname = \"nas\"\n",
     "TOML parse error at line 1, column 1\n"
     "  |\n"
     "1 | [target]\n"
     "  | ^^^^^^^^\n"
     "invalid type: table, expected a sequence"},
    {"target_element_not_a_table", "target = [\"nas\"]\n",
     "TOML parse error at line 1, column 11\n"
     "  |\n"
     "1 | target = [\"nas\"]\n"
     "  |           ^^^^^\n"
     "invalid type: string \"nas\", expected a table"},
    {"retention_as_integer", with_line("retention = 7"),
     "TOML parse error at line 6, column 13\n"
     "  |\n"
     "6 | retention = 7\n"
     "  |             ^\n"
     "invalid type: integer `7`, expected a table"},
    {"keep_last_negative", std::string(minimal_target) + "[target.retention]\nkeep_last = -1\n",
     "TOML parse error at line 7, column 13\n"
     "  |\n"
     "7 | keep_last = -1\n"
     "  |             ^^\n"
     "invalid value: integer `-1`, expected u32"},
    {"keep_monthly_beyond_u32",
     std::string(minimal_target) + "[target.retention]\nkeep_monthly = 4294967296\n",
     "TOML parse error at line 7, column 16\n"
     "  |\n"
     "7 | keep_monthly = 4294967296\n"
     "  |                ^^^^^^^^^^\n"
     "invalid value: integer `4294967296`, expected u32"},
    {"schedule_minute_beyond_u8",
     "[[schedule]]\nname = \"n\"\ntarget = \"t\"\nfrequency = \"daily\"\nminute = 300\n",
     "TOML parse error at line 5, column 10\n"
     "  |\n"
     "5 | minute = 300\n"
     "  |          ^^^\n"
     "invalid value: integer `300`, expected u8"},
    {"schedule_enabled_as_integer",
     "[[schedule]]\nname = \"n\"\ntarget = \"t\"\nfrequency = \"daily\"\nenabled = 1\n",
     "TOML parse error at line 5, column 11\n"
     "  |\n"
     "5 | enabled = 1\n"
     "  |           ^\n"
     "invalid type: integer `1`, expected a boolean"},
    {"first_problem_in_file_order_wins", with_line("port = \"x\"\nbackend = 3"),
     "TOML parse error at line 6, column 8\n"
     "  |\n"
     "6 | port = \"x\"\n"
     "  |        ^^^\n"
     "invalid type: string \"x\", expected u16"},
    {"wrong_type_reported_before_missing_field", "[[target]]\nport = true\n",
     "TOML parse error at line 2, column 8\n"
     "  |\n"
     "2 | port = true\n"
     "  |        ^^^^\n"
     "invalid type: boolean `true`, expected u16"},
    {"columns_count_characters_not_bytes", "target = [{ name = \"ü\", port = \"x\" }]\n",
     "TOML parse error at line 1, column 32\n"
     "  |\n"
     "1 | target = [{ name = \"ü\", port = \"x\" }]\n"
     "  |                                ^^^\n"
     "invalid type: string \"x\", expected u16"},
    {"gutter_widens_with_the_line_number", with_line("# 6\n# 7\n# 8\n# 9\n\nport = false"),
     "TOML parse error at line 11, column 8\n"
     "   |\n"
     "11 | port = false\n"
     "   |        ^^^^^\n"
     "invalid type: boolean `false`, expected u16"},
    {"duplicate_key", with_line("name = \"other\""),
     "TOML parse error at line 6, column 8\n"
     "  |\n"
     "6 | name = \"other\"\n"
     "  |        ^\n"
     "duplicate field `name`"},
    {"duplicate_table", std::string(minimal_target) + "[target.retention]\n[target.retention]\n",
     "TOML parse error at line 7, column 1\n"
     "  |\n"
     "7 | [target.retention]\n"
     "  | ^\n"
     "Error while parsing table header: cannot redefine existing table 'target.retention'"},
    {"array_of_tables_redefined_as_table", std::string(minimal_target) + "[target]\n",
     "TOML parse error at line 6, column 1\n"
     "  |\n"
     "6 | [target]\n"
     "  | ^\n"
     "Error while parsing table header: cannot redefine existing array 'target' as table"},
    {"malformed_value", "[[target]]\nname = \n",
     "TOML parse error at line 2, column 8\n"
     "  |\n"
     "2 | name = \n"
     "  |        ^\n"
     "Error while parsing key-value pair: expected value, saw '\\n'"},
    {"unterminated_header_at_end_of_file", "x = 1\n\n[target",
     "TOML parse error at line 3, column 8\n"
     "  |\n"
     "3 | [target\n"
     "  |        ^\n"
     "Error while parsing table header: encountered end-of-file"},
    {"text_that_is_not_utf8", "name = \"\xff\"\n",
     "TOML parse error at line 1, column 8\n"
     "  |\n"
     "1 | name = \"\xEF\xBF\xBD\"\n"
     "  |        ^\n"
     "Encountered invalid utf-8 sequence"},
};

// Makes a separate test of a row, so one wrong message does not hide the others, and a single row
// can be picked with a test filter by its name.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigParseError, testing::ValuesIn(parse_error_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Hostile input: every case must end in one error (or a load) without exhausting the stack.
TEST(ConfigParseHostile, DeepNestingIsRefusedWithoutRecursion) {
  // Deep enough to matter: a reader that called itself once per level with frames of 100 bytes
  // would need about 10 MB, more than the usual 8 MB stack of a Linux process.
  const std::size_t n = 100000;
  // The length is known beforehand, so reserve lets the loop append without growing the buffer
  // again and again.
  auto repeat = [](std::string_view unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t k = 0; k < count; ++k) {
      out += unit;
    }
    return out;
  };
  // Holds just the last line of the message, because the column and the part of the line shown
  // depend on where reading stopped.
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const std::string too_deep = "tables, arrays and dotted keys are nested too deeply";
  // Two limits are at work. With 300 arrays the message is the parser's own, about its limit of
  // 256, so the check that says "nested too deeply" lets that many through. The row with dotted
  // keys has only 200 inline tables, but ten key parts in each, 2000 in total, so parts of a key
  // count towards the depth along with the tables. The row of unclosed brackets expects the
  // nesting reason and not one about the missing ends.
  const Case cases[] = {
      {"dotted_key", repeat("a.", n) + "a = 1\n", too_deep},
      {"table_header", "[" + repeat("a.", n) + "a]\n", too_deep},
      {"array_of_tables_header", "[[" + repeat("a.", n) + "a]]\n", too_deep},
      {"arrays", "a = " + repeat("[", n) + repeat("]", n) + "\n", too_deep},
      {"inline_tables", "a = " + repeat("{b=", n) + "1" + repeat("}", n) + "\n", too_deep},
      {"dotted_keys_inside_inline_tables",
       "a = " + repeat("{b.c.d.e.f.g.h.i.j.k=", 200) + "1" + repeat("}", 200) + "\n", too_deep},
      {"unclosed_arrays_of_tables", "a = " + repeat("[{a=[", n) + "\n", too_deep},
      {"arrays_over_the_parser_limit", "a = " + repeat("[", 300) + repeat("]", 300) + "\n",
       "Error while parsing value: exceeded maximum nested value depth of 256 "
       "(TOML_MAX_NESTED_VALUES)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = error_of(Config::parse(c.text));
    // The inputs have one line of content, so the line number is fixed while the column is left
    // open.
    EXPECT_TRUE(message.starts_with("TOML parse error at line 1, column ")) << message;
    // With the line break in front, the reason has to be the whole last line and not just the end
    // of a longer one.
    EXPECT_TRUE(message.ends_with("\n" + c.reason)) << message;
    // The offending line is shown as a window, not as the whole megabyte line.
    EXPECT_LT(message.size(), 600U);
  }
}

TEST(ConfigParseHostile, ModerateNestingOfUnknownKeysStillLoads) {
  // The counterpart of the refused cases: 101 key parts and four arrays, some 105 levels, stay
  // below both limits. It guards against a limit set so low that it refuses a file for keys the
  // program merely ignores.
  std::string key = "x";
  for (int k = 0; k < 100; ++k) {
    key += ".x";
  }
  // The long key stands before the first header, so it is an unknown key of the top level and the
  // target after it must still be read.
  auto config = Config::parse(key + " = [[[[1]]]]\n" + std::string(minimal_target));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->targets.size(), 1U);
}

TEST(ConfigParseHostile, BinaryJunkFailsWithOneParseError) {
  // Fixed seeds give the same bytes on each run and each machine, since the standard defines the
  // output of mt19937. A failure can be repeated from the seed in the trace.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // Built at its full size first, because the loop below overwrites characters and does not
    // append.
    std::string junk(4096, '\0');
    for (auto& c : junk) {
      // Keeps the low eight bits, so zero bytes, control characters and bytes that are not valid
      // UTF-8 can all occur.
      c = static_cast<char>(random() & 0xFF);
    }
    const std::string message = error_of(Config::parse(junk));
    // The line is left open, as it depends on the first byte that cannot be read; the checks want
    // a position and no crash.
    EXPECT_TRUE(message.starts_with("TOML parse error at line ")) << message;
  }
}

TEST(ConfigParseHostile, TenMegabytesLoadOrFailCleanly) {
  // Valid: one target among ten megabytes of keys this model does not know.
  std::string big(minimal_target);
  const std::string filler(90, 'x');
  // The counter keeps the table names apart, since a second table of the same name would be an
  // error. A pass adds about 112 bytes once the counter has five digits, so close to 90,000 tables
  // are made.
  for (int k = 0; big.size() < 10'000'000; ++k) {
    big += "[pad" + std::to_string(k) + "]\nvalue = \"" + filler + "\"\n";
  }
  auto config = Config::parse(big);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->targets.size(), 1U);

  // Invalid: one ten-megabyte line, broken at its end.
  const std::string line = "name = \"" + std::string(10'000'000, 'y') + "\n";
  const std::string message = error_of(Config::parse(line));
  // "name = \"" takes eight columns and the ten million letters end at 10000008. The error is at
  // the line break in column 10000009, where the string is still open.
  EXPECT_TRUE(message.starts_with("TOML parse error at line 1, column 10000009\n")) << message;
  // The message must quote a part of the line: with all of it the size would be above ten million.
  EXPECT_LT(message.size(), 600U);
}

// ---------------------------------------------------------------------------------------------
// Loading files

class ConfigLoad : public testing::Test {
protected:
  // gtest makes a new fixture object for each test, so the tests of this group do not share the
  // folder or the files in it.
  TempDir m_dir;
};

TEST_F(ConfigLoad, ReadsParsesAndValidates) {
  const fs::path path = m_dir / "skarvel.toml";
  write_file(path, std::string(minimal_target));
  // load also validates. minimal_target therefore has to satisfy the rules as well as the grammar,
  // which the parse tests alone do not show.
  auto config = Config::load(path);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->targets.at(0).name, "nas");
}

TEST_F(ConfigLoad, ErrorsCarryThePathAndTheReason) {
  const fs::path missing = m_dir / "missing.toml";
  const fs::path bad_utf8 = m_dir / "latin1.toml";
  // 0xE9 is "é" in Latin-1. In UTF-8 it announces two more bytes, and the quote that follows is
  // not one of them.
  write_file(bad_utf8, "[[target]]\nname = \"caf\xE9\"\n");
  const fs::path bad_toml = m_dir / "bad.toml";
  write_file(bad_toml, with_line("port = \"x\""));
  const fs::path invalid = m_dir / "invalid.toml";
  // Breaks two rules, a forbidden name and empty sources. The name is checked first, so its
  // message is the one expected.
  write_file(invalid, "[[target]]\nname = \"latest\"\nhost = \"\"\ndest = \"\"\nsources = []\n");

  struct Case {
    fs::path path;
    std::string expected;
  };
  // The start of the message tells the stages apart. A file that cannot be read, or is not UTF-8,
  // gives "could not read config" with the path; bad TOML gives "invalid TOML in" with the path
  // over the positioned message; a broken rule gives the message of validate without a path. Text
  // that is not UTF-8 thus reads differently here than from parse, which points at the byte: load
  // reports it with the system's wording for EILSEQ.
  const Case cases[] = {
      {missing, "could not read config: " + missing.string() + ": No such file or directory"},
      {m_dir.path(), "could not read config: " + m_dir.path().string() + ": Is a directory"},
      {bad_utf8, "could not read config: " + bad_utf8.string() +
                     ": Invalid or incomplete multibyte or wide character"},
      {bad_toml, "invalid TOML in " + bad_toml.string() +
                     ": TOML parse error at line 6, column 8\n"
                     "  |\n"
                     "6 | port = \"x\"\n"
                     "  |        ^^^\n"
                     "invalid type: string \"x\", expected u16"},
      {invalid, "target name 'latest' is not allowed: it is used as a folder on the destination, "
                "so it must not contain '/', '\\' or control characters, and cannot be '.', '..' "
                "or 'latest'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(error_of(Config::load(c.path)), c.expected);
  }
}

TEST_F(ConfigLoad, RelativePathIsTakenAsGiven) {
  // Kept so that the process can go back, since the current folder is shared by all tests in it.
  const fs::path previous = fs::current_path();
  fs::current_path(m_dir.path());
  write_file("skarvel.toml", std::string(minimal_target));
  auto config = Config::load("skarvel.toml");
  auto missing = Config::load("nope.toml");
  // A failed load has no config to call save on, so an error stands in for the result and the
  // assertions below can report it.
  auto saved = config ? config->save("copy.toml") : Result<void>(Error("not loaded"));
  // Comes before the first ASSERT: a failed one returns at once and would leave later tests in
  // this folder. The results to check were gathered above for that reason.
  fs::current_path(previous);
  ASSERT_TRUE(config);
  EXPECT_TRUE(saved) << saved.error().message();
  // Read through the absolute path, which proves that the relative name given to save was taken
  // from the folder current at the time.
  EXPECT_EQ(Config::load(m_dir / "copy.toml").value(), *config);
  // The message shows the name as it was given and not made absolute.
  EXPECT_EQ(error_of(missing), "could not read config: nope.toml: No such file or directory");
}

TEST_F(ConfigLoad, WarnsOfUnknownKeysWithThePathAndLineAndSavingDropsThem) {
  const fs::path path = m_dir / "skarvel.toml";
  write_file(path, "notfy = false\n" + with_line("excludes = [\"*.tmp\"]"));
  std::vector<std::string> warnings;
  // Copies the text into the vector, because a string_view does not own what it shows.
  const auto warn = [&warnings](std::string_view line) { warnings.emplace_back(line); };
  auto config = Config::load(path, warn);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                path.string() +
                    ":1: unknown key 'notfy' at the top level (ignored) — did you mean 'notify'?",
                path.string() + ":7: unknown key 'excludes' in target 'nas' (ignored) — did you "
                                "mean 'exclude'?"}));
  // The value of the misspelt key is not used: "notfy = false" leaves notify unset, not false.
  EXPECT_FALSE(config->notify.has_value());
  EXPECT_TRUE(config->targets.at(0).exclude.empty());

  // Saving writes the fields of the Config, and the unknown keys are not among them. The second
  // load of the same path therefore has nothing to warn of.
  ASSERT_TRUE(config->save(path));
  // Emptied so that the next check sees the warnings of the second load alone.
  warnings.clear();
  ASSERT_TRUE(Config::load(path, warn));
  EXPECT_TRUE(warnings.empty()) << warnings.front();

  // A file that then fails still says what it passed over: here the cause of the failure.
  write_file(path, "[[target]]\nname = \"nas\"\nhost = \"h\"\ndest = \"/b\"\nsources = []\n"
                   "source = [\"/a\"]\n");
  EXPECT_EQ(error_of(Config::load(path, warn)), "target 'nas' is missing 'sources'");
  EXPECT_EQ(warnings,
            (std::vector<std::string>{path.string() + ":6: unknown key 'source' in target 'nas' "
                                                      "(ignored) — did you mean 'sources'?"}));
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(ConfigRender, OnlyRequiredKeysWriteTheShortForm) {
  // The second target leaves user and port out, as the first does, and names just one retention
  // tier, to show what render fills in.
  auto config = Config::parse("[[target]]\nname = \"nas\"\nhost = \"nas.local\"\n"
                              "dest = \"/backup\"\nsources = [\"/home/ulvek/documents\", "
                              "\"/home/ulvek/pictures\"]\n\n"
                              "[[target]]\nname = \"usb\"\nhost = \"\"\ndest = \"\"\n"
                              "sources = []\n[target.retention]\nkeep_last = 7\n");
  ASSERT_TRUE(config) << config.error().message();
  auto text = config->render();
  ASSERT_TRUE(text) << text.error().message();
  // No backend line is written for ssh, the default, while user and port are written even with
  // their defaults. Optional fields that are unset are left out. Once a retention exists its four
  // tiers are written, so "keep_last = 7" comes back with three zeros. A list with entries takes
  // one line for each, an empty one stays "[]".
  EXPECT_EQ(*text, "[[target]]\n"
                   "name = \"nas\"\n"
                   "host = \"nas.local\"\n"
                   "user = \"\"\n"
                   "port = 22\n"
                   "dest = \"/backup\"\n"
                   "sources = [\n"
                   "    \"/home/ulvek/documents\",\n"
                   "    \"/home/ulvek/pictures\",\n"
                   "]\n"
                   "\n"
                   "[[target]]\n"
                   "name = \"usb\"\n"
                   "host = \"\"\n"
                   "user = \"\"\n"
                   "port = 22\n"
                   "dest = \"\"\n"
                   "sources = []\n"
                   "\n"
                   "[target.retention]\n"
                   "keep_last = 7\n"
                   "keep_daily = 0\n"
                   "keep_weekly = 0\n"
                   "keep_monthly = 0\n");
}

TEST(ConfigRender, EveryFieldMatchesTheGoldenFile) {
  // Read from the source tree, so the test compares with a file that can also be read as an
  // example. A new key in render has to be added to it.
  const std::string golden = read_file(test::source_dir() / "tests/fixtures/config/full.toml");
  // Stops at an empty text, with which the comparisons below would say little about the cause.
  ASSERT_FALSE(golden.empty());
  Config expected;
  expected.notify = false;
  // The three targets share out the optional fields: login, healthcheck and retention here,
  // encryption on the ftp target, snapshots, hard links and hooks on the local one. No single
  // target could hold them all and still obey the rules of validate.
  Target nas = basic_target();
  nas.sources.push_back("/home/ulvek/pictures");
  nas.port = 2222;
  nas.key = "~/.ssh/backup_ed25519";
  nas.password = "keyring:";
  nas.strict_host_key = true;
  nas.exclude = {"*.tmp", ".cache/"};
  nas.vpn = "office";
  nas.healthcheck = "https://hc.example/ping/abc";
  nas.healthcheck_start = true;
  nas.bwlimit = "2M";
  nas.retention = Retention{7, 14, 8, 12};
  Target cloud;
  cloud.name = "cloud";
  cloud.backend = Backend::ftp;
  cloud.host = "ftp.example";
  cloud.user = "me";
  cloud.port = 21;
  cloud.dest = "backups";
  cloud.sources = {"~/docs"};
  cloud.crypt_password = "env:CRYPT_PW";
  cloud.crypt_salt = "env:CRYPT_SALT";
  Target usb;
  usb.name = "usb";
  usb.backend = Backend::local;
  // host is not set for the local target; render still has to write it as an empty string.
  usb.dest = "/media/usb";
  usb.sources = {"~/docs"};
  usb.snapshots = Snapshots::btrfs;
  usb.hard_links = true;
  // The command has quotes of its own, so the golden file must hold them escaped and parse must
  // give them back plain.
  usb.before = {"sqlite3 ~/app.db \".backup ~/docs/app.db\"",
                "mountpoint -q /media/usb || exit 75"};
  usb.after = {"rm -f ~/docs/app.db"};
  usb.hook_timeout = 600;
  expected.targets = {nas, cloud, usb};
  // One schedule is enabled and one is not, and the numbers differ, so a mix-up of minute, hour
  // and weekday would be noticed: 30, 2, 0 means 02:30.
  expected.schedules = {{"nightly", "nas", Frequency::daily, 30, 2, 0, true},
                        {"weekly", "cloud", Frequency::weekly, 0, 4, 6, false}};

  auto parsed = Config::parse(golden);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Text to object. Together with the last check, object to text, it shows that the two directions
  // agree on the file; a key missed by one of them fails here or there.
  EXPECT_EQ(*parsed, expected);
  // Renders the object built by hand and not `parsed`, so the output can come from nothing but the
  // fields set above.
  auto text = expected.render();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, golden);
}

TEST(ConfigRender, ConfigWithoutTargetsKeepsTheKey) {
  Config none;
  // An empty list of targets is written out. Parsing accepts a text without the key as well.
  EXPECT_EQ(none.render().value(), "target = []\n");
  Config quiet;
  quiet.notify = true;
  // The schedule names a target that does not exist. Neither render nor parse looks for it.
  quiet.schedules = {{"s", "gone", Frequency::hourly, 5, 0, 0, true}};
  const std::string text = quiet.render().value();
  // notify and target come before the first header: TOML would count a plain key after
  // "[[schedule]]" as part of that schedule.
  EXPECT_EQ(text, "notify = true\n"
                  "target = []\n"
                  "\n"
                  "[[schedule]]\n"
                  "name = \"s\"\n"
                  "target = \"gone\"\n"
                  "frequency = \"hourly\"\n"
                  "minute = 5\n"
                  "hour = 0\n"
                  "weekday = 0\n"
                  "enabled = true\n");
  EXPECT_EQ(Config::parse(text).value(), quiet);
}

TEST(ConfigRender, StringsAreEscapedAndLoadBackUnchanged) {
  Target t = basic_target();
  // Holds the characters with a short escape, the control characters U+0001, U+001F and U+007F,
  // then U+0085 as its two UTF-8 bytes, and at the end a letter that needs no escape.
  t.name = "q\"b\\s\nt\tr\r\x01\x1F\x7F\xC2\x85é";
  // Line break, tab and carriage return get their short forms, other control characters four hex
  // digits. U+0085 is escaped too, though it is beyond ASCII, while "é" is written as it is, so
  // the rule goes by control character and not by byte value.
  EXPECT_EQ((Config{std::nullopt, {t}, {}}).render().value(),
            "[[target]]\n"
            "name = \"q\\\"b\\\\s\\nt\\tr\\r\\u0001\\u001F\\u007F\\u0085é\"\n"
            "host = \"nas.local\"\n"
            "user = \"ulvek\"\n"
            "port = 22\n"
            "dest = \"/backup\"\n"
            "sources = [\n"
            "    \"/home/ulvek/documents\",\n"
            "]\n");

  // Puts awkward text into nearly all the string fields at once. The check is the round trip, so
  // the escaped form is not spelled out again.
  Config config;
  config.notify = false;
  Target odd = basic_target();
  odd.name = "ünïcødé ☃ \U0001F600";
  odd.host = "h\\o\"st";
  // The length is given because a string made from a plain literal would stop at the zero byte.
  // Three letters, the zero and four letters make 8.
  odd.user = std::string("nul\0byte", 8);
  odd.key = "C:\\keys\\id";
  odd.password = "literal:pa\"ss\nword";
  odd.dest = "/back up/\t/";
  // Values that look like TOML syntax: quotes that would open or close a string and a "#" that
  // would start a comment if it were written bare.
  odd.sources = {"/a\"b", "/c\\d", "/e\nf", "'single'", "'''", "\"\"\"", "#not-a-comment"};
  odd.exclude = {"[x]", "{y}", "*.\x1b[0m"};
  // U+009F and U+00A0 are neighbours on the two sides of the end of the control characters, so
  // both have to survive whether they are escaped or not.
  odd.vpn = "\xC2\x9F\xC2\xA0";
  odd.healthcheck = "https://x/?a=1&b=\"2\"";
  odd.bwlimit = "\\";
  // A character of four UTF-8 bytes, beyond what four hex digits can name.
  odd.crypt_password = "env:\U00010348";
  odd.crypt_salt = "\r\n";
  // 4294967295 is the largest value of 32 bits without a sign. The parse error table refuses the
  // next one, 4294967296.
  odd.retention = Retention{4294967295U, 0, 1, 2};
  config.targets = {odd, basic_target()};
  // 255 is the largest value an 8-bit field holds and far outside the range validate allows.
  // render and parse keep it, since the ranges of a clock are no concern of theirs.
  config.schedules = {{"s\"", "t\\", Frequency::weekly, 255, 255, 255, false}};
  auto text = config.render();
  ASSERT_TRUE(text) << text.error().message();
  auto back = Config::parse(*text);
  // Prints the text along with the error, as the position in the message means little without the
  // lines it refers to.
  ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
  EXPECT_EQ(*back, config);
}

TEST(ConfigRender, TextThatIsNotUtf8CannotBeWritten) {
  Target t = basic_target();
  // File names on Linux may hold such bytes, but a TOML file must be UTF-8, so render refuses
  // rather than write a path that would not load back as the same one.
  t.sources.push_back("/data/caf\xE9");
  // The error names the target and the field, so the entry can be found among several targets.
  EXPECT_EQ((Config{std::nullopt, {t}, {}}).render().error().message(),
            "could not serialize config: target 'nas': sources is not valid UTF-8");
  Config schedule_only;
  schedule_only.schedules = {{"n\xFF", "t", Frequency::daily, 0, 0, 0, true}};
  // The name itself is what cannot be shown: its bad byte appears as U+FFFD, which keeps the
  // message valid UTF-8.
  EXPECT_EQ(schedule_only.render().error().message(),
            "could not serialize config: schedule 'n\xEF\xBF\xBD': name is not valid UTF-8");
}

TEST(ConfigSave, WritesPrivatelyAndFailsWithContext) {
  TempDir dir;
  Config config{std::nullopt, {basic_target()}, {}};
  const fs::path path = dir / "skarvel.toml";
  ASSERT_TRUE(config.save(path));
  EXPECT_EQ(read_file(path), config.render().value());
  // Readable by the owner alone, since a target can carry passwords.
  EXPECT_EQ(test::mode_of(path), 0600U);
  // The file that save makes has to be one that load accepts, rules included.
  EXPECT_EQ(Config::load(path).value(), config);

  const fs::path nowhere = dir / "missing" / "skarvel.toml";
  EXPECT_EQ(config.save(nowhere).error().message(),
            "could not write " + nowhere.string() + ": No such file or directory");
  // save does not create a missing folder on its way to failing.
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // dest gets a byte that is not UTF-8, which makes rendering fail; the path is the one that
  // already holds a good file.
  Config unwritable = config;
  unwritable.targets[0].dest = "/\xFF";
  EXPECT_EQ(unwritable.save(path).error().message(),
            "could not serialize config: target 'nas': dest is not valid UTF-8");
  // The text saved first is still there: the failure came before the file was touched, so a config
  // that cannot be written does not cost the user the old one.
  EXPECT_EQ(read_file(path), config.render().value());
}

// ---------------------------------------------------------------------------------------------
// Validation

struct ValidateCase {
  const char* name;
  // Applied to a Config that holds basic_target alone, so it can count on targets[0] and may
  // replace or add targets and schedules.
  std::function<void(Config&)> change;
  std::string expected; // empty: every rule holds
};

// The part of the message after the quoted name. A row puts "target name '...' " in front with the
// name as written, so " latest " keeps its blanks there although the comparison with "latest"
// ignored them.
const std::string name_rule = "is not allowed: it is used as a folder on the destination, so it "
                              "must not contain '/', '\\' or control characters, and cannot be "
                              "'.', '..' or 'latest'";
// Shared by host, user and key path. Whitespace is not just ASCII: a host with U+00A0 in the
// middle is refused. A dash is refused at the start and allowed inside, as in "my-remote.1". The
// values are not trimmed first, so "nas " fails for its last character.
const std::string argument_rule =
    "must not start with '-' or contain whitespace/control characters";

// type_identity_t keeps `value` out of type deduction, so T comes from the field pointer alone.
// That lets a row pass a literal for a string field, or a braced list for a list of commands, and
// have it converted; otherwise T would be deduced twice with different results.
template <typename T>
std::function<void(Config&)> set(T Target::*field, std::type_identity_t<T> value) {
  // Captures by copy, since the function runs long after the arguments of this call are gone.
  return [field, value](Config& c) { c.targets[0].*field = value; };
}

// The target on the local backend, with one field set.
std::function<void(Config&)> local_with(std::string Target::*field, std::string value) {
  // Sets the backend along with the field because the same value may pass elsewhere: dest
  // "backups" is refused here, while the ftp target of the golden file uses it. Takes string
  // fields only.
  return [field, value](Config& c) {
    c.targets[0].backend = Backend::local;
    c.targets[0].*field = value;
  };
}

// Keeps the ssh backend. Trailing slashes and "/." do not count for the base name: "/a/docs/." and
// "/b//docs//" both give "docs" and are refused together. "/" and "/a/.." have no base name here,
// so two of the kind do not clash.
std::function<void(Config&)> set_sources(std::vector<std::string> sources) {
  return [sources](Config& c) { c.targets[0].sources = sources; };
}

// The target on `backend`, with these sources.
std::function<void(Config&)> sources_on(Backend backend, std::vector<std::string> sources) {
  return [backend, sources](Config& c) {
    c.targets[0].backend = backend;
    c.targets[0].sources = sources;
  };
}

// For rows with several targets, which differ in nothing but the name, so the check across targets
// is the one that can fail.
Target named(std::string name) {
  Target t = basic_target();
  t.name = std::move(name);
  return t;
}

TEST(ConfigValidate, RulesInOrderWithTheirMessages) {
  const ValidateCase cases[] = {
      {"basic_target_passes", [](Config&) {}, ""},
      // 1 and 2: the name
      {"name_empty", set(&Target::name, ""), "a target is missing 'name'"},
      {"name_only_spaces", set(&Target::name, " \t\u3000"), "a target is missing 'name'"},
      {"name_with_spaces_around_passes", set(&Target::name, "  nas  "), ""},
      {"name_with_inner_space_passes", set(&Target::name, "my nas"), ""},
      {"name_latest_other_case_passes", set(&Target::name, "Latest"), ""},
      {"name_latest", set(&Target::name, "latest"), "target name 'latest' " + name_rule},
      {"name_latest_padded_shown_as_written", set(&Target::name, " latest "),
       "target name ' latest ' " + name_rule},
      {"name_dot", set(&Target::name, "."), "target name '.' " + name_rule},
      {"name_dot_dot", set(&Target::name, ".."), "target name '..' " + name_rule},
      {"name_slash", set(&Target::name, "a/b"), "target name 'a/b' " + name_rule},
      {"name_backslash", set(&Target::name, "a\\b"), "target name 'a\\b' " + name_rule},
      {"name_control", set(&Target::name, "a\x1b"), "target name 'a\x1b' " + name_rule},
      {"name_c1_control", set(&Target::name, "a\xC2\x9B"), "target name 'a\xC2\x9B' " + name_rule},
      // 3 and 4: host and user, not trimmed
      {"host_empty_passes", set(&Target::host, ""), ""},
      {"host_option", set(&Target::host, "-oProxyCommand=x"),
       "target 'nas': host " + argument_rule},
      {"host_trailing_space", set(&Target::host, "nas "), "target 'nas': host " + argument_rule},
      {"host_no_break_space", set(&Target::host, "n\u00A0as"),
       "target 'nas': host " + argument_rule},
      {"host_message_uses_trimmed_name",
       [](Config& c) {
         // A name with blanks around it is allowed, so the check goes on to the host; the message
         // then shows the name trimmed.
         c.targets[0].name = " nas ";
         c.targets[0].host = "a\tb";
       },
       "target 'nas': host " + argument_rule},
      {"rclone_host_slash",
       [](Config& c) {
         c.targets[0].backend = Backend::rclone;
         // Has no blank and no leading dash, so the general host rule lets it through and the rule
         // for rclone is the one that answers. The same '/' is accepted over ssh, as a row below
         // shows.
         c.targets[0].host = "../elsewhere";
       },
       "target 'nas': host of the rclone backend is the name of an rclone remote and must not "
       "contain '/'"},
      {"rclone_host_remote_passes",
       [](Config& c) {
         c.targets[0].backend = Backend::rclone;
         // A dash and a dot inside the name are accepted; only a dash at the start would make it
         // look like an option.
         c.targets[0].host = "my-remote.1";
       },
       ""},
      {"ssh_host_slash_left_to_ssh", set(&Target::host, "a/b"), ""},
      {"user_empty_passes", set(&Target::user, ""), ""},
      {"user_option", set(&Target::user, "-l"), "target 'nas': user " + argument_rule},
      {"user_newline", set(&Target::user, "ul\nvek"), "target 'nas': user " + argument_rule},
      {"host_checked_before_user",
       [](Config& c) {
         // Both fields break the same rule, so the message tells which one was looked at first.
         c.targets[0].host = "-h";
         c.targets[0].user = "-u";
       },
       "target 'nas': host " + argument_rule},
      // 5: key
      {"key_empty_passes", [](Config& c) { c.targets[0].key = ""; }, ""},
      {"key_tilde_passes", [](Config& c) { c.targets[0].key = "~/.ssh/backup_ed25519"; }, ""},
      {"key_option", [](Config& c) { c.targets[0].key = "-i"; },
       "target 'nas': key path " + argument_rule},
      {"key_space", [](Config& c) { c.targets[0].key = "~/my key"; },
       "target 'nas': key path " + argument_rule},
      {"on_unreadable_keep_passes", set(&Target::on_unreadable, "keep"), ""},
      {"on_unreadable_other", set(&Target::on_unreadable, "Keep"),
       R"(target 'nas': on_unreadable must be "fail" or "keep")"},
      {"hooks_pass", set(&Target::before, {"pg_dump -f x app", "sync"}),
       ""},
      {"before_empty_line", set(&Target::before, {"sync", " \t"}),
       "target 'nas': before holds an empty command — each line is a command for /bin/sh"},
      {"after_empty_line", set(&Target::after, {""}),
       "target 'nas': after holds an empty command — each line is a command for /bin/sh"},
      {"hook_timeout_zero", set(&Target::hook_timeout, 0),
       "target 'nas': hook_timeout must be a number of seconds above 0"},
      // 6 and 7: healthcheck
      {"healthcheck_padded_passes", set(&Target::healthcheck, "  https://hc.example/ping  "), ""},
      {"healthcheck_scheme_only_passes", set(&Target::healthcheck, "http://"), ""},
      {"healthcheck_upper_case_scheme", set(&Target::healthcheck, "HTTPS://hc.example"),
       "target 'nas': healthcheck must be an http:// or https:// URL"},
      {"healthcheck_ftp", set(&Target::healthcheck, "ftp://hc.example"),
       "target 'nas': healthcheck must be an http:// or https:// URL"},
      {"healthcheck_inner_space", set(&Target::healthcheck, "https://hc.example/a b"),
       "target 'nas': healthcheck URL must not contain whitespace or control characters"},
      {"healthcheck_del", set(&Target::healthcheck, "https://hc.example/\x7F"),
       "target 'nas': healthcheck URL must not contain whitespace or control characters"},
      // 8: bwlimit
      {"bwlimit_2M", set(&Target::bwlimit, "2M"), ""},
      {"bwlimit_500K", set(&Target::bwlimit, "500K"), ""},
      {"bwlimit_fraction", set(&Target::bwlimit, "1.5M"), ""},
      {"bwlimit_digits", set(&Target::bwlimit, "100"), ""},
      {"bwlimit_padded", set(&Target::bwlimit, " 2m "), ""},
      {"bwlimit_suffix_first", set(&Target::bwlimit, "M2"),
       "target 'nas': bwlimit must be a rate like 2M or 500K (digits with an optional K/M/G/T "
       "suffix)"},
      {"bwlimit_inner_space", set(&Target::bwlimit, "2 M"),
       "target 'nas': bwlimit must be a rate like 2M or 500K (digits with an optional K/M/G/T "
       "suffix)"},
      {"bwlimit_unit", set(&Target::bwlimit, "2MB"),
       "target 'nas': bwlimit must be a rate like 2M or 500K (digits with an optional K/M/G/T "
       "suffix)"},
      {"bwlimit_negative", set(&Target::bwlimit, "-1"),
       "target 'nas': bwlimit must be a rate like 2M or 500K (digits with an optional K/M/G/T "
       "suffix)"},
      // 9 and 10: encryption
      {"crypt_on_ssh", set(&Target::crypt_password, "env:CRYPT_PW"),
       "target 'nas': destination encryption needs the rclone or ftp backend — the ssh/rsync "
       "backend can't encrypt at rest"},
      {"crypt_blank_on_ssh_passes", set(&Target::crypt_password, "  "), ""},
      {"crypt_on_rclone_passes",
       [](Config& c) {
         // The same password is refused over ssh in an earlier row; the backend makes the
         // difference. With the password set, the salt is accepted too.
         c.targets[0].backend = Backend::rclone;
         c.targets[0].crypt_password = "env:CRYPT_PW";
         c.targets[0].crypt_salt = "env:SALT";
       },
       ""},
      {"salt_without_password_on_ftp",
       [](Config& c) {
         // This backend can encrypt, so the message is about the missing password. Over ssh a lone
         // salt gets the same answer, not the one about the backend.
         c.targets[0].backend = Backend::ftp;
         c.targets[0].crypt_salt = "env:SALT";
       },
       "target 'nas': crypt_salt is set but crypt_password is empty"},
      {"salt_without_password_on_ssh", set(&Target::crypt_salt, "salt"),
       "target 'nas': crypt_salt is set but crypt_password is empty"},
      // Only an S3 bucket is in a region.
      {"region_on_ssh", set(&Target::region, "eu-central-1"),
       "target 'nas': region needs the s3 backend — the ssh backend has no regions"},
      {"region_on_rclone",
       [](Config& c) {
         c.targets[0].backend = Backend::rclone;
         // A well-formed region is refused because of the backend alone. A blank one counts as
         // unset and passes.
         c.targets[0].region = "us-east-1";
       },
       "target 'nas': region needs the s3 backend — the rclone backend has no regions"},
      {"region_blank_on_ssh_passes", set(&Target::region, " "), ""},
      // A local disk: no secrets, and a dest that is a path of this machine.
      {"local_with_ignored_login_fields_passes",
       [](Config& c) {
         // Settings for logging in mean nothing on a local disk and are ignored, even port 0. The
         // secrets in the next rows are refused instead, with a hint at how to encrypt on a disk.
         c.targets[0].backend = Backend::local;
         c.targets[0].key = "~/.ssh/k";
         c.targets[0].port = 0;
         c.targets[0].strict_host_key = true;
       },
       ""},
      {"local_password", local_with(&Target::password, "env:PW"),
       "target 'nas': the local backend has no use for password — remove it; to encrypt "
       "backups on a disk, use backend = \"rclone\" with host = \"\", dest on the disk and "
       "crypt_password"},
      {"local_crypt_password", local_with(&Target::crypt_password, "keyring:"),
       "target 'nas': the local backend has no use for crypt_password — remove it; to encrypt "
       "backups on a disk, use backend = \"rclone\" with host = \"\", dest on the disk and "
       "crypt_password"},
      {"local_crypt_salt", local_with(&Target::crypt_salt, "pepper"),
       "target 'nas': the local backend has no use for crypt_salt — remove it; to encrypt "
       "backups on a disk, use backend = \"rclone\" with host = \"\", dest on the disk and "
       "crypt_password"},
      {"local_blank_secrets_pass", local_with(&Target::password, " "), ""},
      {"local_dest_home", local_with(&Target::dest, "~"), ""},
      {"local_dest_under_home", local_with(&Target::dest, "~/backups"), ""},
      {"local_dest_blank_left_to_run", local_with(&Target::dest, " "), ""},
      {"local_dest_relative", local_with(&Target::dest, "backups"),
       "target 'nas': dest 'backups' of the local backend must be an absolute path (like "
       "/media/usb or ~/backups)"},
      // rsync would take this one for a host called "usb".
      {"local_dest_like_a_host", local_with(&Target::dest, "usb:/backups"),
       "target 'nas': dest 'usb:/backups' of the local backend must be an absolute path (like "
       "/media/usb or ~/backups)"},
      {"local_dest_other_users_home", local_with(&Target::dest, "~ulvek/backups"),
       "target 'nas': dest '~ulvek/backups' of the local backend must be an absolute path (like "
       "/media/usb or ~/backups)"},
      {"local_dest_padded", local_with(&Target::dest, " /media/usb"),
       "target 'nas': dest ' /media/usb' of the local backend must be an absolute path (like "
       "/media/usb or ~/backups)"},
      // 11 and 12: sources
      {"dest_starting_with_a_dash", set(&Target::dest, "-e touch x"),
       "target 'nas': dest must not start with '-'"},
      {"sources_empty", set_sources({}), "target 'nas' is missing 'sources'"},
      {"same_base_name_trailing_slash", set_sources({"/home/ulvek/docs", "/srv/docs/"}),
       "target 'nas': two sources share the base name 'docs' — they would overwrite each other in "
       "the snapshot. Rename one, or split them into separate targets."},
      {"same_base_name_tilde", set_sources({"~/docs", "/srv/docs"}),
       "target 'nas': two sources share the base name 'docs' — they would overwrite each other in "
       "the snapshot. Rename one, or split them into separate targets."},
      {"same_base_name_after_dot_component", set_sources({"/a/docs/.", "/b//docs//"}),
       "target 'nas': two sources share the base name 'docs' — they would overwrite each other in "
       "the snapshot. Rename one, or split them into separate targets."},
      {"same_base_name_not_utf8", set_sources({"/a/x\xFF", "/b/x\xFE"}),
       "target 'nas': two sources share the base name 'x\xEF\xBF\xBD' — they would overwrite "
       "each other in the snapshot. Rename one, or split them into separate targets."},
      {"root_and_etc_pass", set_sources({"/", "/etc", "///"}), ""},
      {"dots_take_no_part", set_sources({".", "/a/..", "/b/.."}),
       "target 'nas': source '.' ends with '/', so its contents would be mixed with the other "
       "sources at the top of the snapshot — remove the trailing '/'"},
      {"parents_take_no_part", set_sources({"/a/..", "/b/..", "/c"}), ""},
      // Contents of a folder (a trailing slash, "/.") beside other sources would share the top.
      {"contents_beside_another_source", set_sources({"/x/a/", "/x/b/"}),
       "target 'nas': source '/x/a/' ends with '/', so its contents would be mixed with the other "
       "sources at the top of the snapshot — remove the trailing '/'"},
      {"dot_contents_beside_another_source", set_sources({"/x/photos", "/x/a/."}),
       "target 'nas': source '/x/a/.' ends with '/', so its contents would be mixed with the "
       "other sources at the top of the snapshot — remove the trailing '/'"},
      {"one_source_with_a_trailing_slash", set_sources({"~/Documents/"}), ""},
      // rclone copies "a/" into a folder "a" like any other source; rsync does not.
      {"local_contents_beside_another_source", sources_on(Backend::local, {"/x/photos", "/x/a/"}),
       "target 'nas': source '/x/a/' ends with '/', so its contents would be mixed with the other "
       "sources at the top of the snapshot — remove the trailing '/'"},
      {"rclone_contents_beside_another_source_pass",
       sources_on(Backend::rclone, {"/x/photos", "/x/a/", "~/b/."}), ""},
      {"ftp_contents_beside_another_source_pass", sources_on(Backend::ftp, {"/x/a//", "/x/b/"}),
       ""},
      {"rclone_dot_has_no_folder_of_its_own", sources_on(Backend::rclone, {"/x/photos", "./"}),
       "target 'nas': source './' ends with '/', so its contents would be mixed with the other "
       "sources at the top of the snapshot — remove the trailing '/'"},
      // There a source with no last component lands in a folder "data".
      {"rclone_parents_share_a_folder", sources_on(Backend::rclone, {"/a/..", "/b/.."}),
       "target 'nas': two sources share the base name 'data' — they would overwrite each other in "
       "the snapshot. Rename one, or split them into separate targets."},
      {"ftp_root_beside_a_folder_named_data", sources_on(Backend::ftp, {"/srv/data/", "/"}),
       "target 'nas': two sources share the base name 'data' — they would overwrite each other in "
       "the snapshot. Rename one, or split them into separate targets."},
      {"rclone_one_parent_beside_others_passes",
       sources_on(Backend::rclone, {"/a/..", "/etc", "/srv/photos/"}), ""},
      {"ftp_same_base_name_with_and_without_slash",
       sources_on(Backend::ftp, {"/x/docs/", "/y/docs"}),
       "target 'nas': two sources share the base name 'docs' — they would overwrite each other in "
       "the snapshot. Rename one, or split them into separate targets."},
      {"base_names_are_case_sensitive", set_sources({"/a/Docs", "/b/docs"}), ""},
      // 13: names across targets
      {"duplicate_names",
       [](Config& c) {
         // "usb" comes last and is unique; the message names the pair.
         c.targets = {named("nas"), named("nas"), named("usb")};
       },
       "multiple targets share the name 'nas'"},
      {"duplicate_padded_names_shown_trimmed",
       [](Config& c) {
         // Equal as written, so they are duplicates. Just the message trims the name.
         c.targets = {named(" nas "), named(" nas ")};
       },
       "multiple targets share the name 'nas'"},
      {"duplicate_names_apart",
       [](Config& c) {
         // The two equal names are first and last, so comparing neighbours would not be enough to
         // find them.
         c.targets = {named("usb"), named("nas"), named("cloud"), named("usb")};
       },
       "multiple targets share the name 'usb'"},
      {"names_compared_untrimmed",
       [](Config& c) {
         // Differ by a blank and count as two names, which matches the exact lookup of
         // Config::target.
         c.targets = {named("nas"), named(" nas")};
       },
       ""},
      {"own_rules_before_duplicates",
       [](Config& c) {
         // Two problems in one config: the names clash and the first target has a bad rate. The
         // rate is reported, as the rules of single targets come before the check across them.
         c.targets = {named("nas"), named("nas")};
         c.targets[0].bwlimit = "fast";
       },
       "target 'nas': bwlimit must be a rate like 2M or 500K (digits with an optional K/M/G/T "
       "suffix)"},
      {"earlier_target_reported_first",
       [](Config& c) {
         c.targets = {named("usb"), named("nas"), named("nas")};
         // The first target has no sources, while the other two share a name. The clash is not
         // reached.
         c.targets[0].sources.clear();
       },
       "target 'usb' is missing 'sources'"},
      {"first_rule_of_a_target_wins",
       [](Config& c) {
         // A blank name and no sources: the first rule broken ends the check of the target, so
         // there is one message and not a list.
         c.targets[0].name = " ";
         c.targets[0].sources.clear();
       },
       "a target is missing 'name'"},
      // 14: schedules
      {"schedule_hour_24",
       [](Config& c) {
         // Hours run from 0 to 23, so midnight is 0 and not 24. The quote in the name appears in
         // the message without an escape.
         c.schedules = {{"night\"ly", "nas", Frequency::daily, 0, 24, 0, true}};
       },
       "schedule 'night\"ly' has an out-of-range time (minute 0–59, hour 0–23, weekday 0–6)"},
      {"schedule_minute_60",
       [](Config& c) {
         // The first value above the minutes 0 to 59.
         c.schedules = {{"m", "nas", Frequency::hourly, 60, 0, 0, true}};
       },
       "schedule 'm' has an out-of-range time (minute 0–59, hour 0–23, weekday 0–6)"},
      {"schedule_weekday_7",
       [](Config& c) {
         // Weekdays run from 0 to 6, so 7 is not taken as another way to write one of them.
         c.schedules = {{"w", "nas", Frequency::weekly, 0, 0, 7, true}};
       },
       "schedule 'w' has an out-of-range time (minute 0–59, hour 0–23, weekday 0–6)"},
      {"schedule_limits_and_unknown_target_pass",
       [](Config& c) {
         // The largest values allowed, in a schedule that is switched off. A target that does not
         // exist is not an error for validate either.
         c.schedules = {{"s", "nowhere", Frequency::weekly, 59, 23, 6, false}};
       },
       ""},
      // copy-on-write snapshots are made by the rsync-based backends alone
      {"btrfs_snapshots_over_rclone",
       [](Config& c) {
         c.targets[0].backend = Backend::rclone;
         // A plain remote name, so that nothing but the snapshot setting can fail.
         c.targets[0].host = "remote";
         c.targets[0].snapshots = Snapshots::btrfs;
       },
       "target 'nas': snapshots = \"btrfs\" needs the local or ssh backend — other targets "
       "make copies (rclone)"},
      {"btrfs_snapshots_on_a_local_disk_or_over_ssh_and_hard_links_anywhere_pass",
       [](Config& c) {
         c.targets[0].snapshots = Snapshots::btrfs;
         // A copy, since push_back may move the elements and leave a reference to the first one
         // dangling.
         Target usb = c.targets[0];
         usb.name = "usb";
         usb.backend = Backend::local;
         usb.snapshots = Snapshots::btrfs;
         c.targets.push_back(usb);
         Target cloud = c.targets[0];
         cloud.name = "cloud";
         cloud.backend = Backend::rclone;
         cloud.host = "remote";
         // Copied from a target set to btrfs, which rclone does not allow, so the value has to be
         // put back for this target to pass.
         cloud.snapshots = Snapshots::hardlinks;
         c.targets.push_back(cloud);
       },
       ""},
      // rsync keeps hard links; rclone copies each name
      {"hard_links_on_rclone",
       [](Config& c) {
         c.targets[0].backend = Backend::rclone;
         // The host "nas.local" is an acceptable remote name, so the row fails for the hard links
         // and nothing else.
         c.targets[0].hard_links = true;
       },
       "target 'nas': hard_links = true needs the ssh or local backend — the rclone backend "
       "stores each name of a file as a copy of its own"},
      {"hard_links_on_ftp",
       [](Config& c) {
         c.targets[0].backend = Backend::ftp;
         // The same rule as for rclone; the message names the backend in use.
         c.targets[0].hard_links = true;
       },
       "target 'nas': hard_links = true needs the ssh or local backend — the ftp backend "
       "stores each name of a file as a copy of its own"},
      {"hard_links_over_ssh_and_on_a_local_disk_pass",
       [](Config& c) {
         c.targets[0].hard_links = true;
         // Takes hard_links over from the first target, so one row covers both backends that allow
         // it.
         Target usb = c.targets[0];
         usb.name = "usb";
         usb.backend = Backend::local;
         c.targets.push_back(usb);
       },
       ""},
      {"targets_before_schedules",
       [](Config& c) {
         // The target and the schedule are both wrong. The targets are gone through first, so the
         // schedule's minute of 99 is not mentioned.
         c.targets[0].host = "-x";
         c.schedules = {{"w", "nas", Frequency::weekly, 99, 0, 0, true}};
       },
       "target 'nas': host " + argument_rule},
      // Fields no rule looks at
      {"unchecked_fields_pass",
       [](Config& c) {
         // Values that would break the rules of other fields, such as a leading dash, a blank or a
         // line break, pass in these. The empty dest and port 0 are accepted at this stage as
         // well, so a caller cannot rely on validate having ruled them out.
         Target& t = c.targets[0];
         t.dest = "";
         t.port = 0;
         t.vpn = "-my vpn";
         t.exclude = {"- x", ""};
         t.password = "-secret with spaces\n";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for a row, so changes do not add up from one row to the next.
    Config config{std::nullopt, {basic_target()}, {}};
    c.change(config);
    // Taken after the change, to show that validate leaves the config as it is. Trimming a name in
    // place, for example, would make the last comparison fail.
    const Config before = config;
    auto result = config.validate();
    // Success counts as an empty string, matching the rows that expect no message.
    EXPECT_EQ(result ? std::string() : result.error().message(), c.expected);
    EXPECT_EQ(config, before);
  }
}

// ---------------------------------------------------------------------------------------------
// Small accessors

TEST(HomeDirectory, KeyPathExpandsOnlyWhenSet) {
  test::ScopedEnv env;
  // Set to a known folder so that the expected path does not depend on who runs the test.
  env.set("HOME", "/home/ulvek");
  Target t = basic_target();
  EXPECT_EQ(t.key_path(), std::nullopt);
  t.key = "";
  // An empty key is set but has nothing to expand, so it gives an empty path and not nullopt.
  EXPECT_EQ(t.key_path(), fs::path(""));
  t.key = "~/.ssh/backup_ed25519";
  // "~" is replaced by HOME and the rest is kept: "~/.ssh/..." becomes "/home/ulvek/.ssh/...".
  EXPECT_EQ(t.key_path(), fs::path("/home/ulvek/.ssh/backup_ed25519"));
}

TEST(TargetAccessors, SshDestAndLookupByExactName) {
  Target t = basic_target();
  EXPECT_EQ(t.ssh_dest(), "ulvek@nas.local");
  t.user = "";
  // The parts are joined with "@" even when the user is empty, which leaves the sign at the front.
  // A caller that wants the host alone has to look at `user` first.
  EXPECT_EQ(t.ssh_dest(), "@nas.local");

  // Made directly and not loaded, since validate would refuse the two equal names. They are needed
  // to show which one a lookup finds.
  Config config{std::nullopt, {named("nas"), named(" nas"), named("nas")}, {}};
  config.targets[2].host = "second";
  // The const reference selects the const lookup; the call on `config` further down uses the other
  // one.
  const Config& view = config;
  ASSERT_NE(view.target("nas"), nullptr);
  // Compares addresses: the first match in order wins, and the result points at the element in
  // `targets`, not at a copy.
  EXPECT_EQ(view.target("nas"), &config.targets[0]);
  // Found by its blank, so names are compared as written, with no trimming; the next line does the
  // same for case.
  EXPECT_EQ(view.target(" nas"), &config.targets[1]);
  EXPECT_EQ(view.target("NAS"), nullptr);
  // Writing through the pointer changes the config itself. As it points into a vector, adding a
  // target may leave such a pointer dangling.
  config.target("nas")->user = "changed";
  EXPECT_EQ(config.targets[0].user, "changed");
}

} // namespace
} // namespace skarvel
