/*
 * Checks how configuration text is read when it holds keys the reader doesn't know, and how string
 * values are replaced in place. A table of cases passes each text through `parse`, words the
 * collected keys with `describe` and compares the whole list, so a missing, extra or misplaced
 * warning fails. Separate tests cover a parse that ends in an error and the copy made by
 * `with_target_values`.
 */
#include "engine/toml_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skarvel::toml_reader {
namespace {

using Lines = std::vector<std::string>;

// "{line}: {warning}" for each key the reader passed over.
Lines skipped(const std::vector<UnknownKey>& unknown) {
  Lines lines;
  for (const auto& key : unknown) {
    lines.push_back(std::to_string(key.line) + ": " + describe(key));
  }
  return lines;
}

// One input and the warnings it must give. `name` becomes part of the test's name, so it has to be
// unique in the suite and made of letters, digits and underscores, as GoogleTest demands.
struct UnknownCase {
  const char* name;
  std::string text;
  Lines expected;
};

class UnknownKeys : public testing::TestWithParam<UnknownCase> {};

// A failed parse stops the case and prints the reader's message, because each of these texts must
// still give a Config; only then are the warnings compared, order included.
TEST_P(UnknownKeys, AreReportedWhereTheyStandAndTheFileStillReads) {
  std::vector<UnknownKey> unknown;
  const auto config = parse(GetParam().text, unknown);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(skipped(unknown), GetParam().expected);
}

const std::string nas = "[[target]]\n"
                        "name = \"nas\"\n"
                        "host = \"h\"\n"
                        "dest = \"/b\"\n"
                        "sources = [\"/a\"]\n";

INSTANTIATE_TEST_SUITE_P(
    Reader, UnknownKeys,
    testing::Values(
        UnknownCase{"none", nas + "exclude = [\"*.tmp\"]\n", {}},
        UnknownCase{"plural_of_a_target_key",
                    nas + "excludes = [\"*.tmp\"]\n",
                    {"6: unknown key 'excludes' in target 'nas' (ignored) — did you mean "
                     "'exclude'?"}},
        UnknownCase{"named_after_the_key",
                    "[[target]]\nbwlimti = \"2M\"\nname = \"late\"\nhost = \"h\"\ndest = \"/b\"\n"
                    "sources = [\"/a\"]\n",
                    {"2: unknown key 'bwlimti' in target 'late' (ignored) — did you mean "
                     "'bwlimit'?"}},
        UnknownCase{"dashes_for_underscores",
                    nas + "strict-host-key = true\n",
                    {"6: unknown key 'strict-host-key' in target 'nas' (ignored) — did you mean "
                     "'strict_host_key'?"}},
        UnknownCase{"far_from_every_key",
                    nas + "colour = \"blue\"\n",
                    {"6: unknown key 'colour' in target 'nas' (ignored)"}},
        // One letter is two edits from "key", but that is all of it.
        UnknownCase{"too_short_to_guess",
                    nas + "k = 1\n",
                    {"6: unknown key 'k' in target 'nas' (ignored)"}},
        UnknownCase{"top_level",
                    "notfy = false\n" + nas + "\n[[targets]]\nname = \"x\"\n",
                    {"1: unknown key 'notfy' at the top level (ignored) — did you mean 'notify'?",
                     "8: unknown key 'targets' at the top level (ignored) — did you mean "
                     "'target'?"}},
        UnknownCase{"retention",
                    nas + "[target.retention]\nkeep_lats = 3\nkeep_yearly = \"x\"\n",
                    {"7: unknown key 'keep_lats' in [target.retention] of target 'nas' (nothing "
                     "is pruned until it is fixed) — did you mean 'keep_last'?",
                     "8: unknown key 'keep_yearly' in [target.retention] of target 'nas' "
                     "(nothing is pruned until it is fixed)"}},
        UnknownCase{"misspelt_sub_table_once_not_its_keys",
                    nas + "[target.retntion]\nkeep_last = 3\nkeep_daily = 7\n",
                    {"6: unknown key 'retntion' in target 'nas' (ignored) — did you mean "
                     "'retention'?"}},
        UnknownCase{"schedule",
                    nas + "[[schedule]]\nname = \"nightly\"\ntarget = \"nas\"\n"
                          "frequency = \"daily\"\nhours = 3\n",
                    {"10: unknown key 'hours' in schedule 'nightly' (ignored) — did you mean "
                     "'hour'?"}},
        UnknownCase{"in_file_order_across_tables",
                    nas + "vpm = \"work\"\n[[schedule]]\nname = \"s\"\ntarget = \"nas\"\n"
                          "frequency = \"daily\"\nenable = false\n"
                          "[[target]]\nname = \"usb\"\nhost = \"\"\ndest = \"\"\nsources = []\n"
                          "prot = 2\n",
                    {"6: unknown key 'vpm' in target 'nas' (ignored) — did you mean 'vpn'?",
                     "11: unknown key 'enable' in schedule 's' (ignored) — did you mean "
                     "'enabled'?",
                     "17: unknown key 'prot' in target 'usb' (ignored) — did you mean 'port'?"}},
        UnknownCase{"control_characters_escaped",
                    nas + "\"a\\u001bb\" = 1\n",
                    {"6: unknown key \"a\\u{1b}b\" in target 'nas' (ignored)"}}),
    [](const testing::TestParamInfo<UnknownCase>& param) { return param.param.name; });

TEST(UnknownKeysBeforeAFailure, AreStillReported) {
  // The misspelling explains the error: without "sources" the target is incomplete.
  std::vector<UnknownKey> unknown;
  const auto config = parse("[[target]]\nname = \"nas\"\nhost = \"h\"\ndest = \"/b\"\n"
                            "source = [\"/a\"]\n",
                            unknown);
  ASSERT_FALSE(config);
  // Only the ending is compared, as the message opens with the position and the underlined line.
  EXPECT_TRUE(config.error().message().ends_with("missing field `sources`"))
      << config.error().message();
  EXPECT_EQ(skipped(unknown),
            (Lines{"5: unknown key 'source' in target 'nas' (ignored) — did you mean 'sources'?"}));

  // Emptied so that the first parse's key can't show up in the second comparison. This target has
  // no name, so the warning falls back to `[[target]]`.
  unknown.clear();
  const auto nameless = parse("[[target]]\nhots = \"h\"\n", unknown);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(skipped(unknown),
            (Lines{"2: unknown key 'hots' in [[target]] (ignored) — did you mean 'host'?"}));
}

// The copy a secret migration keeps: only the named values change, comments and layout stay.
TEST(WithTargetValues, ReplacesOnlyTheNamedValues) {
  // The values cover a basic string with an escaped quote, a multi-line string and a literal one.
  // Two-byte characters and a value spanning three lines stand before later replacements, so
  // offsets counted in characters, or not adjusted for earlier changes in length, would cut the
  // text in the wrong place.
  const std::string text = "# säkerhet\n"
                           "[[target]]\n"
                           "name = \"ä\"  # first\n"
                           "password = \"päss\\\"w\"  # kept comment\n"
                           "[[target]]\n"
                           "name = \"b\"\n"
                           "crypt_password = \"\"\"\nab\ncd\"\"\"\n"
                           "password = 'lit'\n";
  const auto out = with_target_values(
      text, {{"ä", "password"}, {"b", "crypt_password"}, {"b", "password"}}, "keyring:");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "# säkerhet\n"
                  "[[target]]\n"
                  "name = \"ä\"  # first\n"
                  "password = \"keyring:\"  # kept comment\n"
                  "[[target]]\n"
                  "name = \"b\"\n"
                  "crypt_password = \"keyring:\"\n"
                  "password = \"keyring:\"\n");
  // Three separate reasons for no result: target `b` lacks that key, no target has that name, and
  // the last text isn't valid TOML.
  EXPECT_EQ(with_target_values(text, {{"b", "crypt_salt"}}, "keyring:"), std::nullopt);
  EXPECT_EQ(with_target_values(text, {{"nobody", "password"}}, "keyring:"), std::nullopt);
  EXPECT_EQ(with_target_values("[[target", {{"b", "password"}}, "keyring:"), std::nullopt);
}

} // namespace
} // namespace skarvel::toml_reader
