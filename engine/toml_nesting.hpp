#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The nesting guard run before TOML text is parsed. The parser builds one tree node per key
// segment and per nested array or inline table, and tears the tree down recursively; a few
// megabytes of "a.a.a…" keys exhaust the stack. This scan bounds the depth without recursion.
// Internal to the engine.
namespace skarvel::toml_nesting {

// The deepest nesting allowed. A key segment counts twice, since any segment of a header may
// name an array of tables (array plus element).
inline constexpr std::size_t max_nesting = 512;

// The reason given for text that nests deeper.
inline constexpr std::string_view too_deep_reason =
    "tables, arrays and dotted keys are nested too deeply";

// Where text is nested too deeply: 1-based line and column (in characters).
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// The first place where `text` nests deeper than `max_nesting`, or nothing. Brackets, braces
// and dots inside strings and comments do not count.
std::optional<Position> check(std::string_view text);

} // namespace skarvel::toml_nesting
