#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/history.hpp"
#include "engine/text.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/json.hpp"
#include "src/commands/table.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

// The entries to show, newest first: the file is in the order things happened, and the clock
// may have gone back in between, so the order of the lines decides, not their times.
std::vector<const LogEntry*> selected(const history::History& history, const cli::Log& options) {
  std::vector<const LogEntry*> shown;
  for (const LogEntry& entry : std::views::reverse(history.entries)) {
    if (options.limit && shown.size() >= *options.limit) {
      break;
    }
    if (!options.target || entry.target == *options.target) {
      shown.push_back(&entry);
    }
  }
  return shown;
}

// A field as one table cell: a detail can hold a tool's message with line breaks or terminal
// escapes, which would break the row or the terminal.
std::string cell(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(byte < 0x20 || byte == 0x7F ? ' ' : c);
  }
  return out;
}

// Characters, not bytes, so that names with accents line up.
std::size_t width(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(
      s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void print_table(const std::vector<const LogEntry*>& entries) {
  std::vector<std::vector<std::string>> rows = {{"TIME", "TARGET", "ACTION", "OK", "DETAIL"}};
  for (const LogEntry* entry : entries) {
    rows.push_back({cell(entry->time), cell(entry->target), cell(entry->op),
                    entry->ok ? "yes" : "no", cell(entry->detail)});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      widths[k] = std::max(widths[k], width(row[k]));
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t k = 0; k < row.size(); ++k) {
      line += row[k];
      if (k + 1 < row.size()) {
        line += std::string(widths[k] - width(row[k]) + 2, ' ');
      }
    }
    terminal().out(text::trim_end(line));
  }
}

Result<std::string> entries_json(const std::vector<const LogEntry*>& entries) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const LogEntry* entry : entries) {
    nlohmann::ordered_json json;
    json["time"] = entry->time;
    json["op"] = entry->op;
    json["target"] = entry->target;
    json["ok"] = entry->ok;
    json["detail"] = entry->detail;
    array.push_back(std::move(json));
  }
  return json_text(array);
}

} // namespace

// Shows the history next to the configuration file, newest first, as a table or as JSON; the
// file itself is not read, so the history of targets removed from it still shows.
Result<void> show_log(const ConfigFile& config_file, const cli::Log& options) {
  SKARVEL_TRY_ASSIGN(const std::string config_path, existing_path(config_file));
  const auto path = history::file_path(config_path);
  SKARVEL_TRY_ASSIGN(const history::History history, history::read(config_path));
  for (const std::size_t line : history.bad_lines) {
    terminal().err(
        fmt::format("warning: {}:{}: not a history entry (skipped)", path.string(), line));
  }
  const auto entries = selected(history, options);

  if (options.json) {
    SKARVEL_TRY_ASSIGN(const std::string json, entries_json(entries));
    terminal().out(json);
  } else if (!entries.empty()) {
    print_table(entries);
  } else if (options.target && !history.entries.empty()) {
    terminal().out(fmt::format("No history for target '{}'", *options.target));
  } else {
    terminal().out(
        fmt::format("No history yet — backups and prunes are recorded in {}", path.string()));
  }
  return {};
}

namespace {

// A count for -n: plain decimal digits, at least 1. Very large counts mean "all of them".
std::optional<std::size_t> parse_count(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const auto digit = static_cast<std::size_t>(c - '0');
    value = value > (most - digit) / 10 ? most : value * 10 + digit;
  }
  if (value == 0) {
    return std::nullopt;
  }
  return value;
}

} // namespace

extern const cli::Entry log_command = cli::command<cli::Log>(
    "log",
    "Show the history of backups and prunes (history.jsonl next to the config), newest first",
    [](cli::Options& options, cli::Log& record) {
      options.value({"-t,--target", "TARGET", "Only the entries of this target"}, record.target);
      options.value({"-n", "N", "Only the newest N entries"},
                    [&record](const std::string& text) -> std::string {
                      record.limit = parse_count(text);
                      if (!record.limit) {
                        return "'" + text + "' is not a count (a whole number from 1 up)";
                      }
                      return {};
                    },
                    {});
      options.flag({"--json",
                    {},
                    "Print the entries as a JSON array, newest first, with the fields of the "
                    "history file: time, op, target, ok, detail"},
                   record.json);
    },
    [](const cli::Cli& cli, const cli::Log& options) {
      return show_log(config_file(cli), options);
    });

} // namespace skarvel::commands
