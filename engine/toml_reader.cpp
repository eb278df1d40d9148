#include "engine/toml_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "engine/config_fields.hpp"
#include "engine/text.hpp"
#include "engine/toml_nesting.hpp"

namespace skarvel::toml_reader {
namespace {

using config_fields::Field;
using config_fields::Presence;

// ---------------------------------------------------------------------------------------------
// The positioned error frame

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
// Reading the records from the parsed tree

// Rust-like debug form of a string, as it appears in "invalid type" messages.
std::string debug_quoted(std::string_view s) {
  return text::quoted(s, [](unsigned code) { return fmt::format("\\u{{{:x}}}", code); });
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

// One key of a table, with the line it is on.
struct Entry {
  std::string_view key;
  const toml::node* value = nullptr;
  std::size_t line = 0;
};

// The entries of a table in the order they appear in the file, so the first problem reported is
// the first one a reader of the file meets.
std::vector<Entry> in_file_order(const toml::table& table) {
  std::vector<Entry> entries;
  std::vector<toml::source_position> where;
  for (const auto& [key, value] : table) {
    toml::source_position at = key.source().begin;
    if (at.line == 0) {
      at = value.source().begin;
    }
    entries.push_back({key.str(), &value, at.line});
    where.push_back(at);
  }
  std::vector<std::size_t> order(entries.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    order[k] = k;
  }
  std::stable_sort(order.begin(), order.end(), [&where](std::size_t a, std::size_t b) {
    return where[a].line != where[b].line ? where[a].line < where[b].line
                                          : where[a].column < where[b].column;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (const auto k : order) {
    sorted.push_back(entries[k]);
  }
  return sorted;
}

// ---------------------------------------------------------------------------------------------
// Unknown keys

// Edits from `a` to `b`: inserted, deleted, changed, or two neighbours swapped.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) {
    d[i][0] = i;
  }
  for (std::size_t j = 0; j <= b.size(); ++j) {
    d[0][j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Beyond this many bytes a key is no misspelling of ours, and measuring it would only cost.
constexpr std::size_t longest_compared_key = 64;

// The known key closest to `key`, when it is close enough to be a slip; the first in table
// order of equally close ones.
template <typename Keys>
std::optional<std::string> closest(std::string_view key, const Keys& known) {
  if (key.size() > longest_compared_key) {
    return std::nullopt;
  }
  std::optional<std::string> best;
  std::size_t best_distance = 3;
  for (const std::string_view candidate : known) {
    const std::size_t distance = edit_distance(key, candidate);
    if (distance < best_distance && distance < key.size()) {
      best = std::string(candidate);
      best_distance = distance;
    }
  }
  return best;
}

template <typename R, std::size_t N>
std::vector<std::string_view> keys_of(const std::array<Field<R>, N>& fields) {
  std::vector<std::string_view> keys;
  keys.reserve(N);
  for (const auto& field : fields) {
    keys.push_back(field.key);
  }
  return keys;
}

constexpr std::array<std::string_view, 3> top_level_keys = {"notify", "target", "schedule"};

// Where the skipped keys go, for the table being read.
struct Unknowns {
  std::vector<UnknownKey>& keys;
  Table table;
};

template <typename Keys> void skip(Unknowns& into, const Entry& entry, const Keys& known) {
  into.keys.push_back(
      {std::string(entry.key), entry.line, into.table, {}, closest(entry.key, known)});
}

// Each element of an array through `read_one`, appended to `out`.
template <typename T, typename ReadOne>
std::optional<Fail> read_list(const toml::node& node, std::vector<T>& out, ReadOne read_one) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    return invalid_type(node, "a sequence");
  }
  out.reserve(out.size() + array->size());
  for (const auto& element : *array) {
    T item;
    if (auto f = read_one(element, item)) {
      return f;
    }
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

template <typename R, std::size_t N>
std::optional<Fail> read_record(const toml::node& node, const std::array<Field<R>, N>& fields,
                                R& out, Unknowns unknowns);

// One value of each field kind (see config_fields::Member).

std::optional<Fail> read_value(const toml::node& node, std::string& out) {
  const auto* v = node.as_string();
  if (v == nullptr) {
    return invalid_type(node, "a string");
  }
  out = v->get();
  return std::nullopt;
}

std::optional<Fail> read_value(const toml::node& node, bool& out) {
  const auto* v = node.as_boolean();
  if (v == nullptr) {
    return invalid_type(node, "a boolean");
  }
  out = v->get();
  return std::nullopt;
}

template <config_fields::Number U> std::optional<Fail> read_value(const toml::node& node, U& out) {
  const std::string type_name = fmt::format("u{}", std::numeric_limits<U>::digits);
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

// An enumeration spelled by its exact lower-case names.
template <config_fields::Enumeration E>
std::optional<Fail> read_value(const toml::node& node, E& out) {
  const auto& spellings = config_fields::spellings(out);
  std::string expected = "one of ";
  for (std::size_t k = 0; k < spellings.size(); ++k) {
    expected += fmt::format("{}`{}`", k == 0 ? "" : ", ", spellings[k].text);
  }
  const auto* v = node.as_string();
  if (v == nullptr) {
    return invalid_type(node, expected);
  }
  for (const auto& spelling : spellings) {
    if (v->get() == spelling.text) {
      out = spelling.value;
      return std::nullopt;
    }
  }
  return fail_at(node.source(),
                 fmt::format("unknown variant `{}`, expected {}", v->get(), expected));
}

std::optional<Fail> read_value(const toml::node& node, std::optional<std::string>& out) {
  std::string value;
  auto f = read_value(node, value);
  out = std::move(value);
  return f;
}

std::optional<Fail> read_value(const toml::node& node, std::vector<std::string>& out) {
  return read_list(node, out, [](const toml::node& element, std::string& item) {
    return read_value(element, item);
  });
}

std::string shown_key(std::string_view key);

std::optional<Fail> read_retention(const toml::node& node, std::optional<Retention>& out,
                                   std::vector<UnknownKey>& unknown) {
  Retention retention;
  const std::size_t first = unknown.size();
  auto f = read_record(node, config_fields::retention_fields, retention,
                       Unknowns{unknown, Table::retention});
  for (std::size_t k = first; k < unknown.size(); ++k) {
    retention.unknown.push_back({shown_key(unknown[k].key), unknown[k].suggestion});
  }
  out = retention;
  return f;
}

// Whether reading `record` fails without the field. Known only once the whole table is read:
// the backend may come after the host in the file.
template <typename R> bool is_needed(const Field<R>& field, const R& record) {
  if constexpr (std::is_same_v<R, Target>) {
    if (field.presence == Presence::required_to_log_in) {
      return reach(record.backend).logs_in;
    }
  }
  return field.presence == Presence::required;
}

// A table through the fields of its record: known keys in file order, then the required ones
// that were not there, in table order. Other keys go to `unknowns`.
template <typename R, std::size_t N>
std::optional<Fail> read_record(const toml::node& node, const std::array<Field<R>, N>& fields,
                                R& out, Unknowns unknowns) {
  const auto* table = node.as_table();
  if (table == nullptr) {
    return invalid_type(node, "a table");
  }
  std::array<bool, N> present{};
  for (const Entry& entry : in_file_order(*table)) {
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&entry](const Field<R>& f) { return f.key == entry.key; });
    if (field == fields.end()) {
      skip(unknowns, entry, keys_of(fields));
      continue;
    }
    present[static_cast<std::size_t>(field - fields.begin())] = true;
    const toml::node& value = *entry.value;
    auto f = std::visit(
        [&out, &value, &unknowns](auto member) {
          if constexpr (std::is_same_v<decltype(member), std::optional<Retention> R::*>) {
            return read_retention(value, out.*member, unknowns.keys);
          } else {
            return read_value(value, out.*member);
          }
        },
        field->member);
    if (f) {
      return f;
    }
  }
  for (std::size_t k = 0; k < N; ++k) {
    if (!present[k] && is_needed(fields[k], out)) {
      return fail_at(table->source(), fmt::format("missing field `{}`", fields[k].key));
    }
  }
  return std::nullopt;
}

// One record of an array of tables; the keys it skipped, and those of its sub-tables, are
// labelled with its name.
template <typename R, std::size_t N>
std::optional<Fail> read_named(const toml::node& node, const std::array<Field<R>, N>& fields,
                               R& out, Unknowns unknowns) {
  const std::size_t first = unknowns.keys.size();
  auto f = read_record(node, fields, out, unknowns);
  for (std::size_t k = first; k < unknowns.keys.size(); ++k) {
    unknowns.keys[k].owner = out.name;
  }
  return f;
}

std::optional<Fail> read_config(const toml::table& root, Config& out,
                                std::vector<UnknownKey>& unknown) {
  Unknowns top{unknown, Table::top};
  for (const Entry& entry : in_file_order(root)) {
    const toml::node& value = *entry.value;
    std::optional<Fail> f;
    if (entry.key == "notify") {
      bool notify = true;
      f = read_value(value, notify);
      out.notify = notify;
    } else if (entry.key == "target") {
      f = read_list(value, out.targets, [&unknown](const toml::node& node, Target& target) {
        return read_named(node, config_fields::target_fields, target,
                          Unknowns{unknown, Table::target});
      });
    } else if (entry.key == "schedule") {
      f = read_list(value, out.schedules, [&unknown](const toml::node& node, Schedule& schedule) {
        return read_named(node, config_fields::schedule_fields, schedule,
                          Unknowns{unknown, Table::schedule});
      });
    } else {
      skip(top, entry, top_level_keys);
    }
    if (f) {
      return f;
    }
  }
  return std::nullopt;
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

// A key as a warning shows it: in quotes, escaped when it holds control characters.
std::string shown_key(std::string_view key) {
  if (text::has_control(key)) {
    return debug_quoted(key);
  }
  return fmt::format("'{}'", key);
}

// The table of a skipped key, as a warning names it.
std::string table_phrase(const UnknownKey& unknown) {
  const auto owned = [&unknown](std::string_view kind, std::string_view header) {
    return unknown.owner.empty() ? fmt::format("in {}", header)
                                 : fmt::format("in {} {}", kind, shown_key(unknown.owner));
  };
  switch (unknown.table) {
  case Table::top:
    return "at the top level";
  case Table::target:
    return owned("target", "[[target]]");
  case Table::retention:
    return unknown.owner.empty()
               ? std::string("in [target.retention]")
               : fmt::format("in [target.retention] of target {}", shown_key(unknown.owner));
  case Table::schedule:
    return owned("schedule", "[[schedule]]");
  }
  return {};
}

} // namespace

std::string describe(const UnknownKey& unknown) {
  // A retention key is not passed over like the others: the target is not pruned while it is
  // there.
  const std::string_view effect =
      unknown.table == Table::retention ? "nothing is pruned until it is fixed" : "ignored";
  std::string text =
      fmt::format("unknown key {} {} ({})", shown_key(unknown.key), table_phrase(unknown), effect);
  if (unknown.suggestion) {
    text += fmt::format(" — did you mean '{}'?", *unknown.suggestion);
  }
  return text;
}

Result<Config> parse(std::string_view text) {
  std::vector<UnknownKey> unknown;
  return parse(text, unknown);
}

Result<Config> parse(std::string_view text, std::vector<UnknownKey>& unknown) {
  if (const auto deep = toml_nesting::check(text)) {
    Fail f;
    f.line = deep->line;
    f.column = deep->column;
    f.reason = toml_nesting::too_deep_reason;
    return Error(render_fail(text, f));
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(render_fail(text, fail_at(e.source(), parser_reason(e.description()))));
  }
  Config config;
  const std::size_t first = unknown.size();
  const auto f = read_config(root, config, unknown);
  // The tables are read by kind, the targets before the schedules; the file has them mixed.
  std::stable_sort(unknown.begin() + static_cast<std::ptrdiff_t>(first), unknown.end(),
                   [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
  if (f) {
    return Error(render_fail(text, *f));
  }
  return config;
}

namespace {

// The byte offset in `text` of the 1-based `line` and `column` (in code points) of a parser's
// source position; nothing past the text.
std::optional<std::size_t> offset_of(std::string_view text, const toml::source_position& at) {
  std::size_t at_byte = 0;
  for (std::size_t line = 1; line < at.line; ++line) {
    const auto nl = text.find('\n', at_byte);
    if (nl == std::string_view::npos) {
      return std::nullopt;
    }
    at_byte = nl + 1;
  }
  for (std::size_t column = 1; column < at.column; ++column) {
    if (at_byte >= text.size()) {
      return std::nullopt;
    }
    // Past one code point: its lead byte and the continuation bytes after it.
    ++at_byte;
    while (at_byte < text.size() && (static_cast<unsigned char>(text[at_byte]) & 0xC0U) == 0x80U) {
      ++at_byte;
    }
  }
  return at_byte;
}

} // namespace

std::optional<std::string>
with_target_values(std::string_view text,
                   const std::vector<std::pair<std::string, std::string>>& fields,
                   std::string_view value) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const toml::array* targets = root["target"].as_array();
  // Each value's span, replaced from the last to the first so that the offsets stay good.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& [name, key] : fields) {
    const toml::node* found = nullptr;
    for (std::size_t i = 0; targets != nullptr && i < targets->size() && found == nullptr; ++i) {
      const toml::table* table = targets->get(i)->as_table();
      if (table != nullptr && table->get_as<std::string>("name") != nullptr &&
          table->get_as<std::string>("name")->get() == name) {
        found = table->get(key);
      }
    }
    if (found == nullptr) {
      return std::nullopt;
    }
    const auto begin = offset_of(text, found->source().begin);
    const auto end = offset_of(text, found->source().end);
    if (!begin || !end || *end <= *begin) {
      return std::nullopt;
    }
    spans.emplace_back(*begin, *end);
  }
  std::sort(spans.begin(), spans.end(), std::greater<>());
  std::string out(text);
  std::string literal = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      literal += '\\';
      literal += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      literal += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      literal += c;
    }
  }
  literal += '"';
  for (const auto& [begin, end] : spans) {
    out.replace(begin, end - begin, literal);
  }
  return out;
}

} // namespace skarvel::toml_reader
