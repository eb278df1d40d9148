/*
 * Finds the first place where TOML text nests deeper than max_nesting, in one pass and without
 * building a tree or recursing. NestingScanner moves through the bytes and tracks the position;
 * check() reads them in one of three modes and keeps a stack of open brackets. Each part of a
 * dotted key or header counts as two levels and each bracket of a value as one. Mismatched
 * brackets are tolerated, not reported.
 */
#include "engine/toml_nesting.hpp"

#include <vector>

namespace skarvel::toml_nesting {
namespace {

struct NestingScanner {
  std::string_view text;
  std::size_t i = 0;
  std::size_t line = 1;
  std::size_t column = 1;

  bool at_end() const { return i >= text.size(); }
  // Past the end it gives a zero byte, so looking ahead needs no check, but a zero in the text
  // looks the same; loops therefore ask at_end().
  char peek(std::size_t ahead = 0) const {
    return i + ahead < text.size() ? text[i + ahead] : '\0';
  }
  // Must not be called at the end. Continuation bytes leave the column alone, so it counts
  // characters: é is one column.
  void advance() {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
    ++i;
  }
  // Skips a string starting at the current quote (basic, literal, or their multi-line forms).
  void skip_string() {
    const char quote = peek();
    // Three quotes open a multi-line string. An empty "" fails this test and is closed by the
    // single-line loop below.
    if (peek(1) == quote && peek(2) == quote) {
      for (int k = 0; k < 3; ++k) {
        advance();
      }
      while (!at_end()) {
        // A backslash escapes in basic strings; in literal ones it is ordinary text.
        if (quote == '"' && peek() == '\\') {
          advance();
          if (!at_end()) {
            advance();
          }
          continue;
        }
        if (peek() == quote && peek(1) == quote && peek(2) == quote) {
          // Takes the whole run, as TOML lets up to two quotes of the content stand right before
          // the closing three.
          while (peek() == quote) {
            advance();
          }
          return;
        }
        advance();
      }
      return;
    }
    advance();
    // An unclosed string ends before the line break, so check() still sees the newline and can
    // reset its mode.
    while (!at_end() && peek() != '\n') {
      if (quote == '"' && peek() == '\\') {
        advance();
        if (!at_end() && peek() != '\n') {
          advance();
        }
        continue;
      }
      if (peek() == quote) {
        advance();
        return;
      }
      advance();
    }
  }
  void skip_to_line_end() {
    while (!at_end() && peek() != '\n') {
      advance();
    }
  }
};

} // namespace

std::optional<Position> check(std::string_view text) {
  enum class Mode { statement, key, value };
  struct Frame {
    bool array;
    // Level of the values or keys directly inside this bracket.
    std::size_t depth;
  };
  NestingScanner s{text};
  std::vector<Frame> stack;
  Mode mode = Mode::statement;
  // Stays in force for the keys that follow until the next header.
  std::size_t header_depth = 0;
  std::size_t key_base = 0;
  std::size_t key_dots = 0;
  std::size_t current = 0;

  auto too_deep = [&s]() { return Position{s.line, s.column}; };

  while (!s.at_end()) {
    const char c = s.peek();
    if (c == '#') {
      s.skip_to_line_end();
      continue;
    }
    if (c == '\n') {
      // Inside an open bracket a newline does not end the value.
      if (stack.empty()) {
        mode = Mode::statement;
      }
      s.advance();
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      s.advance();
      continue;
    }
    if (mode == Mode::statement) {
      if (c == '[') {
        std::size_t dots = 0;
        s.advance();
        while (!s.at_end() && s.peek() != '\n' && s.peek() != ']') {
          if (s.peek() == '"' || s.peek() == '\'') {
            s.skip_string();
            continue;
          }
          if (s.peek() == '.') {
            ++dots;
            if (2 * (dots + 1) > max_nesting) {
              return too_deep();
            }
          }
          s.advance();
        }
        // [a.b] gives 4. In [[a]] the second bracket is passed over like any character, so it
        // gives 2.
        header_depth = 2 * (dots + 1);
        s.skip_to_line_end();
        continue;
      }
      // Nothing is consumed, so the same character is read again as part of the key.
      mode = Mode::key;
      key_base = header_depth;
      key_dots = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      s.skip_string();
      continue;
    }
    if (mode == Mode::key) {
      if (c == '.') {
        ++key_dots;
        if (key_base + 2 * (key_dots + 1) > max_nesting) {
          return too_deep();
        }
      } else if (c == '=') {
        // Below [t], the key a.b puts its value at 2 + 2 * 2 = 6.
        current = key_base + 2 * (key_dots + 1);
        mode = Mode::value;
      } else if (c == '}' && !stack.empty()) {
        stack.pop_back();
        mode = Mode::value;
      }
      s.advance();
      continue;
    }
    // Value mode.
    if (c == '[' || c == '{') {
      // For x = [[1]], the level goes from 2 to 3 to 4; reaching max_nesting exactly is allowed.
      ++current;
      if (current > max_nesting) {
        return too_deep();
      }
      stack.push_back(Frame{c == '[', current});
      if (c == '{') {
        mode = Mode::key;
        key_base = current;
        key_dots = 0;
      }
    } else if (c == ']' || c == '}') {
      if (!stack.empty()) {
        stack.pop_back();
      }
      // Back in an array, the next element starts from the array's level. In a table nothing is
      // restored, because the next = sets the level anew.
      if (!stack.empty() && stack.back().array) {
        current = stack.back().depth;
      }
    } else if (c == ',' && !stack.empty()) {
      if (stack.back().array) {
        current = stack.back().depth;
      } else {
        // A comma in an inline table is followed by a key, counted from that table's level.
        mode = Mode::key;
        key_base = stack.back().depth;
        key_dots = 0;
      }
    }
    s.advance();
  }
  return std::nullopt;
}

} // namespace skarvel::toml_nesting
