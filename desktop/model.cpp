/*
 * Builds what the window shows from the configuration, the history and the locks, and maps engine
 * messages, typed times and edited settings back to fields, values and file text. The functions
 * keep no state between calls; rows(), original_folder() and default_config_path() also ask the
 * engine about locks, the home folder or the environment. field_of_message() and
 * schedule_of_message() recognise messages by their wording, so a reworded engine message needs a
 * matching change here. For an edited configuration, spliced() offers the new file text and
 * moved_to_keyring() lists the secrets that left the old one.
 */
#include "desktop/model.hpp"

#include <array>
#include <ranges>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "engine/backends.hpp"
#include "engine/config_fields.hpp"
#include "engine/lock.hpp"
#include "engine/paths.hpp"
#include "engine/secrets.hpp"
#include "engine/snapshot.hpp"
#include "engine/store.hpp"
#include "engine/toml_reader.hpp"

namespace skarvel::desktop::model {

std::vector<TargetRow> rows(const Config& config, const history::History& history) {
  std::vector<TargetRow> out;
  for (const Target& target : config.targets) {
    TargetRow row{target.name, store::label(target), std::nullopt, false};
    // Searched from the end, so the first match is the newest as long as the history stores its
    // entries oldest first. Entries of other operations are passed over, and without a match
    // `last` stays empty.
    for (const auto& entry : std::ranges::reverse_view(history.entries)) {
      if (entry.target == target.name && entry.op == "backup") {
        row.last = entry;
        break;
      }
    }
    const auto busy = lock::held(target);
    row.busy = busy && *busy;
    out.push_back(std::move(row));
  }
  return out;
}

std::string last_result(const std::optional<history::LogEntry>& last) {
  if (!last) {
    return "never";
  }
  if (last->ok) {
    return fmt::format("✓ {}", last->time);
  }
  return fmt::format("✗ {} — {}", last->time, last->detail);
}

// A missing retention is read as a default one, so both take the same path through the tiers
// below.
std::string retention_preview(const std::optional<Retention>& retention) {
  const Retention tiers = retention.value_or(Retention{});
  std::vector<std::string> parts;
  const auto plural = [](std::uint32_t n, std::string_view unit) {
    return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
  };
  if (tiers.keep_last > 0) {
    parts.push_back(fmt::format("the last {}", tiers.keep_last));
  }
  if (tiers.keep_daily > 0) {
    parts.push_back(fmt::format("one a day for {}", plural(tiers.keep_daily, "day")));
  }
  if (tiers.keep_weekly > 0) {
    parts.push_back(fmt::format("one a week for {}", plural(tiers.keep_weekly, "week")));
  }
  if (tiers.keep_monthly > 0) {
    parts.push_back(fmt::format("one a month for {}", plural(tiers.keep_monthly, "month")));
  }
  if (parts.empty()) {
    return "keeps every snapshot";
  }
  std::string text = "keeps " + parts.front();
  // The last part is joined with " and ", the ones before it with a comma: three parts read "a, b
  // and c", two read "a and b", and a single part skips the loop.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return text;
}

std::string field_of_message(std::string_view message) {
  // The engine's messages name the field right after "target '{name}': ", or say what the
  // field is for.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> phrases = {{
      {"destination encryption", "crypt_password"},
      {"': bucket '", "dest"},
      {"': host of the ", "host"},
      {"access key id in user", "user"},
      {"secret access key in password", "password"},
      {"key path", "key"},
      {"two sources", "sources"},
      {"source '", "sources"},
      {"is missing 'sources'", "sources"},
  }};
  // Phrases go first because their messages would mislead the word lookup at the end: "target
  // 'nas': key path must not…" has "key" only as part of a phrase, and "destination encryption"
  // begins with no key at all. The first phrase found wins, wherever it stands in the message.
  for (const auto& [phrase, field] : phrases) {
    if (message.find(phrase) != std::string_view::npos) {
      return std::string(field);
    }
  }
  if (message.starts_with("target name") || message.starts_with("a target is missing 'name'") ||
      message.starts_with("multiple targets share the name")) {
    return "name";
  }
  // The key is the word after the phrase: "has no use for password — remove it" gives "password".
  // It is returned as it stands, without a check against the list of fields below.
  if (const auto at = message.find("has no use for "); at != std::string_view::npos) {
    std::string_view rest = message.substr(at + std::string_view("has no use for ").size());
    return std::string(rest.substr(0, rest.find_first_of(" ,—")));
  }
  // What is left is the form "target 'nas': host must not…", where the word up to a space or quote
  // is the key. Only listed words count, so a message that opens with ordinary prose falls through
  // to "".
  if (const auto at = message.find("': "); at != std::string_view::npos) {
    std::string_view rest = message.substr(at + 3);
    const std::string_view word = rest.substr(0, rest.find_first_of(" '"));
    static constexpr std::array<std::string_view, 11> fields = {
        "host",           "user",     "dest", "healthcheck", "bwlimit", "crypt_salt",
        "crypt_password", "password", "port", "vpn",         "region"};
    for (const std::string_view field : fields) {
      if (word == field) {
        return std::string(field);
      }
    }
  }
  return "";
}

std::string time_text(const Schedule& schedule) {
  return fmt::format("{:02}:{:02}", schedule.hour, schedule.minute);
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_time(std::string_view text) {
  const auto colon = text.find(':');
  // One or two characters before the colon and exactly two after it: "2:05" has its colon at 1 and
  // a length of 4, while "12:3" and "12:345" fail on length.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3) {
    return std::nullopt;
  }
  // Gets at most two characters from the shape check above, so the value stays at 99 or less and
  // fits the byte. Signs and spaces are refused like letters.
  const auto number = [](std::string_view digits) -> std::optional<std::uint8_t> {
    std::uint8_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      value = static_cast<std::uint8_t>(value * 10 + (c - '0'));
    }
    return value;
  };
  const auto hour = number(text.substr(0, colon));
  const auto minute = number(text.substr(colon + 1));
  if (!hour || !minute) {
    return std::nullopt;
  }
  return std::pair{*hour, *minute};
}

std::optional<ScheduleMessage> schedule_of_message(std::string_view message) {
  // The name is quoted right after the lead, and what follows it says which field it is about.
  static constexpr std::string_view twice = "two schedules are named '";
  if (message.starts_with(twice) && message.ends_with('\'')) {
    return ScheduleMessage{
        std::string(message.substr(twice.size(), message.size() - twice.size() - 1)), "name"};
  }
  static constexpr std::string_view lead = "schedule '";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> continuations = {{
      {"' has an out-of-range time", "time"},
      {"': the time must be written", "time"},
      {"' names target '", "target"},
      {"' needs a name", "name"},
  }};
  if (!message.starts_with(lead)) {
    return std::nullopt;
  }
  // The name ends where a whole continuation starts, not at the next quote, so "schedule 'it's
  // late' has an out-of-range time" still gives "it's late". The search starts right after the
  // lead, which lets an empty name match at once.
  for (const auto& [continuation, field] : continuations) {
    if (const auto at = message.find(continuation, lead.size()); at != std::string_view::npos) {
      return ScheduleMessage{std::string(message.substr(lead.size(), at - lead.size())),
                             std::string(field)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> spliced(std::string_view previous, const Config& updated) {
  auto parsed = Config::parse(previous);
  if (!parsed || parsed->notify != updated.notify || parsed->schedules != updated.schedules ||
      parsed->targets.size() != updated.targets.size()) {
    return std::nullopt;
  }
  // (name in the file, key, new text); a new name goes last, as the others find the target by
  // the name the file has.
  std::vector<std::tuple<std::string, std::string_view, std::string>> edits;
  std::vector<std::tuple<std::string, std::string_view, std::string>> renames;
  // Targets are paired by position, so a renamed one is still compared with its former self, and a
  // reordering shows up as changed fields.
  for (std::size_t i = 0; i < updated.targets.size(); ++i) {
    const Target& was = parsed->targets[i];
    const Target& now = updated.targets[i];
    bool other_change = false;
    for (const auto& field : config_fields::target_fields) {
      // The table's members have different types, so `if constexpr` picks the branch for each: a
      // plain string becomes an edit, an optional string only when set on both sides, as otherwise
      // a key would appear or vanish. Other types cannot be spliced. A return here leaves only the
      // lambda, hence the flag.
      std::visit(
          [&](auto member) {
            using Value = std::remove_cvref_t<decltype(was.*member)>;
            if (was.*member == now.*member) {
              return;
            }
            if constexpr (std::is_same_v<Value, std::string>) {
              (field.key == "name" ? renames : edits)
                  .emplace_back(was.name, field.key, now.*member);
            } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
              if (was.*member && now.*member) {
                edits.emplace_back(was.name, field.key, *(now.*member));
              } else {
                other_change = true;
              }
            } else {
              other_change = true;
            }
          },
          field.member);
    }
    if (other_change) {
      return std::nullopt;
    }
  }
  std::string text(previous);
  edits.insert(edits.end(), renames.begin(), renames.end());
  // Each edit works on the text the one before it produced, and one failure drops them all, so no
  // half-edited text is returned.
  for (const auto& [name, key, value] : edits) {
    auto next = toml_reader::with_target_values(text, {{name, std::string(key)}}, value);
    if (!next) {
      return std::nullopt;
    }
    text = std::move(*next);
  }
  // What the splice made must read as what the window holds, or the whole file is written.
  if (auto reread = Config::parse(text); !reread || *reread != updated) {
    return std::nullopt;
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> moved_to_keyring(const Config& old,
                                                                  const Config& now) {
  std::vector<std::pair<std::string, std::string>> moved;
  // The names come from `old` itself, which is why the search by name below finds a position and
  // the index stays within `now.targets` once the sizes are equal.
  for (auto& [name, field] : secrets::stored_in_config(old, std::nullopt)) {
    const Target* target = now.target(name);
    if (target == nullptr && old.targets.size() == now.targets.size()) {
      const auto at = std::ranges::find(old.targets, name, &Target::name);
      target = &now.targets[static_cast<std::size_t>(at - old.targets.begin())];
    }
    // A target that is gone, or a field without text, counts as not moved. The prefix test accepts
    // a bare "keyring:" as well as "keyring:webdav-crypt".
    const std::string* value = target == nullptr ? nullptr : secrets::field_text(*target, field);
    if (value != nullptr && value->starts_with("keyring:")) {
      moved.emplace_back(std::move(name), std::move(field));
    }
  }
  return moved;
}

std::optional<std::filesystem::path> original_folder(const Target& target, std::string_view path) {
  // Without a slash the whole path is the top name, so "Documents" alone is matched like
  // "Documents/report.txt".
  const std::string_view top = path.substr(0, path.find('/'));
  const bool keeps_folder = reach(target.backend).slash_keeps_folder;
  // Sources are tried in file order and the first match decides, so a source listed before one
  // copied as its contents can still claim its own folder name.
  for (const std::string& source : target.sources) {
    std::filesystem::path normal = paths::expand_tilde(source).lexically_normal();
    // A trailing slash leaves an empty file name. Dropping it turns "/srv/data/" into "/srv/data";
    // otherwise parent_path() below would only strip the slash and return "/srv/data" instead of
    // "/srv".
    if (!normal.has_filename()) {
      normal = normal.parent_path();
    }
    if (!keeps_folder && snapshot::contents_at_top(source)) {
      // Its contents are the snapshot's top, whatever the path starts with.
      return normal;
    }
    const auto folder = snapshot::source_folder(source);
    if (folder && *folder == top) {
      return normal.parent_path();
    }
  }
  return std::nullopt;
}

// The environment variable comes before the user's configuration file. The last resort is a
// relative name, which depends on the working directory.
std::filesystem::path default_config_path() {
  if (const auto named = paths::env_value("SKARVEL_CONFIG")) {
    return *named;
  }
  if (auto user = paths::user_config_file()) {
    return *user;
  }
  return "skarvel.toml";
}

} // namespace skarvel::desktop::model
