/*
 * Turns the JSON that the command prints into typed values, and some of those values into text
 * lines for display. There are two ways in: read_event() takes a single line of a running command
 * and lets typed() pick the event by its "type", while the other read functions take a whole
 * document, pass it through parsed(), check its outermost shape and then collect the fields. Both
 * rest on the same small field readers, which answer a missing or wrongly typed field with an
 * empty value instead of an error. No state is kept between calls.
 */
#include "desktop/events.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/text.hpp"
#include "engine/transfer.hpp"

namespace skarvel::desktop::events {
namespace {

using Json = nlohmann::json;

// An absent key, a null and a number all give an empty string. The type is tested first because
// get() throws on a mismatch, and the document readers call this outside the try block in
// parsed().
std::string text_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Unlike text_of(), keeps "not given" apart from an empty string, which matters for fields such as
// an error or a snapshot name.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// Accepts whole numbers from 0 up: 5 is read, while -5, 5.0 and "5" give nullopt.
std::optional<std::uint64_t> count_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) {
    // The JSON library normally stores a parsed non-negative integer as unsigned; this branch
    // takes one that is held as signed, and the sign check keeps the cast from wrapping a negative
    // value to a huge count.
    if (found != object.end() && found->is_number_integer() && found->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
  }
  return found->get<std::uint64_t>();
}

bool flag_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Items that are not strings are skipped, so the result can be shorter than the array.
std::vector<std::string> texts_of(const Json& object, const char* key) {
  std::vector<std::string> out;
  const auto found = object.find(key);
  if (found != object.end() && found->is_array()) {
    for (const auto& item : *found) {
      if (item.is_string()) {
        out.push_back(item.get<std::string>());
      }
    }
  }
  return out;
}

// Maps a "type" to its event struct; an unknown or empty type gives nullopt, which read_event()
// turns into Other. A new event type needs a branch here, or its lines show up as raw text.
std::optional<Event> typed(const Json& object, const std::string& type) {
  if (type == "target") {
    return TargetStarted{text_of(object, "target"), text_of(object, "label"),
                         optional_text(object, "snapshot")};
  }
  if (type == "command") {
    return ToolStarted{texts_of(object, "argv")};
  }
  if (type == "output") {
    // Anything but "stderr", a missing stream included, counts as standard output.
    return ToolOutput{text_of(object, "stream") == "stderr" ? Stream::err : Stream::out,
                      text_of(object, "line")};
  }
  if (type == "progress") {
    Progress progress{count_of(object, "bytes").value_or(0), count_of(object, "total"),
                      count_of(object, "files"), std::nullopt};
    // A percentage above 100 is dropped, not clamped: 100 is kept, 101 leaves `percent` empty.
    if (const auto percent = count_of(object, "percent"); percent && *percent <= 100) {
      progress.percent = static_cast<unsigned>(*percent);
    }
    return progress;
  }
  if (type == "check") {
    return Check{text_of(object, "subject"), flag_of(object, "passed"), text_of(object, "detail")};
  }
  if (type == "finding") {
    using ::skarvel::events::Level;
    const std::string level = text_of(object, "level");
    // An unknown or missing level falls back to info, so the finding's text is still shown.
    return Finding{level == "ok"     ? Level::ok
                   : level == "warn" ? Level::warn
                   : level == "fail" ? Level::fail
                                     : Level::info,
                   text_of(object, "text")};
  }
  if (type == "snapshot") {
    return SnapshotMade{text_of(object, "name"), flag_of(object, "latest")};
  }
  if (type == "prune_plan") {
    PrunePlan plan;
    plan.kept = texts_of(object, "kept");
    plan.deleted = texts_of(object, "deleted");
    // Without a usable total, the sum of both lists stands in: 3 kept and 2 deleted give 5.
    plan.total = count_of(object, "total").value_or(plan.kept.size() + plan.deleted.size());
    plan.dry_run = flag_of(object, "dry_run");
    return plan;
  }
  if (type == "pruned") {
    return Pruned{texts_of(object, "deleted")};
  }
  if (type == "warning") {
    return Warning{text_of(object, "message")};
  }
  if (type == "restored") {
    return Restored{text_of(object, "snapshot"), text_of(object, "to"), flag_of(object, "dry_run")};
  }
  if (type == "done") {
    Done done;
    done.ok = flag_of(object, "ok");
    done.error = optional_text(object, "error");
    // Any JSON number will do here, fractions included, so count_of() does not fit. Otherwise
    // `seconds` keeps its default.
    if (const auto seconds = object.find("seconds");
        seconds != object.end() && seconds->is_number()) {
      done.seconds = seconds->get<double>();
    }
    done.files = count_of(object, "files");
    done.bytes_sent = count_of(object, "bytes_sent");
    done.bytes_copied = count_of(object, "bytes_copied");
    return done;
  }
  return std::nullopt;
}

// Parses a whole document and turns the library's exceptions into an Error naming the command. A
// bare scalar such as 42 is valid JSON but is refused; whether an array or an object is wanted is
// left to the caller.
Result<Json> parsed(std::string_view text, std::string_view command) {
  try {
    Json json = Json::parse(text);
    if (!json.is_object() && !json.is_array()) {
      return Error::make("unexpected output of skarvel {}: not a JSON document", command);
    }
    return json;
  } catch (const Json::exception& e) {
    return Error::make("unexpected output of skarvel {}: {}", command, e.what());
  }
}

Result<void> expect_object(const Json& json, std::string_view command) {
  if (!json.is_object()) {
    return Error::make("unexpected output of skarvel {}: not a JSON object", command);
  }
  return {};
}

Entry entry_of(const Json& object) {
  // The size goes through as an optional, so an entry without one is not mistaken for an empty
  // file.
  return {text_of(object, "path"), text_of(object, "kind"), count_of(object, "size"),
          text_of(object, "mtime"), text_of(object, "mode")};
}

std::vector<Entry> entries_of(const Json& object, const char* key) {
  std::vector<Entry> out;
  const auto found = object.find(key);
  if (found != object.end() && found->is_array()) {
    for (const auto& item : *found) {
      if (item.is_object()) {
        out.push_back(entry_of(item));
      }
    }
  }
  return out;
}

} // namespace

// Gives nullopt for a blank line only. Text that is not JSON, JSON that is not an object, and
// objects of unknown type all come back as Other with the trimmed line, so no output is lost.
std::optional<Event> read_event(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  try {
    const Json object = Json::parse(trimmed);
    if (object.is_object()) {
      if (auto event = typed(object, text_of(object, "type"))) {
        return event;
      }
    }
  } catch (const Json::exception&) {
    // Not an event: shown as it came.
  }
  return Other{std::string(trimmed)};
}

std::string summary(const Done& done) {
  // Rounds to whole milliseconds, 1.2346 s becoming 1235 ms, and counts a negative time as zero.
  const auto elapsed = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::llround(std::max(done.seconds, 0.0) * 1000.0)));
  if (!done.ok) {
    return fmt::format("failed after {}: {}", transfer::duration(elapsed),
                       done.error.value_or("no reason given"));
  }
  std::string text = "done in " + transfer::duration(elapsed);
  // Both figures must be present, else the line ends after the duration.
  if (done.files && done.bytes_sent) {
    text += fmt::format(" — {} {}, {} sent", transfer::count(*done.files),
                        *done.files == 1 ? "file" : "files", text::byte_size(*done.bytes_sent));
  }
  return text;
}

// The one document whose outermost value is an array, one object per target. A target's own error
// travels in its item, so one failing target does not hide the others.
Result<std::vector<TargetSnapshots>> read_list(std::string_view text) {
  SKARVEL_TRY_ASSIGN(const Json json, parsed(text, "list"));
  if (!json.is_array()) {
    return Error("unexpected output of skarvel list: not a JSON array");
  }
  std::vector<TargetSnapshots> out;
  for (const auto& item : json) {
    if (item.is_object()) {
      out.push_back(
          {text_of(item, "target"), texts_of(item, "snapshots"), optional_text(item, "error")});
    }
  }
  return out;
}

Result<Listing> read_listing(std::string_view text) {
  SKARVEL_TRY_ASSIGN(const Json json, parsed(text, "ls"));
  SKARVEL_TRY(expect_object(json, "ls"));
  return Listing{text_of(json, "snapshot"), text_of(json, "path"), entries_of(json, "entries")};
}

Result<std::vector<Matches>> read_find(std::string_view text) {
  SKARVEL_TRY_ASSIGN(const Json json, parsed(text, "find"));
  SKARVEL_TRY(expect_object(json, "find"));
  std::vector<Matches> out;
  if (const auto found = json.find("snapshots"); found != json.end() && found->is_array()) {
    for (const auto& item : *found) {
      if (item.is_object()) {
        out.push_back({text_of(item, "snapshot"), entries_of(item, "matches")});
      }
    }
  }
  return out;
}

Result<Changes> read_diff(std::string_view text) {
  SKARVEL_TRY_ASSIGN(const Json json, parsed(text, "diff"));
  SKARVEL_TRY(expect_object(json, "diff"));
  Changes changes;
  // Here "snapshots" is an object with the old and new names, not an array as in the find and
  // stats documents. When it is missing both names stay as they were initialised, and the changes
  // are still read.
  if (const auto names = json.find("snapshots"); names != json.end() && names->is_object()) {
    changes.old_snapshot = text_of(*names, "old");
    changes.new_snapshot = text_of(*names, "new");
  }
  changes.added = entries_of(json, "added");
  changes.removed = entries_of(json, "removed");
  if (const auto found = json.find("changed"); found != json.end() && found->is_array()) {
    for (const auto& item : *found) {
      if (item.is_object()) {
        changes.changed.push_back({text_of(item, "path"), texts_of(item, "differs")});
      }
    }
  }
  return changes;
}

Result<Stats> read_stats(std::string_view text) {
  SKARVEL_TRY_ASSIGN(const Json json, parsed(text, "stats"));
  SKARVEL_TRY(expect_object(json, "stats"));
  Stats stats;
  if (const auto found = json.find("snapshots"); found != json.end() && found->is_array()) {
    for (const auto& item : *found) {
      if (item.is_object()) {
        // A snapshot without a readable size counts as 0, whereas the overall total below stays
        // empty when absent.
        stats.snapshots.push_back({text_of(item, "snapshot"), count_of(item, "size").value_or(0),
                                   count_of(item, "own").value_or(0)});
      }
    }
  }
  stats.total = count_of(json, "total");
  return stats;
}

// The dash appears only when there is a detail: a passed check of "ssh" without one reads "✓ ssh".
std::string check_line(const Check& check) {
  return fmt::format("{} {}{}", check.passed ? "✓" : "✗", check.subject,
                     check.detail.empty() ? "" : " — " + check.detail);
}

std::string finding_line(const Finding& finding) {
  // The mark for info, set up front so the switch only has to replace it for the other levels.
  std::string_view mark = "·";
  using ::skarvel::events::Level;
  switch (finding.level) {
  case Level::ok:
    mark = "✓";
    break;
  case Level::warn:
    mark = "⚠";
    break;
  case Level::fail:
    mark = "✗";
    break;
  case Level::info:
    break;
  }
  return fmt::format("{} {}", mark, finding.text);
}

} // namespace skarvel::desktop::events
