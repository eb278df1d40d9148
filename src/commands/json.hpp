#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/error.hpp"
#include "engine/explore.hpp"

namespace skarvel::commands {

// The compact text of a JSON value for a command's `--json` output. Invalid UTF-8 in a string
// (a tool's message can carry raw bytes, a file name any bytes) is written as U+FFFD rather
// than failing the command.
inline Result<std::string> json_text(const nlohmann::ordered_json& json) {
  try {
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what()).context("could not write JSON");
  }
}

// A time in seconds since the epoch as ISO 8601 in local time with its offset from UTC:
// "2024-03-07T21:05:09+01:00".
inline std::string json_time(std::int64_t when) {
  const auto t = static_cast<std::time_t>(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::array<char, 40> buffer{};
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string text(buffer.data(), n);
  // strftime writes the offset as "+0100".
  if (text.size() >= 5) {
    text.insert(text.size() - 2, 1, ':');
  }
  return text;
}

// What an entry is: from the type letter of its mode where the backend keeps one ("file",
// "dir", "link", "fifo", "socket", "char", "block"), else "dir" or "file".
inline const char* entry_kind(const explore::Entry& entry) {
  const char type = entry.mode && !entry.mode->empty() ? entry.mode->front() : '?';
  switch (type) {
  case 'l':
    return "link";
  case 'p':
    return "fifo";
  case 's':
    return "socket";
  case 'c':
    return "char";
  case 'b':
    return "block";
  default:
    return entry.folder ? "dir" : "file";
  }
}

// An entry of a snapshot as the JSON output of the commands gives it: "path" (as stored),
// "kind", "size" in bytes (not for folders), "mtime" (`json_time`), and "mode" ("-rw-r--r--")
// where the backend keeps one.
inline nlohmann::ordered_json entry_json(const explore::Entry& entry) {
  nlohmann::ordered_json json;
  json["path"] = entry.path;
  json["kind"] = entry_kind(entry);
  if (!entry.folder) {
    json["size"] = entry.size;
  }
  json["mtime"] = json_time(entry.mtime);
  if (entry.mode) {
    json["mode"] = *entry.mode;
  }
  return json;
}

} // namespace skarvel::commands
