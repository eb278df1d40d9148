/*
 * Checks the scheduler entry functions by comparing their text with literals written out in full,
 * so a changed byte in a unit, a crontab line or a marker fails here. Where a reader belongs to a
 * builder, the test feeds the built text back: cron times, unit markers and crontab blocks must
 * come back as they went in. The tests work on strings and times in memory and neither start
 * systemd nor change a crontab. Cases sit in tables of input and expected output, and SCOPED_TRACE
 * names the failing row. The time zone is the one piece of process state a test changes.
 */
#include "desktop/schedules/entries.hpp"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"

namespace skarvel::schedules {
namespace {

// The minute comes before the hour, as in a crontab: (30, 2, 0) means 02:30 with weekday 0,
// Monday. The casts to std::uint8_t check no range, so a value above 255 would wrap silently.
Schedule schedule(std::string name, Frequency frequency, int minute, int hour, int weekday,
                  std::string target = "nas") {
  Schedule s;
  s.name = std::move(name);
  s.target = std::move(target);
  s.frequency = frequency;
  s.minute = static_cast<std::uint8_t>(minute);
  s.hour = static_cast<std::uint8_t>(hour);
  s.weekday = static_cast<std::uint8_t>(weekday);
  return s;
}

// The program path is fixed because the expected command lines below spell it out; changing it
// here breaks those literals.
Entry entry(Schedule s, std::string config = "/home/me/.config/skarvel/skarvel.toml") {
  return {std::move(s), std::move(config), "/usr/bin/skarvel"};
}

// The cases cover each rule once. '-' must be escaped because a plain '-' stands for '/', a dot is
// escaped at the start but kept in ".x", and "Ü" gives two escapes because its UTF-8 form is the
// two bytes c3 9c.
TEST(ScheduleEntries, EscapesNamesAsSystemdEscapeDoes) {
  // Each expectation is what `systemd-escape` printed for the same input.
  const struct {
    std::string in, out;
  } cases[] = {
      {"nightly", "nightly"},         {"my-job", "my\\x2djob"},        {"a b/c", "a\\x20b-c"},
      {".hidden.x", "\\x2ehidden.x"}, {"Üb:er_1", "\\xc3\\x9cb:er_1"}, {"50%$", "50\\x25\\x24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(systemd_escape(c.in), c.out);
  }
}

TEST(ScheduleEntries, UnitNamesAreStablePerFileAndNameAndFitAFileName) {
  const std::string name = unit_name("/a/skarvel.toml", "nightly");
  EXPECT_EQ(name, unit_name("/a/skarvel.toml", "nightly"));
  EXPECT_TRUE(name.starts_with("skarvel-schedule-nightly-")) << name;
  // The 16 is the length of the hash in hex digits, which has to keep its leading zeros for this
  // to hold.
  EXPECT_EQ(name.size(), std::string("skarvel-schedule-nightly-").size() + 16);
  EXPECT_NE(name, unit_name("/b/skarvel.toml", "nightly"));
  EXPECT_NE(name, unit_name("/a/skarvel.toml", "nightly2"));
  // A name of any length leaves room for ".service" within the 255 bytes of a file name.
  const std::string long_name = unit_name("/a/skarvel.toml", std::string(300, '-'));
  // Each '-' escapes to the four bytes "\x2d", so 300 of them make 1200 bytes and are cut to 200.
  // The unit name is then 17 + 200 + 1 + 16 = 234 bytes, and 242 with ".service".
  EXPECT_LE(long_name.size() + std::string(".service").size(), 255U);
  // After the cut both names have the same readable part. They differ through the hash alone, so
  // it must be taken over the full name and not the shortened one.
  EXPECT_NE(long_name, unit_name("/a/skarvel.toml", std::string(301, '-')));
}

// The hourly case carries hour 23 and weekday 3, and the daily one weekday 6, to show that fields
// a frequency does not use stay out of the text. The weekly cases cover the shift between the two
// day numberings: 0 (Monday) becomes cron's 1, 5 becomes 6, and 6 (Sunday) wraps to 0.
TEST(ScheduleEntries, TimesForSystemdAndCron) {
  const struct {
    Schedule schedule;
    std::string calendar, cron;
  } cases[] = {
      {schedule("h", Frequency::hourly, 5, 23, 3), "*-*-* *:05:00", "5 * * * *"},
      {schedule("d", Frequency::daily, 30, 2, 6), "*-*-* 02:30:00", "30 2 * * *"},
      {schedule("monday", Frequency::weekly, 0, 0, 0), "Mon *-*-* 00:00:00", "0 0 * * 1"},
      {schedule("saturday", Frequency::weekly, 59, 23, 5), "Sat *-*-* 23:59:00", "59 23 * * 6"},
      {schedule("sunday", Frequency::weekly, 15, 9, 6), "Sun *-*-* 09:15:00", "15 9 * * 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule.name);
    EXPECT_EQ(on_calendar(c.schedule), c.calendar);
    EXPECT_EQ(cron_time(c.schedule), c.cron);
    // Read back from a crontab line, the time is the schedule's.
    const auto read = read_cron_time(c.cron + " exec '/usr/bin/skarvel' '-q'");
    // ASSERT rather than EXPECT, since the next lines dereference the result.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->frequency, c.schedule.frequency);
    EXPECT_EQ(read->minute, c.schedule.minute);
    // An hourly line such as "5 * * * *" has no hour field, so the schedule's 23 cannot come back
    // from it. The weekday below is likewise compared for weekly lines alone.
    if (c.schedule.frequency != Frequency::hourly) {
      EXPECT_EQ(read->hour, c.schedule.hour);
    }
    if (c.schedule.frequency == Frequency::weekly) {
      EXPECT_EQ(read->weekday, c.schedule.weekday);
    }
  }
  // Most of these are valid for cron but not in a form the builder writes: a step, a day of the
  // month, 7 for Sunday, a nickname, a weekday without an hour. Reading one as a near match would
  // report a wrong time. Minute 60 checks the range.
  for (const std::string line : {"*/5 * * * * x", "1 2 3 * * x", "60 * * * * x", "1 2 * * 7 x",
                                 "@daily x", "1 * * * 3 x", ""}) {
    EXPECT_EQ(read_cron_time(line), std::nullopt) << line;
  }
}

// Seconds since the epoch of a UTC clock time.
std::time_t utc(int year, int month, int day, int hour, int minute) {
  // std::tm counts years from 1900 and months from 0, hence the two subtractions.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // timegm ignores TZ, so the expected times do not depend on the zone that next_run is tested in.
  return ::timegm(&tm);
}

TEST(ScheduleEntries, NextRunInTheLocalTimeZone) {
  test::ScopedEnv env;
  // The C library keeps its own copy of the zone rules, so tzset has to follow the change of TZ.
  env.set("TZ", "Europe/Berlin");
  ::tzset();
  // Sunday 3 January 2027, 10:00 in Berlin (09:00 UTC); daylight saving time begins on Sunday
  // 28 March 2027, when 02:00 becomes 03:00.
  const std::time_t sunday = utc(2027, 1, 3, 9, 0);
  // Saturday 12:00 in Berlin, so that the next 02:30 or 04:00 falls on the morning of the change.
  const std::time_t saturday_before_dst = utc(2027, 3, 27, 11, 0);
  // Expected times are in UTC: Berlin is one hour ahead in winter and two in summer. Monday 00:00
  // is thus Sunday 23:00 UTC, while 04:00 on 28 March is 02:00 UTC. The skipped 02:30 is read as
  // 03:30 summer time, 01:30 UTC. Adding 24 hours to the day before would miss the summer case by
  // an hour.
  const struct {
    std::string name;
    Schedule schedule;
    std::time_t now, next;
  } cases[] = {
      {"hourly, later this hour", schedule("h", Frequency::hourly, 5, 0, 0), sunday,
       utc(2027, 1, 3, 9, 5)},
      {"hourly, now is not next", schedule("h", Frequency::hourly, 0, 0, 0), sunday,
       utc(2027, 1, 3, 10, 0)},
      {"daily, later today", schedule("d", Frequency::daily, 0, 11, 0), sunday,
       utc(2027, 1, 3, 10, 0)},
      {"daily, tomorrow", schedule("d", Frequency::daily, 30, 2, 0), sunday,
       utc(2027, 1, 4, 1, 30)},
      {"weekly, Monday", schedule("w", Frequency::weekly, 0, 0, 0), sunday, utc(2027, 1, 3, 23, 0)},
      {"weekly, Sunday later today", schedule("w", Frequency::weekly, 30, 10, 6), sunday,
       utc(2027, 1, 3, 9, 30)},
      {"weekly, Sunday earlier today", schedule("w", Frequency::weekly, 0, 9, 6), sunday,
       utc(2027, 1, 10, 8, 0)},
      {"daily, the summer offset", schedule("d", Frequency::daily, 0, 4, 0), saturday_before_dst,
       utc(2027, 3, 28, 2, 0)},
      {"daily, a skipped clock time", schedule("d", Frequency::daily, 30, 2, 0),
       saturday_before_dst, utc(2027, 3, 28, 1, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_run(c.schedule, c.now), c.next);
  }
  // TZ has to change before tzset runs again; the other way round the C library would load Berlin
  // once more and later tests in this process could see it.
  env.set("TZ", std::nullopt);
  ::tzset();
}

TEST(ScheduleEntries, NextElapseAsSystemctlPrintsIt) {
  EXPECT_EQ(read_next_elapse("@1736510400\n"), std::time_t{1736510400});
  // "@" has no digits and "@12x" has something after them; both must give nothing, not zero or 12.
  for (const std::string out : {"", "n/a\n", "@", "@12x", "Sun 2027-01-10 12:00:00 UTC"}) {
    EXPECT_EQ(read_next_elapse(out), std::nullopt) << out;
  }
}

TEST(ScheduleEntries, UnitsCarryTheMarkerTheScheduleAndTheCommand) {
  const Entry e = entry(schedule("nightly", Frequency::daily, 30, 2, 0));
  const std::string timer = timer_unit(e);
  const std::string service = service_unit(e);
  // The marker must be the first line of both units, and reading it must give back the bare path
  // without the line end.
  for (const auto* text : {&timer, &service}) {
    EXPECT_EQ(marked_config(*text), "/home/me/.config/skarvel/skarvel.toml");
    EXPECT_TRUE(text->starts_with(marker_line(e.config) + "\n")) << *text;
  }
  // Both units share this head, so a change to its wording has to be made once here.
  const std::string head = "# skarvel-desktop schedule of: /home/me/.config/skarvel/skarvel.toml\n"
                           "# Made by skarvel-desktop --apply-schedules from the schedule "
                           "'nightly'; it is\n"
                           "# rewritten, or removed with the schedule, on every apply.\n"
                           "[Unit]\n"
                           "Description=skarvel backup of target 'nas' (schedule 'nightly' of "
                           "/home/me/.config/skarvel/skarvel.toml)\n\n";
  EXPECT_EQ(timer, head + "[Timer]\n"
                          "OnCalendar=*-*-* 02:30:00\n"
                          "# A run missed while the machine was off or asleep is made up for at "
                          "the next start.\n"
                          "Persistent=true\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=timers.target\n");
  // In EnvironmentFile= the leading '-' lets the service start when the file is missing.
  // KillMode=mixed sends the first stop signal to the main process alone, which gives skarvel time
  // to end its tool itself.
  EXPECT_EQ(service, head + "[Service]\n"
                            "Type=oneshot\n"
                            "# Secrets of scheduled targets are \"env:NAME\" references, set here "
                            "as NAME=value lines.\n"
                            "EnvironmentFile=-%h/.config/skarvel/env\n"
                            "ExecStart=/usr/bin/skarvel -c /home/me/.config/skarvel/skarvel.toml "
                            "-q run -t nas\n"
                            "# skarvel hands a stop signal to the tool it is running and winds "
                            "the target down itself.\n"
                            "KillMode=mixed\n"
                            "Nice=10\n"
                            "IOSchedulingClass=idle\n");
  // A unit without a marker must yield nothing, or it could be taken for one that may be
  // rewritten.
  EXPECT_EQ(marked_config("[Unit]\nDescription=someone else's\n"), std::nullopt);
}

TEST(ScheduleEntries, CommandWordsReachTheProgramAsWritten) {
  // Specifiers, variables, quotes, blanks and backslashes in a path or target name must not
  // change what runs (systemd expands % and $, splits at blanks; cron feeds % to stdin).
  const struct {
    // The same word needs different treatment in each column. '%' is "%%" for systemd and "\%" for
    // cron; '$' is "$$" for systemd and plain inside the shell's single quotes. A single quote
    // becomes '\'' there: close, escaped quote, reopen. A lone ";" is quoted because systemd would
    // otherwise read it as the end of one command.
    std::string config, target, exec_start, cron_tail;
  } cases[] = {
      {"/srv/my backups/skarvel.toml", "nas",
       R"(ExecStart=/usr/bin/skarvel -c "/srv/my backups/skarvel.toml" -q run -t nas)",
       R"(exec '/usr/bin/skarvel' '-c' '/srv/my backups/skarvel.toml' '-q' 'run' '-t' 'nas')"},
      {"/srv/100%/$HOME.toml", "it's \"x\"",
       R"(ExecStart=/usr/bin/skarvel -c /srv/100%%/$$HOME.toml -q run -t "it's \"x\"")",
       R"(exec '/usr/bin/skarvel' '-c' '/srv/100\%/$HOME.toml' '-q' 'run' '-t' 'it'\''s "x"')"},
      {"/srv/a\\b.toml", ";", R"(ExecStart=/usr/bin/skarvel -c "/srv/a\\b.toml" -q run -t ";")",
       R"(exec '/usr/bin/skarvel' '-c' '/srv/a\b.toml' '-q' 'run' '-t' ';')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Entry e = entry(schedule("s", Frequency::hourly, 7, 0, 0, c.target), c.config);
    // The line ends on both sides make this a match of the whole line, so extra words at the end
    // would fail.
    EXPECT_NE(service_unit(e).find("\n" + c.exec_start + "\n"), std::string::npos)
        << service_unit(e);
    const std::string line = cron_line(e);
    // "set -a" exports what the env file assigns, so the program started by exec sees it. The "[ !
    // -r … ] ||" form skips a file that cannot be read.
    EXPECT_TRUE(line.starts_with("7 * * * * set -a; [ ! -r \"$HOME/.config/skarvel/env\" ] || . "
                                 "\"$HOME/.config/skarvel/env\"; set +a; "))
        << line;
    EXPECT_TRUE(line.ends_with(c.cron_tail)) << line;
    // The marker holds the path as it is, without the doubling and quoting of ExecStart.
    EXPECT_EQ(marked_config(service_unit(e)), c.config);
  }
}

TEST(ScheduleEntries, CrontabBlockReplacesOnlyItsOwnLines) {
  const std::string config = "/home/me/skarvel.toml";
  const std::vector<Entry> entries = {
      entry(schedule("nightly", Frequency::daily, 30, 2, 0), config),
      entry(schedule("weekly", Frequency::weekly, 0, 12, 6, "usb"), config)};
  const std::string block = cron_block(config, entries);
  ASSERT_TRUE(block.starts_with("# BEGIN skarvel-desktop schedules of /home/me/skarvel.toml\n"))
      << block;
  ASSERT_TRUE(block.ends_with("# END skarvel-desktop schedules of /home/me/skarvel.toml\n"))
      << block;
  EXPECT_EQ(cron_block(config, {}), "");

  // This foreign block also has a schedule named "nightly", so matching by schedule name instead
  // of by configuration would damage it.
  const std::string other_block = "# BEGIN skarvel-desktop schedules of /other.toml\n"
                                  "# schedule: nightly\n"
                                  "1 1 * * * true\n"
                                  "# END skarvel-desktop schedules of /other.toml\n";
  const struct {
    std::string name, before, expected, foreign;
  } cases[] = {
      {"empty crontab", "", block, ""},
      {"foreign lines, no block", "MAILTO=me\n0 * * * * date\n",
       "MAILTO=me\n0 * * * * date\n" + block, "MAILTO=me\n0 * * * * date\n"},
      {"last line without its end", "0 * * * * date", "0 * * * * date\n" + block,
       "0 * * * * date\n"},
      {"old block in the middle",
       "A=1\n" + cron_begin(config) + "\n# schedule: gone\n5 5 * * * old\n" + cron_end(config) +
           "\n# after\n" + other_block,
       "A=1\n" + block + "# after\n" + other_block, "A=1\n# after\n" + other_block},
  };
  // Each case goes round once: put the block in, read the result, then take the block out by
  // writing "". What remains is the foreign text, plus the line end that was added to an
  // unfinished last line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_crontab(c.before, config);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(write_crontab(*read, block), c.expected);
    // Read back, the new crontab has this block's entries and the same foreign lines.
    const auto again = read_crontab(c.expected, config);
    ASSERT_TRUE(again) << again.error().message();
    // The count is asserted first; at() below throws if a name is missing.
    ASSERT_EQ(again->entries.size(), 2U);
    EXPECT_EQ(again->entries.at("nightly"), cron_line(entries[0]));
    EXPECT_EQ(again->entries.at("weekly"), cron_line(entries[1]));
    EXPECT_EQ(write_crontab(*again, ""), c.foreign);
  }

  // Removing a block between two foreign lines must join them without a blank line or a lost line
  // end.
  const auto old = read_crontab("A=1\n" + block + "B=2\n", config);
  ASSERT_TRUE(old);
  EXPECT_EQ(write_crontab(*old, ""), "A=1\nB=2\n");
}

TEST(ScheduleEntries, CrontabWithABrokenBlockIsRefused) {
  const std::string config = "/c.toml";
  // Without an end line there is no telling where foreign lines begin again, and with two blocks
  // it is unclear which to replace, so both must come back as errors.
  const struct {
    std::string name, text, error;
  } cases[] = {
      {"no end", "A=1\n" + cron_begin(config) + "\n1 1 * * * x\n",
       "the crontab has a block for /c.toml without its end line"},
      {"two blocks",
       cron_begin(config) + "\n" + cron_end(config) + "\n" + cron_begin(config) + "\n" +
           cron_end(config) + "\n",
       "the crontab has two blocks for /c.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_crontab(c.text, config);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
}

} // namespace
} // namespace skarvel::schedules
