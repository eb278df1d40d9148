#include "engine/config.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "engine/text.hpp"
#include "engine/io.hpp"

namespace skarvel {

std::string_view to_string(Backend backend) {
  switch (backend) {
  case Backend::ssh:
    return "ssh";
  case Backend::rclone:
    return "rclone";
  case Backend::ftp:
    return "ftp";
  }
  return "ssh";
}

std::string_view to_string(Frequency frequency) {
  switch (frequency) {
  case Frequency::hourly:
    return "hourly";
  case Frequency::daily:
    return "daily";
  case Frequency::weekly:
    return "weekly";
  }
  return "daily";
}

std::optional<std::filesystem::path> Target::key_path() const {
  if (!key) {
    return std::nullopt;
  }
  return config::expand_tilde(*key);
}

std::string Target::ssh_dest() const { return user + "@" + host; }

const Target* Config::target(std::string_view name) const {
  for (const auto& t : targets) {
    if (t.name == name) {
      return &t;
    }
  }
  return nullptr;
}

Target* Config::target(std::string_view name) {
  for (auto& t : targets) {
    if (t.name == name) {
      return &t;
    }
  }
  return nullptr;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Reader errors

// Where a reader error points: 1-based line and column (in characters), and how many
// characters of that line to underline.
struct Fail {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t width = 1;
  std::string reason;
};

Fail fail_at(const toml::source_region& where, std::string reason) {
  Fail f;
  f.line = where.begin.line == 0 ? 1 : where.begin.line;
  f.column = where.begin.column == 0 ? 1 : where.begin.column;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    f.width = where.end.column - where.begin.column;
  } else if (where.end.line > where.begin.line) {
    // Runs to the end of the first line; clipped when the frame is drawn.
    f.width = std::numeric_limits<std::size_t>::max();
  }
  f.reason = std::move(reason);
  return f;
}

std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Line `line` (1-based) of `text` without its line ending; empty past the end.
std::string_view line_of(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      return {};
    }
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  if (end == std::string_view::npos) {
    end = text.size();
  }
  auto content = text.substr(start, end - start);
  if (!content.empty() && content.back() == '\r') {
    content.remove_suffix(1);
  }
  return content;
}

// The characters [first, first + count) of UTF-8 text.
std::string_view char_window(std::string_view s, std::size_t first, std::size_t count) {
  std::size_t begin = s.size();
  std::size_t end = s.size();
  std::size_t index = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
      continue;
    }
    if (index == first) {
      begin = i;
    }
    if (index == first + count) {
      end = i;
      break;
    }
    ++index;
  }
  return begin >= end ? std::string_view{} : s.substr(begin, end - begin);
}

// Lines longer than this are shown as a window around the error, so a file made of one huge
// line does not turn into a huge message.
constexpr std::size_t max_shown_line = 120;

// The reader's message: position, the offending line with the span underlined, the reason.
std::string render_fail(std::string_view text, const Fail& f) {
  const std::string number = std::to_string(f.line);
  const std::string gutter(number.size() + 1, ' ');
  std::string content = text::lossy_utf8(line_of(text, f.line));
  std::size_t length = char_count(content);
  std::size_t start = f.column - 1;
  if (length > max_shown_line) {
    const std::size_t first = start > max_shown_line / 2 ? start - max_shown_line / 2 : 0;
    std::string shown(char_window(content, first, max_shown_line));
    const bool cut_end = first + max_shown_line < length;
    if (first > 0) {
      shown = "…" + shown;
      start = start - first + 1;
    }
    if (cut_end) {
      shown += "…";
    }
    content = std::move(shown);
    length = char_count(content) - (cut_end ? 1 : 0);
  }
  std::size_t width = 1;
  if (start < length) {
    width = std::clamp<std::size_t>(f.width, 1, length - start);
  }
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", f.line, f.column);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", number, content);
  out += gutter + "|" + std::string(start + 1, ' ') + std::string(width, '^') + "\n";
  out += f.reason;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Nesting guard

// The parser builds one tree node per key segment and per nested array or inline table, and
// tears the tree down recursively; a few megabytes of "a.a.a…" keys exhaust the stack. This scan
// bounds the depth before the text is parsed. A key segment counts twice, since any segment of a
// header may name an array of tables (array plus element).
constexpr std::size_t max_nesting = 512;

struct NestingScanner {
  std::string_view text;
  std::size_t i = 0;
  std::size_t line = 1;
  std::size_t column = 1;

  bool at_end() const { return i >= text.size(); }
  char peek(std::size_t ahead = 0) const {
    return i + ahead < text.size() ? text[i + ahead] : '\0';
  }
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
    if (peek(1) == quote && peek(2) == quote) {
      for (int k = 0; k < 3; ++k) {
        advance();
      }
      while (!at_end()) {
        if (quote == '"' && peek() == '\\') {
          advance();
          if (!at_end()) {
            advance();
          }
          continue;
        }
        if (peek() == quote && peek(1) == quote && peek(2) == quote) {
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

std::optional<Fail> check_nesting(std::string_view text) {
  enum class Mode { statement, key, value };
  struct Frame {
    bool array;
    std::size_t depth;
  };
  NestingScanner s{text};
  std::vector<Frame> stack;
  Mode mode = Mode::statement;
  std::size_t header_depth = 0;
  std::size_t key_base = 0;
  std::size_t key_dots = 0;
  std::size_t current = 0;

  auto too_deep = [&s]() {
    Fail f;
    f.line = s.line;
    f.column = s.column;
    f.reason = "tables, arrays and dotted keys are nested too deeply";
    return f;
  };

  while (!s.at_end()) {
    const char c = s.peek();
    if (c == '#') {
      s.skip_to_line_end();
      continue;
    }
    if (c == '\n') {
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
        header_depth = 2 * (dots + 1);
        s.skip_to_line_end();
        continue;
      }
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
      if (!stack.empty() && stack.back().array) {
        current = stack.back().depth;
      }
    } else if (c == ',' && !stack.empty()) {
      if (stack.back().array) {
        current = stack.back().depth;
      } else {
        mode = Mode::key;
        key_base = stack.back().depth;
        key_dots = 0;
      }
    }
    s.advance();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Reading the records from the parsed tree

// `s` in double quotes with quotes, backslashes, LF, CR and tab escaped, and every control
// character (C0, DEL and C1) written by `control` from its code, so the text stays printable.
// Other text, non-ASCII included, is kept as it is.
std::string escaped_quoted(std::string_view s, std::string (*control)(unsigned code)) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (b < 0x20 || b == 0x7F) {
        out += control(b);
      } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
        out += control(static_cast<unsigned char>(s[i + 1]));
        ++i;
      } else {
        out += static_cast<char>(b);
      }
    }
  }
  return out + "\"";
}

// Rust-like debug form of a string, as it appears in "invalid type" messages.
std::string debug_quoted(std::string_view s) {
  return escaped_quoted(s, [](unsigned code) { return fmt::format("\\u{{{:x}}}", code); });
}

std::string describe(const toml::node& node) {
  if (const auto* v = node.as_string()) {
    return "string " + debug_quoted(v->get());
  }
  if (const auto* v = node.as_integer()) {
    return fmt::format("integer `{}`", v->get());
  }
  if (const auto* v = node.as_floating_point()) {
    return fmt::format("floating point `{}`", v->get());
  }
  if (const auto* v = node.as_boolean()) {
    return fmt::format("boolean `{}`", v->get());
  }
  if (node.is_array()) {
    return "sequence";
  }
  if (node.is_table()) {
    return "table";
  }
  std::ostringstream text;
  node.visit([&text](const auto& n) {
    if constexpr (toml::is_date<decltype(n)> || toml::is_time<decltype(n)> ||
                  toml::is_date_time<decltype(n)>) {
      text << n;
    }
  });
  return fmt::format("datetime `{}`", text.str());
}

Fail invalid_type(const toml::node& node, std::string_view expected) {
  return fail_at(node.source(),
                 fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

std::optional<Fail> read_string(const toml::node& node, std::string& out) {
  const auto* v = node.as_string();
  if (v == nullptr) {
    return invalid_type(node, "a string");
  }
  out = v->get();
  return std::nullopt;
}

std::optional<Fail> read_bool(const toml::node& node, bool& out) {
  const auto* v = node.as_boolean();
  if (v == nullptr) {
    return invalid_type(node, "a boolean");
  }
  out = v->get();
  return std::nullopt;
}

template <typename U>
std::optional<Fail> read_unsigned(const toml::node& node, U& out, std::string_view type_name) {
  const auto* v = node.as_integer();
  if (v == nullptr) {
    return invalid_type(node, type_name);
  }
  const std::int64_t n = v->get();
  if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max()) {
    return fail_at(node.source(),
                   fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
  }
  out = static_cast<U>(n);
  return std::nullopt;
}

std::optional<Fail> read_strings(const toml::node& node, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    return invalid_type(node, "a sequence");
  }
  std::vector<std::string> items;
  items.reserve(array->size());
  for (const auto& element : *array) {
    std::string item;
    if (auto f = read_string(element, item)) {
      return f;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return std::nullopt;
}

// An enumeration spelled by its exact lower-case names.
template <typename E, std::size_t N>
std::optional<Fail> read_variant(const toml::node& node, E& out,
                                 const std::pair<std::string_view, E> (&variants)[N]) {
  std::string expected = "one of ";
  for (std::size_t k = 0; k < N; ++k) {
    expected += fmt::format("{}`{}`", k == 0 ? "" : ", ", variants[k].first);
  }
  const auto* v = node.as_string();
  if (v == nullptr) {
    return invalid_type(node, expected);
  }
  for (const auto& [spelling, value] : variants) {
    if (v->get() == spelling) {
      out = value;
      return std::nullopt;
    }
  }
  return fail_at(node.source(),
                 fmt::format("unknown variant `{}`, expected {}", v->get(), expected));
}

constexpr std::pair<std::string_view, Backend> backend_variants[] = {
    {"ssh", Backend::ssh}, {"rclone", Backend::rclone}, {"ftp", Backend::ftp}};
constexpr std::pair<std::string_view, Frequency> frequency_variants[] = {
    {"hourly", Frequency::hourly}, {"daily", Frequency::daily}, {"weekly", Frequency::weekly}};

// The entries of a table in the order they appear in the file, so the first problem reported is
// the first one a reader of the file meets.
std::vector<std::pair<std::string_view, const toml::node*>>
in_file_order(const toml::table& table) {
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  std::vector<toml::source_position> where;
  for (const auto& [key, value] : table) {
    entries.emplace_back(key.str(), &value);
    where.push_back(key.source().begin);
  }
  std::vector<std::size_t> order(entries.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    order[k] = k;
  }
  std::stable_sort(order.begin(), order.end(), [&where](std::size_t a, std::size_t b) {
    return where[a].line != where[b].line ? where[a].line < where[b].line
                                          : where[a].column < where[b].column;
  });
  std::vector<std::pair<std::string_view, const toml::node*>> sorted;
  sorted.reserve(entries.size());
  for (const auto k : order) {
    sorted.push_back(entries[k]);
  }
  return sorted;
}

const toml::table* as_table(const toml::node& node, std::optional<Fail>& failure) {
  const auto* table = node.as_table();
  if (table == nullptr) {
    failure = invalid_type(node, "a table");
  }
  return table;
}

Fail missing_field(const toml::table& table, std::string_view field) {
  return fail_at(table.source(), fmt::format("missing field `{}`", field));
}

std::optional<Fail> read_retention(const toml::node& node, Retention& out) {
  std::optional<Fail> failure;
  const auto* table = as_table(node, failure);
  if (table == nullptr) {
    return failure;
  }
  for (const auto& [key, value] : in_file_order(*table)) {
    std::optional<Fail> f;
    if (key == "keep_last") {
      f = read_unsigned(*value, out.keep_last, "u32");
    } else if (key == "keep_daily") {
      f = read_unsigned(*value, out.keep_daily, "u32");
    } else if (key == "keep_weekly") {
      f = read_unsigned(*value, out.keep_weekly, "u32");
    } else if (key == "keep_monthly") {
      f = read_unsigned(*value, out.keep_monthly, "u32");
    }
    if (f) {
      return f;
    }
  }
  return std::nullopt;
}

std::optional<Fail> read_target(const toml::node& node, Target& out) {
  std::optional<Fail> failure;
  const auto* table = as_table(node, failure);
  if (table == nullptr) {
    return failure;
  }
  bool has_name = false;
  bool has_host = false;
  bool has_dest = false;
  bool has_sources = false;
  for (const auto& [key, value] : in_file_order(*table)) {
    std::optional<Fail> f;
    if (key == "name") {
      f = read_string(*value, out.name);
      has_name = true;
    } else if (key == "backend") {
      f = read_variant(*value, out.backend, backend_variants);
    } else if (key == "host") {
      f = read_string(*value, out.host);
      has_host = true;
    } else if (key == "user") {
      f = read_string(*value, out.user);
    } else if (key == "port") {
      f = read_unsigned(*value, out.port, "u16");
    } else if (key == "key") {
      std::string path;
      f = read_string(*value, path);
      out.key = std::move(path);
    } else if (key == "password") {
      f = read_string(*value, out.password);
    } else if (key == "strict_host_key") {
      f = read_bool(*value, out.strict_host_key);
    } else if (key == "dest") {
      f = read_string(*value, out.dest);
      has_dest = true;
    } else if (key == "sources") {
      f = read_strings(*value, out.sources);
      has_sources = true;
    } else if (key == "exclude") {
      f = read_strings(*value, out.exclude);
    } else if (key == "vpn") {
      f = read_string(*value, out.vpn);
    } else if (key == "healthcheck") {
      f = read_string(*value, out.healthcheck);
    } else if (key == "bwlimit") {
      f = read_string(*value, out.bwlimit);
    } else if (key == "crypt_password") {
      f = read_string(*value, out.crypt_password);
    } else if (key == "crypt_salt") {
      f = read_string(*value, out.crypt_salt);
    } else if (key == "retention") {
      Retention retention;
      f = read_retention(*value, retention);
      out.retention = retention;
    }
    if (f) {
      return f;
    }
  }
  if (!has_name) {
    return missing_field(*table, "name");
  }
  if (!has_host) {
    return missing_field(*table, "host");
  }
  if (!has_dest) {
    return missing_field(*table, "dest");
  }
  if (!has_sources) {
    return missing_field(*table, "sources");
  }
  return std::nullopt;
}

std::optional<Fail> read_schedule(const toml::node& node, Schedule& out) {
  std::optional<Fail> failure;
  const auto* table = as_table(node, failure);
  if (table == nullptr) {
    return failure;
  }
  bool has_name = false;
  bool has_target = false;
  bool has_frequency = false;
  for (const auto& [key, value] : in_file_order(*table)) {
    std::optional<Fail> f;
    if (key == "name") {
      f = read_string(*value, out.name);
      has_name = true;
    } else if (key == "target") {
      f = read_string(*value, out.target);
      has_target = true;
    } else if (key == "frequency") {
      f = read_variant(*value, out.frequency, frequency_variants);
      has_frequency = true;
    } else if (key == "minute") {
      f = read_unsigned(*value, out.minute, "u8");
    } else if (key == "hour") {
      f = read_unsigned(*value, out.hour, "u8");
    } else if (key == "weekday") {
      f = read_unsigned(*value, out.weekday, "u8");
    } else if (key == "enabled") {
      f = read_bool(*value, out.enabled);
    }
    if (f) {
      return f;
    }
  }
  if (!has_name) {
    return missing_field(*table, "name");
  }
  if (!has_target) {
    return missing_field(*table, "target");
  }
  if (!has_frequency) {
    return missing_field(*table, "frequency");
  }
  return std::nullopt;
}

template <typename T>
std::optional<Fail> read_list(const toml::node& node, std::vector<T>& out,
                              std::optional<Fail> (*read_one)(const toml::node&, T&)) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    return invalid_type(node, "a sequence");
  }
  for (const auto& element : *array) {
    T item;
    if (auto f = read_one(element, item)) {
      return f;
    }
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

std::optional<Fail> read_config(const toml::table& root, Config& out) {
  for (const auto& [key, value] : in_file_order(root)) {
    std::optional<Fail> f;
    if (key == "notify") {
      bool notify = true;
      f = read_bool(*value, notify);
      out.notify = notify;
    } else if (key == "target") {
      f = read_list(*value, out.targets, &read_target);
    } else if (key == "schedule") {
      f = read_list(*value, out.schedules, &read_schedule);
    }
    if (f) {
      return f;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Writing

// A TOML basic string. Control characters (C0, DEL and C1) are escaped so the file stays
// printable; other non-ASCII text is written as it is.
std::string toml_string(std::string_view s) {
  return escaped_quoted(s, [](unsigned code) { return fmt::format("\\u{:04X}", code); });
}

void write_strings(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) {
    out += fmt::format("{} = []\n", key);
    return;
  }
  out += fmt::format("{} = [\n", key);
  for (const auto& item : items) {
    out += "    " + toml_string(item) + ",\n";
  }
  out += "]\n";
}

// TOML files are UTF-8; a record holding other bytes cannot be written faithfully.
Result<void> check_utf8(std::string_view owner, std::string_view field, std::string_view value) {
  if (!text::is_valid_utf8(value)) {
    return Error::make("{}: {} is not valid UTF-8", owner, field);
  }
  return {};
}

Result<void> check_target_utf8(const Target& t) {
  const std::string owner = fmt::format("target '{}'", text::lossy_utf8(t.name));
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"name", &t.name},
      {"host", &t.host},
      {"user", &t.user},
      {"password", &t.password},
      {"dest", &t.dest},
      {"vpn", &t.vpn},
      {"healthcheck", &t.healthcheck},
      {"bwlimit", &t.bwlimit},
      {"crypt_password", &t.crypt_password},
      {"crypt_salt", &t.crypt_salt},
  };
  for (const auto& [field, value] : fields) {
    SKARVEL_TRY(check_utf8(owner, field, *value));
  }
  if (t.key) {
    SKARVEL_TRY(check_utf8(owner, "key", *t.key));
  }
  for (const auto& s : t.sources) {
    SKARVEL_TRY(check_utf8(owner, "sources", s));
  }
  for (const auto& s : t.exclude) {
    SKARVEL_TRY(check_utf8(owner, "exclude", s));
  }
  return {};
}

void write_target(std::string& out, const Target& t) {
  out += "[[target]]\n";
  out += "name = " + toml_string(t.name) + "\n";
  if (t.backend != Backend::ssh) {
    out += fmt::format("backend = \"{}\"\n", to_string(t.backend));
  }
  out += "host = " + toml_string(t.host) + "\n";
  out += "user = " + toml_string(t.user) + "\n";
  out += fmt::format("port = {}\n", t.port);
  if (t.key) {
    out += "key = " + toml_string(*t.key) + "\n";
  }
  if (!t.password.empty()) {
    out += "password = " + toml_string(t.password) + "\n";
  }
  if (t.strict_host_key) {
    out += "strict_host_key = true\n";
  }
  out += "dest = " + toml_string(t.dest) + "\n";
  write_strings(out, "sources", t.sources);
  if (!t.exclude.empty()) {
    write_strings(out, "exclude", t.exclude);
  }
  const std::pair<std::string_view, const std::string*> optional_strings[] = {
      {"vpn", &t.vpn},
      {"healthcheck", &t.healthcheck},
      {"bwlimit", &t.bwlimit},
      {"crypt_password", &t.crypt_password},
      {"crypt_salt", &t.crypt_salt},
  };
  for (const auto& [key, value] : optional_strings) {
    if (!value->empty()) {
      out += fmt::format("{} = {}\n", key, toml_string(*value));
    }
  }
  if (t.retention) {
    const Retention& r = *t.retention;
    out += "\n[target.retention]\n";
    out += fmt::format("keep_last = {}\n", r.keep_last);
    out += fmt::format("keep_daily = {}\n", r.keep_daily);
    out += fmt::format("keep_weekly = {}\n", r.keep_weekly);
    out += fmt::format("keep_monthly = {}\n", r.keep_monthly);
  }
}

void write_schedule(std::string& out, const Schedule& s) {
  out += "[[schedule]]\n";
  out += "name = " + toml_string(s.name) + "\n";
  out += "target = " + toml_string(s.target) + "\n";
  out += fmt::format("frequency = \"{}\"\n", to_string(s.frequency));
  out += fmt::format("minute = {}\n", s.minute);
  out += fmt::format("hour = {}\n", s.hour);
  out += fmt::format("weekday = {}\n", s.weekday);
  out += fmt::format("enabled = {}\n", s.enabled ? "true" : "false");
}

// ---------------------------------------------------------------------------------------------
// Validation helpers

bool bad_argument(std::string_view value) {
  return value.starts_with('-') || text::has_white_space_or_control(value);
}

bool is_rate(std::string_view value) {
  if (value.empty() || value[0] < '0' || value[0] > '9') {
    return false;
  }
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') ||
           std::string_view(".KkMmGgTt").find(c) != std::string_view::npos;
  });
}

// The last path component of a source as written, or nothing for "/", "." and paths ending
// in "..". Trailing slashes and "." components do not count, as with any path.
std::optional<std::string> base_name(std::string_view source) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= source.size()) {
    auto end = source.find('/', start);
    if (end == std::string_view::npos) {
      end = source.size();
    }
    const auto part = source.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
    }
    start = end + 1;
  }
  if (last.empty() || last == "..") {
    return std::nullopt;
  }
  return text::lossy_utf8(last);
}

// `name_counts` holds how often each untrimmed name occurs among all targets.
std::optional<std::string>
validate_target(const Target& t,
                const std::unordered_map<std::string_view, std::size_t>& name_counts) {
  const std::string name(text::trim(t.name));
  if (name.empty()) {
    return "a target is missing 'name'";
  }
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      text::has_control(name) || name == "." || name == ".." || name == "latest") {
    return fmt::format("target name '{}' is not allowed: it is used as a folder on the "
                       "destination, so it must not contain '/', '\\' or control characters, and "
                       "cannot be '.', '..' or 'latest'",
                       t.name);
  }
  if (bad_argument(t.host)) {
    return fmt::format(
        "target '{}': host must not start with '-' or contain whitespace/control characters", name);
  }
  if (bad_argument(t.user)) {
    return fmt::format(
        "target '{}': user must not start with '-' or contain whitespace/control characters", name);
  }
  if (t.key && !t.key->empty() && bad_argument(*t.key)) {
    return fmt::format(
        "target '{}': key path must not start with '-' or contain whitespace/control characters",
        name);
  }
  const auto healthcheck = text::trim(t.healthcheck);
  if (!healthcheck.empty() && !healthcheck.starts_with("http://") &&
      !healthcheck.starts_with("https://")) {
    return fmt::format("target '{}': healthcheck must be an http:// or https:// URL", name);
  }
  if (text::has_white_space_or_control(healthcheck)) {
    return fmt::format(
        "target '{}': healthcheck URL must not contain whitespace or control characters", name);
  }
  const auto bwlimit = text::trim(t.bwlimit);
  if (!bwlimit.empty() && !is_rate(bwlimit)) {
    return fmt::format("target '{}': bwlimit must be a rate like 2M or 500K (digits with an "
                       "optional K/M/G/T suffix)",
                       name);
  }
  const bool encrypted = !text::trim(t.crypt_password).empty();
  if (encrypted && t.backend == Backend::ssh) {
    return fmt::format("target '{}': destination encryption needs the rclone or ftp backend — "
                       "the ssh/rsync backend can't encrypt at rest",
                       name);
  }
  if (!text::trim(t.crypt_salt).empty() && !encrypted) {
    return fmt::format("target '{}': crypt_salt is set but crypt_password is empty", name);
  }
  if (t.sources.empty()) {
    return fmt::format("target '{}' is missing 'sources'", name);
  }
  std::set<std::string> seen;
  for (const auto& source : t.sources) {
    auto base = base_name(source);
    if (base && !seen.insert(*base).second) {
      return fmt::format("target '{}': two sources share the base name '{}' — they would "
                         "overwrite each other in the snapshot. Rename one, or split them into "
                         "separate targets.",
                         name, *base);
    }
  }
  if (name_counts.at(t.name) > 1) {
    return fmt::format("multiple targets share the name '{}'", name);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Files

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error::from_errno(errno);
  }
  std::string data;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return Error::from_errno(err);
    }
    if (n == 0) {
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Follows a chain of symbolic links to the file that is finally written; relative links are
// resolved against the directory of the link. A missing final file is fine (it gets created).
Result<std::filesystem::path> resolve_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return path;
      }
      return Error::from_errno(errno);
    }
    if (!S_ISLNK(st.st_mode)) {
      return path;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      return Error::from_errno(errno);
    }
    if (static_cast<std::size_t>(n) >= target.size()) {
      return Error::from_errno(ENAMETOOLONG);
    }
    target.resize(static_cast<std::size_t>(n));
    const std::filesystem::path next(target);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return Error::from_errno(ELOOP);
}

std::string random_suffix() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      break;
    }
  }
  if (got < sizeof bytes) {
    // Uniqueness comes from O_EXCL; without getrandom the name only has to vary per attempt.
    static unsigned counter = 0;
    unsigned mix = static_cast<unsigned>(::getpid()) * 2654435761U + ++counter * 40503U;
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(mix & 0xFF);
      mix = mix * 1103515245U + 12345U;
    }
  }
  std::string out;
  for (const auto b : bytes) {
    out += alphabet[b % (sizeof alphabet - 1)];
  }
  return out;
}

// The parser's reason, with a repeated key said plainly. Its rendering of quoted keys is
// unreliable, so only plain keys are rewritten.
std::string parser_reason(std::string_view description) {
  constexpr std::string_view redefined =
      "Error while parsing key-value pair: cannot redefine existing ";
  if (description.starts_with(redefined)) {
    const auto open = description.find('\'');
    const auto close = description.rfind('\'');
    if (open != std::string_view::npos && close > open && close + 1 == description.size()) {
      const auto key = description.substr(open + 1, close - open - 1);
      if (!key.empty() && key.find_first_of("\"' ") == std::string_view::npos) {
        return fmt::format("duplicate field `{}`", key);
      }
    }
  }
  return std::string(description);
}

} // namespace

Result<Config> Config::parse(std::string_view text) {
  if (auto f = check_nesting(text)) {
    return Error(render_fail(text, *f));
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(render_fail(text, fail_at(e.source(), parser_reason(e.description()))));
  }
  Config config;
  if (auto f = read_config(root, config)) {
    return Error(render_fail(text, *f));
  }
  return config;
}

Result<Config> Config::load(const std::filesystem::path& path) {
  SKARVEL_TRY_ASSIGN(const std::string text, read_whole_file(path), "could not read config: {}",
                     path.string());
  if (!text::is_valid_utf8(text)) {
    return Error::from_errno(EILSEQ).context("could not read config: {}", path.string());
  }
  SKARVEL_TRY_ASSIGN(Config config, parse(text), "invalid TOML in {}", path.string());
  SKARVEL_TRY(config.validate());
  return config;
}

Result<std::string> Config::render() const {
  for (const auto& t : targets) {
    SKARVEL_TRY(check_target_utf8(t), "could not serialize config");
  }
  for (const auto& s : schedules) {
    const std::string owner = fmt::format("schedule '{}'", text::lossy_utf8(s.name));
    SKARVEL_TRY(check_utf8(owner, "name", s.name), "could not serialize config");
    SKARVEL_TRY(check_utf8(owner, "target", s.target), "could not serialize config");
  }
  std::string out;
  if (notify) {
    out += fmt::format("notify = {}\n", *notify ? "true" : "false");
  }
  if (targets.empty()) {
    // An empty array of tables has no table form; the inline form keeps the key present.
    out += "target = []\n";
  }
  bool first_table = out.empty();
  for (const auto& t : targets) {
    if (!first_table) {
      out += "\n";
    }
    first_table = false;
    write_target(out, t);
  }
  for (const auto& s : schedules) {
    out += "\n";
    write_schedule(out, s);
  }
  return out;
}

Result<void> Config::save(const std::filesystem::path& path) const {
  SKARVEL_TRY_ASSIGN(const std::string text, render());
  SKARVEL_TRY(config::write_private(path, text), "could not write {}", path.string());
  return {};
}

Result<void> Config::validate() const {
  // Counted once up front: comparing every target with every other grows with the square of a
  // long target list.
  std::unordered_map<std::string_view, std::size_t> name_counts;
  for (const auto& t : targets) {
    ++name_counts[t.name];
  }
  for (const auto& t : targets) {
    if (auto message = validate_target(t, name_counts)) {
      return Error(std::move(*message));
    }
  }
  for (const auto& s : schedules) {
    if (s.minute > 59 || s.hour > 23 || s.weekday > 6) {
      return Error::make("schedule '{}' has an out-of-range time (minute 0–59, hour 0–23, "
                         "weekday 0–6)",
                         s.name);
    }
  }
  return {};
}

namespace config {

Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  SKARVEL_TRY_ASSIGN(const std::filesystem::path real, resolve_links(path));
  std::filesystem::path dir = real.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  const std::string base = real.filename().string();

  int fd = -1;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / fmt::format(".{}.tmp-{}", base, random_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      return Error::from_errno(errno);
    }
  }
  if (fd < 0) {
    return Error::from_errno(EEXIST);
  }

  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Error::from_errno(err);
  };
  // The creation mask may have narrowed the mode further; the file is meant to be exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    return abandon(errno);
  }
  if (auto written = io::write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::move(written).error();
  }
  if (::fsync(fd) != 0) {
    return abandon(errno);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::from_errno(err);
  }
  if (::rename(temp.c_str(), real.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::from_errno(err);
  }
  // Makes the rename itself durable; a directory that cannot be synced does not undo the write.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::optional<std::filesystem::path> home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return std::filesystem::path(value);
    }
  }
  return std::nullopt;
}

std::filesystem::path expand_tilde(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text != "~" && !text.starts_with("~/")) {
    return path;
  }
  const auto home = home_dir();
  if (!home) {
    return path;
  }
  if (text == "~") {
    return *home;
  }
  return *home / text.substr(2);
}

} // namespace config

} // namespace skarvel
