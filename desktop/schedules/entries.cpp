/*
 * Turns schedule entries into the text of systemd units and crontab lines, and reads that text
 * back. Writers and readers have to stay in step: marked_config looks for the prefix that
 * marker_line writes, read_crontab for the lines of cron_block, and read_cron_time for the three
 * shapes of cron_time. Both schedulers run the same command words, each with its own quoting. The
 * functions work on text alone, except next_run, which computes a time from the local time zone.
 */
#include "desktop/schedules/entries.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "engine/lock.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::schedules {

namespace {

// Installed units and crontabs are recognised by these prefixes; with a changed text, entries from
// earlier applies would no longer be found.
constexpr std::string_view marker_prefix = "# skarvel-desktop schedule of: ";
constexpr std::string_view cron_entry_prefix = "# schedule: ";
// Monday is 0 here and in Schedule::weekday, while cron and tm_wday count from Sunday.
constexpr std::array<std::string_view, 7> day_names = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};

bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '.';
}

// Specifiers ("%h") and variables ("$HOME") are expanded in ExecStart= and Description=.
std::string unit_literal(std::string_view text) {
  // Doubling makes the character literal: "50%" becomes "50%%".
  std::string out;
  for (const char c : text) {
    if (c == '%' || c == '$') {
      out += c;
    }
    out += c;
  }
  return out;
}

// One word of ExecStart=: as it is when systemd would read it so, else in double quotes.
std::string exec_word(std::string_view word) {
  std::string literal = unit_literal(word);
  // An empty word would vanish without quotes, and a lone ";" separates commands in ExecStart=.
  const bool plain =
      !literal.empty() && literal != ";" && literal.find_first_of(" \t\"'\\") == std::string::npos;
  if (plain) {
    return literal;
  }
  // Inside the quotes, '"' and '\' need a backslash: my nas becomes "my nas", and a\b becomes
  // "a\\b".
  std::string out = "\"";
  for (const char c : literal) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

std::string service_description(const Entry& entry) {
  return unit_literal(fmt::format("skarvel backup of target '{}' (schedule '{}' of {})",
                                  entry.schedule.target, entry.schedule.name,
                                  entry.config.string()));
}

// What the entry runs, word by word.
std::array<std::string, 7> command_of(const Entry& entry) {
  return {entry.program.string(), "-c", entry.config.string(), "-q", "run", "-t",
          entry.schedule.target};
}

// The lines a unit starts with: the marker, what made it, its [Unit] section.
std::string unit_head(const Entry& entry) {
  // The marker has to come first, because marked_config takes the first line with the prefix.
  return fmt::format("{}\n"
                     "# Made by skarvel-desktop --apply-schedules from the schedule '{}'; it is\n"
                     "# rewritten, or removed with the schedule, on every apply.\n"
                     "[Unit]\n"
                     "Description={}\n"
                     "\n",
                     marker_line(entry.config), entry.schedule.name, service_description(entry));
}

std::string cron_word(std::string_view word) {
  std::string out;
  // Quoting for the shell comes first and escaping for cron second, since cron reads the line
  // before the shell does.
  for (const char c : snapshot::shell_quote(word)) {
    // cron turns an unescaped '%' into a line end and feeds the rest to the command's stdin.
    if (c == '%') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

} // namespace

std::string systemd_escape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // '/' takes the '-', so a real '-' is escaped as \x2d and the two stay distinct: "a/b-c"
    // becomes "a-b\x2dc". A leading '.' is escaped too, as it would make a hidden file.
    if (c == '/') {
      out += '-';
    } else if (is_plain(c) && !(c == '.' && i == 0)) {
      out += c;
    } else {
      // Without the cast, bytes above 127 could be negative and would not print as two hex digits.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string unit_name(const std::filesystem::path& config, std::string_view schedule) {
  std::string readable = systemd_escape(schedule);
  // The cut may fall inside an escape, which does no harm because this part is not read back. The
  // hash covers the full name and the path, so names that are equal after the cut still differ.
  if (readable.size() > max_readable_name) {
    readable.resize(max_readable_name);
  }
  // The newline separates path and name unambiguously, as check and entries_of reject control
  // characters in both.
  return fmt::format("skarvel-schedule-{}-{:016x}", readable,
                     lock::fnv1a64(fmt::format("{}\n{}", config.string(), schedule)));
}

std::string on_calendar(const Schedule& schedule) {
  switch (schedule.frequency) {
  case Frequency::hourly:
    return fmt::format("*-*-* *:{:02}:00", schedule.minute);
  case Frequency::daily:
    return fmt::format("*-*-* {:02}:{:02}:00", schedule.hour, schedule.minute);
  case Frequency::weekly:
    break;
  }
  // The remainder keeps the index inside the array. Weekday 6 at 2:30 gives "Sun *-*-* 02:30:00".
  return fmt::format("{} *-*-* {:02}:{:02}:00", day_names.at(schedule.weekday % day_names.size()),
                     schedule.hour, schedule.minute);
}

std::string marker_line(const std::filesystem::path& config) {
  return fmt::format("{}{}", marker_prefix, config.string());
}

std::optional<std::string> marked_config(std::string_view unit_text) {
  for (const std::string_view line : text::lines(unit_text)) {
    if (line.starts_with(marker_prefix)) {
      return std::string(line.substr(marker_prefix.size()));
    }
  }
  return std::nullopt;
}

// The timer names no service: systemd starts the one with the same base name, so both files must
// be named from the same unit_name.
std::string timer_unit(const Entry& entry) {
  return unit_head(entry) +
         fmt::format("[Timer]\n"
                     "OnCalendar={}\n"
                     "# A run missed while the machine was off or asleep is made up for at the "
                     "next start.\n"
                     "Persistent=true\n"
                     "\n"
                     "[Install]\n"
                     "WantedBy=timers.target\n",
                     on_calendar(entry.schedule));
}

// The '-' before the EnvironmentFile= path lets the service start when that file is missing. The
// "%h" there is meant to be expanded, so it does not go through unit_literal.
std::string service_unit(const Entry& entry) {
  std::string exec;
  for (const auto& word : command_of(entry)) {
    exec += (exec.empty() ? "" : " ") + exec_word(word);
  }
  return unit_head(entry) +
         fmt::format("[Service]\n"
                     "Type=oneshot\n"
                     "# Secrets of scheduled targets are \"env:NAME\" references, set here as "
                     "NAME=value lines.\n"
                     "EnvironmentFile=-%h/.config/skarvel/env\n"
                     "ExecStart={}\n"
                     "# skarvel hands a stop signal to the tool it is running and winds the "
                     "target down itself.\n"
                     "KillMode=mixed\n"
                     "Nice=10\n"
                     "IOSchedulingClass=idle\n",
                     exec);
}

std::string cron_time(const Schedule& schedule) {
  switch (schedule.frequency) {
  case Frequency::hourly:
    return fmt::format("{} * * * *", schedule.minute);
  case Frequency::daily:
    return fmt::format("{} {} * * *", schedule.minute, schedule.hour);
  case Frequency::weekly:
    break;
  }
  // Cron counts from Sunday as 0, so Monday moves from 0 to 1 and Sunday from 6 to 0.
  return fmt::format("{} {} * * {}", schedule.minute, schedule.hour, (schedule.weekday + 1) % 7);
}

// `set -a` exports what the env file assigns, so skarvel sees it; an unreadable file is skipped.
// `exec` then replaces the shell, so signals to that process reach skarvel itself.
std::string cron_line(const Entry& entry) {
  std::string exec = "exec";
  for (const auto& word : command_of(entry)) {
    exec += " " + cron_word(word);
  }
  return fmt::format("{} set -a; [ ! -r \"$HOME/.config/skarvel/env\" ] || "
                     ". \"$HOME/.config/skarvel/env\"; set +a; {}",
                     cron_time(entry.schedule), exec);
}

std::optional<Schedule> read_cron_time(std::string_view line) {
  std::array<std::string_view, 5> fields;
  // The first five words are taken and the command after them is ignored. A line that is too short
  // leaves empty fields, which fail the tests below.
  for (auto& field : fields) {
    line = text::trim_start(line);
    const std::size_t end = std::min(line.find(' '), line.size());
    field = line.substr(0, end);
    line.remove_prefix(end);
  }
  const auto number = [](std::string_view field, int most) -> std::optional<std::uint8_t> {
    int value = -1;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size() || value < 0 || value > most) {
      return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
  };
  Schedule schedule;
  const auto minute = number(fields[0], 59);
  if (!minute || fields[2] != "*" || fields[3] != "*") {
    return std::nullopt;
  }
  schedule.minute = *minute;
  // Both fields must be '*'. "5 * * * 1" falls through to the hour, where '*' is no number, and is
  // refused.
  if (fields[1] == "*" && fields[4] == "*") {
    schedule.frequency = Frequency::hourly;
    return schedule;
  }
  const auto hour = number(fields[1], 23);
  if (!hour) {
    return std::nullopt;
  }
  schedule.hour = *hour;
  if (fields[4] == "*") {
    schedule.frequency = Frequency::daily;
    return schedule;
  }
  const auto day = number(fields[4], 6);
  if (!day) {
    return std::nullopt;
  }
  schedule.frequency = Frequency::weekly;
  // This undoes the shift in cron_time: cron's 1 becomes Monday's 0, and its 0 becomes Sunday's 6.
  schedule.weekday = static_cast<std::uint8_t>((*day + 6) % 7);
  return schedule;
}

std::time_t next_run(const Schedule& schedule, std::time_t now) {
  std::tm today{};
  (void)::localtime_r(&now, &today);
  // Each candidate is built from the clock fields and read by mktime, so every day has its
  // own offset; the first one after `now` wins. Eight days reach every weekly run.
  for (int day = 0; day <= 8; ++day) {
    // Only an hourly schedule tries all 24 hours; the others have one candidate a day.
    for (int hour = 0; hour < 24; ++hour) {
      if (schedule.frequency != Frequency::hourly && hour != schedule.hour) {
        continue;
      }
      std::tm candidate{};
      candidate.tm_year = today.tm_year;
      candidate.tm_mon = today.tm_mon;
      // The day may run past the end of the month, and mktime carries it over: 31 January plus 1
      // is 1 February.
      candidate.tm_mday = today.tm_mday + day;
      candidate.tm_hour = hour;
      candidate.tm_min = schedule.minute;
      // -1 lets mktime work out whether summer time holds on that day.
      candidate.tm_isdst = -1;
      // mktime also fills in tm_wday, so the weekday test has to follow it.
      const std::time_t time = std::mktime(&candidate);
      // tm_wday counts from Sunday; the schedule's weekday from Monday.
      if (schedule.frequency == Frequency::weekly &&
          (candidate.tm_wday + 6) % 7 != schedule.weekday) {
        continue;
      }
      // A run due exactly at `now` does not count: a weekly one then falls to day 7.
      if (time > now) {
        return time;
      }
    }
  }
  return now;
}

std::optional<std::time_t> read_next_elapse(std::string_view out) {
  out = text::trim(out);
  if (!out.starts_with('@')) {
    return std::nullopt;
  }
  long long seconds = 0;
  // Parsing starts behind the '@' and must reach the end, so "@1799036400" is read, while "@"
  // alone or trailing text gives nothing.
  const auto [end, ec] = std::from_chars(out.data() + 1, out.data() + out.size(), seconds);
  if (ec != std::errc() || end != out.data() + out.size()) {
    return std::nullopt;
  }
  return static_cast<std::time_t>(seconds);
}

std::string cron_begin(const std::filesystem::path& config) {
  return fmt::format("# BEGIN skarvel-desktop schedules of {}", config.string());
}

std::string cron_end(const std::filesystem::path& config) {
  return fmt::format("# END skarvel-desktop schedules of {}", config.string());
}

std::string cron_block(const std::filesystem::path& config, const std::vector<Entry>& entries) {
  // An empty block lets write_crontab drop the begin and end lines as well, leaving no trace in
  // the crontab.
  if (entries.empty()) {
    return {};
  }
  std::string block = cron_begin(config) + "\n" +
                      "# Made by skarvel-desktop --apply-schedules; edit the schedules, not "
                      "these lines, which every apply rewrites.\n";
  for (const auto& entry : entries) {
    // The name line comes directly before the command, which is how read_crontab knows whose line
    // it is.
    block += fmt::format("{}{}\n{}\n", cron_entry_prefix, entry.schedule.name, cron_line(entry));
  }
  return block + cron_end(config) + "\n";
}

Result<Crontab> read_crontab(std::string_view text, const std::filesystem::path& config) {
  const std::string begin = cron_begin(config);
  const std::string end = cron_end(config);
  Crontab crontab;
  enum class Where { before, inside, after } where = Where::before;
  // Holds the name last read until its command line arrives; blank and comment lines in between do
  // not use it up.
  std::optional<std::string> entry_name;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t stop = text.find('\n', start);
    // The line end stays in `raw`, so the user's lines are copied back byte for byte, including a
    // last line without one.
    stop = stop == std::string_view::npos ? text.size() : stop + 1;
    const std::string_view raw = text.substr(start, stop - start);
    start = stop;
    std::string_view line = raw;
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
    }
    if (line == begin) {
      // This holds both inside an open block and after a closed one; with two blocks it would be
      // unclear which to replace.
      if (where != Where::before) {
        return Error::make("the crontab has two blocks for {}", config.string());
      }
      where = Where::inside;
      crontab.has_block = true;
      continue;
    }
    if (where == Where::inside) {
      if (line == end) {
        where = Where::after;
      } else if (line.starts_with(cron_entry_prefix)) {
        entry_name = std::string(line.substr(cron_entry_prefix.size()));
      } else if (entry_name && !line.starts_with('#') && !text::trim(line).empty()) {
        // A command without a name line before it is not recorded, and it disappears when the
        // block is rewritten.
        crontab.entries[*entry_name] = std::string(line);
        entry_name.reset();
      }
      continue;
    }
    (where == Where::before ? crontab.before : crontab.after) += raw;
  }
  // Without the end line, the user's own lines after the block could not be told from ours and
  // would be lost in a rewrite.
  if (where == Where::inside) {
    return Error::make("the crontab has a block for {} without its end line", config.string());
  }
  return crontab;
}

std::string write_crontab(const Crontab& crontab, std::string_view block) {
  std::string out = crontab.before;
  // A last line without a newline would run into the block's first line. With no block to add, the
  // text stays as it was, so apply_cron sees no difference. A first block lands at the end, since
  // all lines are then in `before`.
  if (!out.empty() && !out.ends_with('\n') && !block.empty()) {
    out += '\n';
  }
  out += block;
  out += crontab.after;
  return out;
}

} // namespace skarvel::schedules
