#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/history.hpp"

// What the window shows of the configuration and of this machine's state, from the engine
// library: pure where it can be (no Qt), so the rules are tested without widgets.
namespace skarvel::desktop::model {

// One row of the main window.
struct TargetRow {
  std::string name;
  std::string label;                     // where the snapshots go
  std::optional<history::LogEntry> last; // the newest backup entry of the history
  bool busy = false;                     // another process holds the target's lock
};

// The rows of every target in file order, with the newest "backup" entry of each from `history`.
// `busy` asks the lock module without taking the lock; a probe that fails counts as not busy.
std::vector<TargetRow> rows(const Config& config, const history::History& history);

// The last backup as the row shows it: "✓ 2027-01-03 13:40:02", "✗ 2027-01-03 13:40:02 — {detail}",
// or "never" when there is none.
std::string last_result(const std::optional<history::LogEntry>& last);

// Retention in plain words: "keeps the last 7, one a day for 14 days, one a week for 8 weeks and
// one a month for 12 months"; tiers at 0 are left out; "keeps every snapshot" for none at all.
std::string retention_preview(const std::optional<Retention>& retention);

// The field a validation message of the engine is about, as its file key ("host", "sources",
// "crypt_password", …); "name" for the name rules; "" when the message names none.
std::string field_of_message(std::string_view message);

// A schedule's time as the window writes it, "HH:MM", and as it reads it back: one or two digits,
// ':', two digits ("2:30", "02:30"); the numbers are not checked against the clock (the
// configuration's rules do that). Nothing for any other text.
std::string time_text(const Schedule& schedule);
std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_time(std::string_view text);

// The weekday of a schedule by name: 0 = "Monday" … 6 = "Sunday".
inline constexpr std::array<std::string_view, 7> weekday_names = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// What a message of the schedule rules is about: the schedule it names and the field, as the
// window names it ("name", "target", "time"). Nothing for a message about no schedule.
struct ScheduleMessage {
  std::string schedule;
  std::string field;
};
std::optional<ScheduleMessage> schedule_of_message(std::string_view message);

// `previous` (the file's text) with `updated` written into it, every other byte as it was, so
// that comments and layout stay: possible when the two differ only in text values of targets
// that the file spells out (a host, a secret reference, a name, …). Nothing when anything else
// changed (a key added or dropped, a number, a list, a target or schedule added or removed, a
// schedule edited) or the text does not read back as `updated`: the whole file is written then.
std::optional<std::string> spliced(std::string_view previous, const Config& updated);

// (target name in `old`, field) of each secret `old` holds in the clear that `now` keeps in the
// keyring: the same target by name, else (a renamed one) at the same place of the same number
// of targets.
std::vector<std::pair<std::string, std::string>> moved_to_keyring(const Config& old,
                                                                  const Config& now);

// Where a path of a snapshot ("Documents/report.txt") came from on this machine: the folder to
// restore it into so that it lands where it was — the folder above the source whose folder the
// path starts with, or the source itself for a source copied as its contents. Nothing when no
// source of the target matches.
std::optional<std::filesystem::path> original_folder(const Target& target, std::string_view path);

// The example configuration `skarvel init` writes is offered when none is found; this is the
// path it is written to then: the XDG place (where the command line finds it without `-c`).
std::filesystem::path default_config_path();

} // namespace skarvel::desktop::model
