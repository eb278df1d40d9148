#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"

// The scheduler entries of a configuration's schedules, as text: systemd user units and a
// crontab block. Pure builders and readers; `schedules::apply` writes and removes them.
namespace skarvel::schedules {

// One enabled schedule of one configuration file, with what its entry runs:
// `{program} -c {config} -q run -t {schedule.target}`.
struct Entry {
  Schedule schedule;
  std::filesystem::path config;  // absolute
  std::filesystem::path program; // the skarvel program, absolute
};

// `text` as `systemd-escape` (without --path) writes it: '/' becomes '-'; ASCII letters,
// digits, ':', '_' and '.' stay (a leading '.' does not); every other byte is "\xNN" in lower
// case hex.
std::string systemd_escape(std::string_view text);

// The most bytes of the escaped schedule name a unit name holds.
inline constexpr std::size_t max_readable_name = 200;

// "skarvel-schedule-{escaped name, cut after `max_readable_name` bytes}-{16 hex digits of the
// FNV-1a hash of "{config}\n{name}"}": the same for the same file and name on every run, and
// another for the same name in another file.
std::string unit_name(const std::filesystem::path& config, std::string_view schedule);

// The systemd calendar event of the schedule: hourly "*-*-* *:MM:00", daily "*-*-* HH:MM:00",
// weekly "DDD *-*-* HH:MM:00" with weekday 0 = Mon … 6 = Sun.
std::string on_calendar(const Schedule& schedule);

// The marker line that makes a file ours: "# skarvel-desktop schedule of: {config}". Only a unit
// carrying it for the configuration being applied is ever rewritten or removed.
std::string marker_line(const std::filesystem::path& config);

// The configuration a unit's marker line names, or nothing when the text has none.
std::optional<std::string> marked_config(std::string_view unit_text);

// The text of "{unit_name}.timer": the marker, OnCalendar= from the schedule, Persistent=true
// (a run missed while the machine was off happens at the next start), wanted by timers.target.
std::string timer_unit(const Entry& entry);

// The text of "{unit_name}.service": the marker, a oneshot service that reads the optional
// %h/.config/skarvel/env and runs the entry's command, each word quoted for systemd where it
// needs it and '%' and '$' doubled so they reach the program as written.
std::string service_unit(const Entry& entry);

// The crontab's fields for the schedule: hourly "MM * * * *", daily "MM HH * * *", weekly
// "MM HH * * D" with cron's day numbers (0 = Sunday).
std::string cron_time(const Schedule& schedule);

// The crontab line of an entry: its time, then a shell command that reads the optional
// ~/.config/skarvel/env (as the service does) and runs the entry's command, every word quoted
// for the shell and every '%' escaped for cron.
std::string cron_line(const Entry& entry);

// The schedule's time read back from the fields of a crontab line of ours ("MM * * * *",
// "MM HH * * *", "MM HH * * D"), with name and target left empty; nothing for any other line.
std::optional<Schedule> read_cron_time(std::string_view line);

// The first time after `now` at which the schedule runs, in the local time zone. A clock time
// that a change to daylight saving time skips is read as mktime reads it (02:30 becomes 03:30).
std::time_t next_run(const Schedule& schedule, std::time_t now);

// The time that `systemctl --timestamp=unix show --value --property=NextElapseUSecRealtime`
// printed ("@1736510400"), or nothing for a timer that will not elapse ("", "n/a").
std::optional<std::time_t> read_next_elapse(std::string_view out);

// The first and last line of the block a configuration's entries take in the crontab.
std::string cron_begin(const std::filesystem::path& config);
std::string cron_end(const std::filesystem::path& config);

// The block of all entries of one configuration (all with that `config`), each entry a comment
// line "# schedule: {name}" and its crontab line; "" when there are none.
std::string cron_block(const std::filesystem::path& config, const std::vector<Entry>& entries);

// A crontab split around the block of one configuration: the lines before and after it, each
// with its line end, kept byte for byte, and the crontab lines of the block by schedule name.
struct Crontab {
  std::string before;
  std::string after;
  std::map<std::string, std::string> entries;
  bool has_block = false;
};

// Reads `text` (what `crontab -l` printed) for the block of `config`. Errors: "the crontab has
// a block for {config} without its end line" and "the crontab has two blocks for {config}",
// so that a block edited by hand is never half replaced.
Result<Crontab> read_crontab(std::string_view text, const std::filesystem::path& config);

// The crontab with `block` in the place of the old block, or at the end when there was none
// (after a line end, added to a last line without one).
std::string write_crontab(const Crontab& crontab, std::string_view block);

} // namespace skarvel::schedules
