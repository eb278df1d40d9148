#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"

namespace skarvel::history {

// One line of the run history: written as a compact JSON object with the keys in this order.
struct LogEntry {
  std::string time; // local time, "%Y-%m-%d %H:%M:%S"
  std::string op;   // "backup" or "prune"
  std::string target;
  bool ok = false;
  std::string detail; // what was done, or the error with its causes

  bool operator==(const LogEntry&) const = default;

  // An entry stamped with `history::now()`.
  static LogEntry make(std::string op, std::string target, bool ok, std::string detail);
};

// Past this many bytes after an append the history is cut down to its last lines.
inline constexpr std::uintmax_t max_bytes = 1'000'000;
inline constexpr std::size_t kept_lines = 2000;

// The current local time, "%Y-%m-%d %H:%M:%S".
std::string now();

// `history.jsonl` in the directory part of the configuration path (or ".").
std::filesystem::path file_path(const std::filesystem::path& config_path);

// The entry as one compact JSON line without the newline; invalid UTF-8 in a field is written
// as U+FFFD. Error: "serialize log entry".
Result<std::string> to_json_line(const LogEntry& entry);

// The last `kept_lines` lines of `content` (a CR before a newline dropped), each ending with
// one newline.
std::string trimmed(std::string_view content);

// Appends the entry to the history next to the configuration file (created 0600), then trims
// the file when it grew past `max_bytes`. Appends and trims of concurrent processes exclude
// each other through a lock on the file, so no line is lost to a trim. The file is never
// reached through a symbolic link. Errors: "could not open {path}" (over "a symbolic link, not
// followed" for a link) or "could not write log line" over the system's reason; trim problems
// are silent.
Result<void> append(const std::filesystem::path& config_path, const LogEntry& entry);

// A history as read: its entries, oldest first as they were written, and the numbers (1-based)
// of the lines that are not entries and were skipped.
struct History {
  std::vector<LogEntry> entries;
  std::vector<std::size_t> bad_lines;
};

// The entries in the text of a history file: each line a JSON object with the string members
// "time", "op", "target" and "detail" and the boolean "ok" (other members are ignored). Empty
// lines are passed over; any other line that is not such an object is a bad line.
History parse(std::string_view content);

// The history next to the configuration file, read whole; empty when there is no such file.
// Error: "could not read {path}" over the system's reason, or over "a symbolic link, not
// followed".
Result<History> read(const std::filesystem::path& config_path);

} // namespace skarvel::history

namespace skarvel {
using history::LogEntry;
} // namespace skarvel
