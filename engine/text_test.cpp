/*
 * Checks the text helpers against tables of inputs and expected results, with most weight on
 * malformed UTF-8 and on values at the edge of a range. Trimming and scanning use parameterized
 * suites, where each row becomes a test of its own; the other tables are looped over inside one
 * test. Several rows feed the same broken sequence to different helpers, so a change in the shared
 * decoding tends to show in more than one place.
 */
#include "engine/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace skarvel::text {
namespace {

TEST(TextClasses, WhiteSpaceIsExactlyTheUnicodeSet) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Neighbours of every range, and look-alikes that are not White_Space.
  const char32_t other[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                            0xA1,   0x167F, 0x1681, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E,
                            0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x180E};
  for (char32_t c : white) {
    // The code point is printed in hex on failure, since many of these characters are invisible.
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : other) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(TextClasses, ControlIsC0DelAndC1) {
  // 0x09 and 0x85 are also white space; the two classes overlap, and the scan cases below rely on
  // it.
  for (char32_t c : {0x00U, 0x09U, 0x1FU, 0x7FU, 0x80U, 0x85U, 0x9FU}) {
    EXPECT_TRUE(is_control(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x20U, 0x7EU, 0xA0U, 0x2028U, 0xFFFDU}) {
    EXPECT_FALSE(is_control(c)) << std::hex << static_cast<unsigned>(c);
  }
}

// One input with the result expected from trim_start(), trim_end() and trim() in turn, so that a
// fault on one side is not hidden by the other.
struct TrimCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string input;
  std::string start;
  std::string end;
  std::string both;
};

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesUnicodeWhiteSpaceOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(trim_start(c.input), c.start);
  EXPECT_EQ(trim_end(c.input), c.end);
  EXPECT_EQ(trim(c.input), c.both);
}

// The hard rows mix white space with broken bytes. E3 80 is U+3000 cut short, so it stays. In "x",
// E2, C2 85 the last two bytes form U+0085 and go, while the stray E2 before them stops the
// trimming. Zero width space is kept because it is not in the White_Space set.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trim,
    testing::Values(TrimCase{"empty", "", "", "", ""}, TrimCase{"only_space", " \t\n", "", "", ""},
                    TrimCase{"ascii", "  nas  ", "nas  ", "  nas", "nas"},
                    TrimCase{"inner_space_kept", " my nas ", "my nas ", " my nas", "my nas"},
                    TrimCase{"multibyte_white_space", "\u3000\u00A0x\u2029\u0085", "x\u2029\u0085",
                             "\u3000\u00A0x", "x"},
                    TrimCase{"zero_width_space_is_not_white", "\u200Bx\u200B", "\u200Bx\u200B",
                             "\u200Bx\u200B", "\u200Bx\u200B"},
                    TrimCase{"invalid_bytes_are_kept", " \xFF \xFF ", "\xFF \xFF ", " \xFF \xFF",
                             "\xFF \xFF"},
                    TrimCase{"truncated_sequence_at_end_is_kept", " a \xE3\x80", "a \xE3\x80",
                             " a \xE3\x80", "a \xE3\x80"},
                    TrimCase{"white_space_after_stray_lead_byte", "x\xE2\xC2\x85", "x\xE2\xC2\x85",
                             "x\xE2", "x\xE2"},
                    TrimCase{"four_byte_character_kept", "\U0001F600 ", "\U0001F600 ", "\U0001F600",
                             "\U0001F600"},
                    TrimCase{"control_that_is_not_white", "\x01 a \x01", "\x01 a \x01",
                             "\x01 a \x01", "\x01 a \x01"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The three flags are independent: a broken input can still contain a space, and a valid one can
// contain a control character.
struct ScanCase {
  const char* name;
  std::string input;
  bool white_space_or_control;
  bool control;
  bool valid;
};

class Scan : public testing::TestWithParam<ScanCase> {};

TEST_P(Scan, ClassifiesEveryDecodedCharacter) {
  const auto& c = GetParam();
  EXPECT_EQ(has_white_space_or_control(c.input), c.white_space_or_control);
  EXPECT_EQ(has_control(c.input), c.control);
  EXPECT_EQ(is_valid_utf8(c.input), c.valid);
}

// Overlong forms must not count as the character they imitate: C0 80 is not a NUL and C0 AF is
// only invalid. In E2 82 01 the first two bytes are skipped together and the 01 is still found.
// The NUL row gives its length of 3, as the string would otherwise end after "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, Scan,
    testing::Values(ScanCase{"empty", "", false, false, true},
                    ScanCase{"plain", "nas.local", false, false, true},
                    ScanCase{"non_ascii_letters", "ünïcødé\U0001F600", false, false, true},
                    ScanCase{"space", "a b", true, false, true},
                    ScanCase{"no_break_space", "a\u00A0b", true, false, true},
                    ScanCase{"next_line_is_both", "a\u0085", true, true, true},
                    ScanCase{"escape", "a\x1B[0m", true, true, true},
                    ScanCase{"del", "a\x7F", true, true, true},
                    ScanCase{"c1_control", "\xC2\x9F", true, true, true},
                    ScanCase{"nul", std::string("a\0b", 3), true, true, true},
                    ScanCase{"invalid_byte_alone", "\xFF", false, false, false},
                    ScanCase{"space_after_invalid", "\xFF ", true, false, false},
                    ScanCase{"control_after_truncated_sequence", "\xE2\x82\x01", true, true, false},
                    ScanCase{"overlong_slash", "\xC0\xAF", false, false, false},
                    ScanCase{"overlong_three_bytes", "\xE0\x80\xAF", false, false, false},
                    ScanCase{"overlong_four_bytes", "\xF0\x80\x80\xAF", false, false, false},
                    ScanCase{"surrogate", "\xED\xA0\x80", false, false, false},
                    ScanCase{"beyond_unicode", "\xF4\x90\x80\x80", false, false, false},
                    ScanCase{"lead_f5", "\xF5\x80\x80\x80", false, false, false},
                    ScanCase{"truncated", "\xE2\x82", false, false, false},
                    ScanCase{"lone_continuation", "\x80", false, false, false},
                    ScanCase{"highest_code_point", "\xF4\x8F\xBF\xBF", false, false, true},
                    ScanCase{"overlong_nul_is_not_a_control", "\xC0\x80", false, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The number of replacements shows where one broken sequence ends and the next begins. A sequence
// that was correct until it was cut off gives one, while one that goes wrong at its second byte
// gives one for the lead and one for each byte left over.
TEST(LossyUtf8, OneReplacementPerMaximalInvalidSubpart) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string r = "\uFFFD";
  // In F0 9F C3 A9 the first two bytes could begin a character, so they share one replacement and
  // the valid "é" after them survives. ED A0 80 gives three, because A0 is already out of range
  // after ED. The literal with FF is split before "b", which would otherwise be read as another
  // hex digit.
  const Case cases[] = {
      {"valid_unchanged", "café \U0001F600", "café \U0001F600"},
      {"empty", "", ""},
      {"single_invalid_byte",
       "a\xFF"
       "b",
       "a" + r + "b"},
      {"truncated_sequence_is_one", "\xE2\x82", r},
      {"truncated_then_ascii", "\xE2\x82x", r + "x"},
      {"truncated_four_byte_is_one", "\xF0\x9F\x98", r},
      {"overlong_is_one_per_byte", "\xC0\xAF", r + r},
      {"bad_second_byte_of_e0", "\xE0\x80\x80", r + r + r},
      {"surrogate_is_one_per_byte", "\xED\xA0\x80", r + r + r},
      {"beyond_unicode", "\xF4\x90\x80\x80", r + r + r + r},
      {"lone_continuations", "\x80\x80", r + r},
      {"truncated_before_valid", "\xF0\x9F\xC3\xA9", r + "é"},
      {"highest_code_point_kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"truncated_at_end_of_highest", "\xF4\x8F\xBF", r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.input), c.expected);
    // Whatever the input, the output has to be well-formed.
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.input)));
  }
}

// A final LF closes its line and does not open an empty one, while LFs at the start do produce
// empty lines. A CR is dropped only at the end of a line, including a last line that has no LF.
TEST(Lines, SplitsAtLfAndDropsTheCrOfEachLine) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::string_view> expected;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one without newline", "a", {"a"}},
      {"trailing newline adds no line", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r", {"a", "b"}},
      {"empty lines kept", "\n\nx", {"", "", "x"}},
      {"lone cr inside a line stays", "a\rb\n", {"a\rb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines(c.text), c.expected);
  }
}

// Doubling the backslash is what keeps the result unambiguous: a name that really contains the
// characters \x41 comes out as \\x41, so it cannot be mistaken for an escaped byte.
TEST(EscapeName, EveryNameStaysOneLineAndReadsBack) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // U+009B is written as its two bytes, c2 and 9b, not as one code. Double quotes would have no
  // special meaning here, and a leading dash is left alone because the function escapes only for
  // display.
  const Case cases[] = {
      {"plain kept", "report 'q1' (2).txt", "report 'q1' (2).txt"},
      {"non-ascii kept", "café \U0001F600 ✓", "café \U0001F600 ✓"},
      {"newline", "evil\n+ injected.txt", "evil\\n+ injected.txt"},
      {"tab and carriage return", "a\tb\rc", "a\\tb\\rc"},
      {"escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"other c0 and del", std::string("\x01\0\x7f", 3), "\\x01\\x00\\x7f"},
      {"c1 control as its two bytes",
       "a\xc2\x9b"
       "2J",
       "a\\xc2\\x9b2J"},
      {"invalid utf-8 byte for byte", "bad\xff\xe2\x82name", "bad\\xff\\xe2\\x82name"},
      {"backslash doubled", "C:\\x41\\n", "C:\\\\x41\\\\n"},
      {"leading dash kept", "-rf", "-rf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string escaped = escape_name(c.input);
    EXPECT_EQ(escaped, c.expected);
    // Checked apart from the exact text, so a new row is also tested for the property that
    // matters: no control characters and valid UTF-8, even from invalid input.
    EXPECT_FALSE(has_control(escaped));
    EXPECT_TRUE(is_valid_utf8(escaped));
  }
}

TEST(ByteSize, BinaryUnitsWithOneDecimal) {
  // 1023 and 1024 sit on either side of the first unit change. 312,200,000 / 1,048,576 is about
  // 297.74 and shows as "297.7 MiB". The last row is the largest 64-bit value, which rounds to
  // 2^64 as a double and gives exactly 16 EiB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1'502'054, "1.4 MiB"},
      {312'200'000, "297.7 MiB"},
      {std::uint64_t{5} << 30, "5.0 GiB"},
      {(std::uint64_t{3} << 40) / 2, "1.5 TiB"},
      {18'446'744'073'709'551'615ULL, "16.0 EiB"},
  };
  for (const auto& [bytes, shown] : cases) {
    EXPECT_EQ(byte_size(bytes), shown) << bytes;
  }
}

TEST(StripTrailingSlashes, RemovesEverySlashAtTheEnd) {
  EXPECT_EQ(strip_trailing_slashes("/a/b//"), "/a/b");
  // The root path becomes empty, so a caller that must tell "/" from an empty path has to check
  // before stripping.
  EXPECT_EQ(strip_trailing_slashes("/"), "");
  EXPECT_EQ(strip_trailing_slashes("a/b"), "a/b");
}

TEST(LowerAscii, LeavesOtherBytesAlone) {
  // The characters @, [, ` and { lie directly outside the two letter ranges, so a bound that is
  // off by one would change one of them.
  EXPECT_EQ(to_lower_ascii("ABC-xYz-@[`{"), "abc-xyz-@[`{");
  // Non-ASCII capitals keep their bytes, and an invalid byte passes through, because the function
  // works on bytes and does not decode.
  EXPECT_EQ(to_lower_ascii("ÑÉ\xFF"), "ÑÉ\xFF");
}

} // namespace
} // namespace skarvel::text
