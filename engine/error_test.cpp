/*
 * Checks the order of an error's messages, both when context is added by hand and when the
 * propagation macros return early from small digit-parsing helpers.
 */
#include "engine/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace skarvel {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') {
    return Error::make("'{}' is not a digit", c);
  }
  return c - '0';
}

Result<int> sum_digits(std::string_view text) {
  int total = 0;
  for (char c : text) {
    // The first bad character ends the loop: "1x3" fails at 'x', with the whole text placed in
    // front of parse_digit's own message.
    SKARVEL_TRY_ASSIGN(int digit, parse_digit(c), "could not add up '{}'", text);
    total += digit;
  }
  return total;
}

Result<void> check_sum(std::string_view text) {
  // No context is given, so the chain from sum_digits passes through unchanged.
  SKARVEL_TRY(sum_digits(text));
  return {};
}

TEST(Error, ContextBuildsTheChainOutermostFirst) {
  // Each context() call consumes the temporary before it, so the last one ends up outermost.
  Error e = Error::from_errno(ENOENT).context("x.toml").context("could not read config");
  EXPECT_EQ(e.message(), "could not read config: x.toml: No such file or directory");
  EXPECT_EQ(e.head(), "could not read config");
  EXPECT_EQ(e.chain().size(), 3U);
  EXPECT_EQ(fmt::format("error: {}", e),
            "error: could not read config: x.toml: No such file or directory");
}

TEST(Error, TryPropagatesWithAndWithoutContext) {
  EXPECT_EQ(*sum_digits("123"), 6);
  auto bad = sum_digits("1x3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "could not add up '1x3': 'x' is not a digit");
  auto unchanged = check_sum("9!");
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().message(), "could not add up '9!': '!' is not a digit");
  EXPECT_TRUE(check_sum("42").has_value());
}

} // namespace
} // namespace skarvel
