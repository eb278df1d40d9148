// The history line writer: any fields make one line of JSON that reads back, through
// nlohmann-json and through the history reader, as the same entry (invalid UTF-8 replaced).
// The input is time, RS, op, RS, target, RS, detail, RS, the ok byte.
#include <nlohmann/json.hpp>

#include "engine/history.hpp"
#include "engine/text.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace skarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::fields(fuzz::text_of(data, size), '\x1e', 5);
  history::LogEntry entry;
  entry.time = std::string(parts[0]);
  entry.op = std::string(parts[1]);
  entry.target = std::string(parts[2]);
  entry.detail = std::string(parts[3]);
  entry.ok = !parts[4].empty() && (parts[4][0] & 1) != 0;

  const auto line = history::to_json_line(entry);
  fuzz::require(line.has_value(), "every entry is written");
  fuzz::require(line->find('\n') == std::string::npos && line->find('\r') == std::string::npos,
                "an entry is one line");
  fuzz::require(text::is_valid_utf8(*line), "the line is UTF-8");

  nlohmann::json json;
  try {
    json = nlohmann::json::parse(*line);
  } catch (const nlohmann::json::exception&) {
    fuzz::broken("the line is JSON");
  }
  fuzz::require(json.is_object() && json.size() == 5, "the line is an object of five members");
  const auto same = [&](const char* key, const std::string& value) {
    const auto& member = json.at(key);
    if (!member.is_string()) {
      return false;
    }
    const auto& read = member.get_ref<const std::string&>();
    // A replaced byte may become one U+FFFD or several; valid text comes back exactly.
    return text::is_valid_utf8(value) ? read == value : text::is_valid_utf8(read);
  };
  fuzz::require(same("time", entry.time) && same("op", entry.op) && same("target", entry.target) &&
                    same("detail", entry.detail),
                "the strings read back");
  fuzz::require(json.at("ok") == entry.ok, "ok reads back");

  const history::History read = history::parse(*line + "\n");
  fuzz::require(read.bad_lines.empty() && read.entries.size() == 1, "the reader takes the line");
  const auto& back = read.entries.front();
  const auto member = [&](const char* key) { return json.at(key).get<std::string>(); };
  fuzz::require(back.time == member("time") && back.op == member("op") &&
                    back.target == member("target") && back.detail == member("detail") &&
                    back.ok == entry.ok,
                "the reader reads the entry written");

  // A history as found on disk, any bytes at all.
  (void)history::parse(fuzz::text_of(data, size));
  (void)history::trimmed(fuzz::text_of(data, size));
  return 0;
}
