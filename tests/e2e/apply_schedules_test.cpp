// `skarvel-desktop --apply-schedules` against a private XDG_CONFIG_HOME: the units it writes are
// checked by systemd's own tools and their command is run for real; the crontab path keeps
// every foreign line. No user manager runs here, so `systemctl --user` is a shim that records
// its calls (and refuses to enable a unit whose file is missing); `crontab` is a shim that keeps
// the table in a file.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/scheduler_shims.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::TempDir;

// What follows "{key}=" on the first line that starts so, or "".
std::string setting(const std::string& unit, const std::string& key) {
  // The lookup stops at the first match, so a key given twice yields its earlier value, and a
  // value that is empty cannot be told from a key that is absent.
  for (const auto& line : lines_of(unit)) {
    // The "=" belongs to the prefix, so a key that is only the beginning of another does not
    // match: "Exec" passes over "ExecStart=…".
    if (line.starts_with(key + "=")) {
      // The value starts one past the key, after the "=": for "Persistent=true" the key has 10
      // characters and the value begins at index 11. Later "=" signs stay in the value.
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

// Each test gets its own fixture and so its own directory tree, from which the paths below are
// derived. A test writes a configuration, calls apply(), then looks at the unit files, the shims'
// logs, the crontab file and the snapshots that came of it.
class ApplySchedules : public ::testing::Test {
protected:
  // The directory of xdg() is deliberately not created here: the tests check the modes of what the
  // program creates below it, and take its absence after a failed run as proof that nothing was
  // written.
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(m_dir / "Documents");
    test::write_file(m_dir / "Documents" / "report.txt", "quarterly\n");
    // A local target whose folder exists, so a backup may go to the system disk.
    fs::create_directories(m_dir / "usb" / "usb");
    // The shims must be in place before the first apply(), whose default PATH puts bin() ahead of
    // the system directories.
    test::write_scheduler_shims(bin());
  }

  fs::path home() const { return m_dir / "home"; }
  fs::path xdg() const { return m_dir / "xdg"; }
  fs::path bin() const { return m_dir / "bin"; }
  fs::path config() const { return m_dir / "skarvel.toml"; }
  fs::path unit_dir() const { return xdg() / "systemd" / "user"; }
  fs::path crontab() const { return m_dir / "crontab"; }

  // The configuration: one local target, and the schedules given as TOML tables.
  void write_config(const std::string& schedules) const {
    // The schedules go last because each brings its own table header, which ends the target's
    // table. An empty string leaves a valid file with a target and no schedules.
    test::write_file(config(), "[[target]]\n"
                               "name = \"usb\"\n"
                               "backend = \"local\"\n"
                               "dest = \"" +
                                   (m_dir / "usb").string() +
                                   "\"\n"
                                   "sources = [\"" +
                                   (m_dir / "Documents").string() + "\"]\n" + schedules);
    // This replaces the mode with 0600 after each rewrite, whatever the umask gave the file.
    fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write);
  }

  // Runs the program with its home and configuration directories inside m_dir. `extra` adds
  // variables to the defaults, while a non-empty `path` replaces the whole PATH, so a caller can
  // hide the shims as well as the system's tools.
  process::Exit apply(const std::vector<std::pair<std::string, std::string>>& extra = {},
                      const std::string& path = {}) const {
    process::Command command;
    command.argv = {SKARVEL_DESKTOP_BINARY, "--apply-schedules", "-c", config().string()};
    command.env = {{"HOME", home().string()},
                   {"XDG_CONFIG_HOME", xdg().string()},
                   {"XDG_RUNTIME_DIR", ""},
                   {"PATH", path.empty() ? bin().string() + ":/usr/bin:/bin" : path},
                   {"SHIM_DIR", m_dir.path().string()}};
    // Callers pass only names that are not among the defaults, such as SHIM_MANAGER, so nothing
    // here depends on which of two equal names would win.
    command.env.insert(command.env.end(), extra.begin(), extra.end());
    auto exit = process::run(command);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one. The error is read only when the check fails.
    EXPECT_TRUE(exit) << exit.error().message();
    return exit ? *exit : process::Exit{};
  }

  // The unit files, by name.
  std::vector<std::string> units() const { return test::entries_of(unit_dir()); }

  // The one unit file whose name starts with "skarvel-schedule-{escaped}-" and has `suffix`.
  fs::path unit(const std::string& escaped, const std::string& suffix) const {
    // The end of a unit's name is not known to the tests, so the file is searched for by its
    // beginning and suffix instead of being built from the schedule's name.
    std::vector<fs::path> found;
    for (const auto& name : units()) {
      // The dash after the escaped name closes it, so a schedule "night" would not match the units
      // of "nightly".
      if (name.starts_with("skarvel-schedule-" + escaped + "-") && name.ends_with(suffix)) {
        found.push_back(unit_dir() / name);
      }
    }
    // None or several matches fail the test. The empty path returned for none keeps front() from
    // being called on an empty vector.
    EXPECT_EQ(found.size(), 1U) << escaped << suffix;
    return found.empty() ? fs::path() : found.front();
  }

  // A log gathers the calls of successive runs, so a test that wants those of one run removes the
  // file first.
  std::vector<std::string> calls(const std::string& tool) const {
    return lines_of(test::read_file(m_dir / (tool + ".log")));
  }

  static process::Exit tool(std::vector<std::string> argv,
                            std::vector<std::pair<std::string, std::string>> env = {}) {
    process::Command command;
    command.argv = std::move(argv);
    command.env = std::move(env);
    auto exit = process::run(command);
    EXPECT_TRUE(exit) << exit.error().message();
    return exit ? *exit : process::Exit{};
  }

  // The snapshots made of the target so far.
  std::vector<std::string> snapshots() const {
    std::vector<std::string> names;
    for (const auto& name : test::entries_of(m_dir / "usb" / "usb")) {
      // regex_match has to cover the whole name: "2024-05-01T02-30-00" counts, while `latest` or a
      // name with something added to the time does not.
      if (std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d)"))) {
        names.push_back(name);
      }
    }
    return names;
  }

  TempDir m_dir;
};

// Weekdays count from Monday as 0, so 6 is Sunday: the tests expect "Sun" from systemd and 0 from
// cron. Only the second schedule has a weekday line, which lets a test disable it alone by
// replacing that text.
const std::string two_schedules = R"(
[[schedule]]
name = "nightly"
target = "usb"
frequency = "daily"
minute = 30
hour = 2

[[schedule]]
name = "sunday-noon"
target = "usb"
frequency = "weekly"
minute = 5
hour = 12
weekday = 6
)";

TEST_F(ApplySchedules, TimersThatSystemdAcceptsAndThatBackUp) {
  write_config(two_schedules);
  const auto first = apply();
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");

  const fs::path nightly = unit("nightly", ".timer");
  // systemd's escape for a dash within a name is \x2d, the character's ASCII code; the doubled
  // backslash is C++ spelling for a single one in the file name.
  const fs::path sunday = unit("sunday\\x2dnoon", ".timer");
  const fs::path nightly_service = unit("nightly", ".service");
  const fs::path sunday_service = unit("sunday\\x2dnoon", ".service");
  // Two schedules with a timer and a service each make four files. The loops below run over what
  // is found here, so a wrong count ends the test.
  ASSERT_EQ(units().size(), 4U) << testing::PrintToString(units());
  const std::string skarvel = fs::canonical(test::skarvel_binary()).string();
  EXPECT_EQ(lines_of(first.out),
            (std::vector<std::string>{
                "skarvel program: " + skarvel + " (installed beside skarvel-desktop)",
                "using systemd user timers",
                "wrote " + nightly_service.string(),
                "wrote " + nightly.string(),
                "wrote " + sunday_service.string(),
                "wrote " + sunday.string(),
                "enabled " + nightly.filename().string(),
                "enabled " + sunday.filename().string(),
            }));
  // The order matters: the reload comes before the timers are enabled, so that systemd knows the
  // new files by then, and one reload serves both.
  EXPECT_EQ(calls("systemctl"),
            (std::vector<std::string>{"--user show-environment", "--user daemon-reload",
                                      "--user enable --now " + nightly.filename().string(),
                                      "--user enable --now " + sunday.filename().string()}));
  for (const auto& name : units()) {
    EXPECT_EQ(test::mode_of(unit_dir() / name), 0600U) << name;
  }
  // The fixture made neither this directory nor its parent, so both modes are the program's own
  // doing.
  EXPECT_EQ(test::mode_of(unit_dir()), 0700U);
  EXPECT_EQ(test::mode_of(unit_dir().parent_path()), 0700U);

  // systemd reads the calendar events as the schedules' times, and accepts every file.
  const struct {
    fs::path timer;
    std::string normalized;
  } timers[] = {{nightly, "*-*-* 02:30:00"}, {sunday, "Sun *-*-* 12:05:00"}};
  for (const auto& t : timers) {
    const std::string timer = test::read_file(t.timer);
    // With Persistent=true systemd makes up for a run that was missed while the machine was off.
    EXPECT_EQ(setting(timer, "Persistent"), "true");
    // systemd's normalized form is compared, not the text in the file, so any spelling of the same
    // time passes.
    const auto calendar = tool({"systemd-analyze", "calendar", setting(timer, "OnCalendar")});
    ASSERT_EQ(calendar.code, 0) << calendar.err;
    // The newline at the end of the searched text rules out a longer expression that merely begins
    // with the expected one.
    EXPECT_NE(calendar.out.find("Normalized form: " + t.normalized + "\n"), std::string::npos)
        << calendar.out;
  }
  fs::create_directories(m_dir / "runtime");
  fs::permissions(m_dir / "runtime", fs::perms::owner_all);
  std::vector<std::string> verify = {"systemd-analyze", "--user", "verify"};
  for (const auto& name : units()) {
    verify.push_back((unit_dir() / name).string());
  }
  const auto verified = tool(verify, {{"XDG_RUNTIME_DIR", (m_dir / "runtime").string()}});
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;

  // Each service runs the built skarvel on this file and the schedule's target, reading the
  // optional environment file; run as written, the command makes a snapshot.
  for (const auto& service_path : {nightly_service, sunday_service}) {
    const std::string service = test::read_file(service_path);
    // The leading "-" lets systemd go on when the file does not exist, and %h stands for the
    // user's home directory.
    EXPECT_EQ(setting(service, "EnvironmentFile"), "-%h/.config/skarvel/env");
    EXPECT_EQ(setting(service, "ExecStart"),
              skarvel + " -c " + config().string() + " -q run -t usb");
  }
  // (Its words hold no blank, quote or '%', so a shell splits them as systemd does.)
  const auto backup =
      tool({"/bin/sh", "-c", setting(test::read_file(nightly_service), "ExecStart")},
           {{"HOME", home().string()}});
  EXPECT_EQ(backup.code, 0) << backup.out << backup.err;
  // The command carries -q, so a backup that succeeds prints nothing on standard output.
  EXPECT_EQ(backup.out, "");
  // Only the nightly command was run, and applying the schedules makes no backup itself, hence
  // exactly one.
  EXPECT_EQ(snapshots().size(), 1U);
}

TEST_F(ApplySchedules, DisabledAndRemovedSchedulesLoseOnlyTheirOwnUnits) {
  write_config(two_schedules);
  ASSERT_EQ(apply().code, 0);
  const fs::path nightly = unit("nightly", ".timer");
  // These paths are taken before the foreign files are added: afterwards two timers would match
  // "sunday-noon" and unit() would fail.
  const fs::path sunday = unit("sunday\\x2dnoon", ".timer");
  const fs::path sunday_service = unit("sunday\\x2dnoon", ".service");
  // Files that are not ours by their marker stay, whatever their names: a hand-made unit, the
  // units of another configuration file with the same schedule name, and a link.
  const std::string other_config = (m_dir / "other.toml").string();
  std::string of_other = test::read_file(sunday);
  // The copy differs from our timer only in the configuration path it names. If the timer did not
  // hold the path, find() would give npos and replace() would throw, ending the test.
  of_other.replace(of_other.find(config().string()), config().string().size(), other_config);
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"skarvel-schedule-mine.timer", "[Timer]\nOnCalendar=daily\n"},
      {"skarvel-schedule-sunday\\x2dnoon-0000000000000000.timer", of_other},
  };
  for (const auto& [name, text] : foreign) {
    test::write_file(unit_dir() / name, text);
  }
  // The link leads to a timer of ours, so its content read through the link would carry our
  // marker; it must stay because it is a link.
  fs::create_symlink(sunday, unit_dir() / "skarvel-schedule-link.timer");
  fs::remove(m_dir / "systemctl.log");

  write_config(
      std::regex_replace(two_schedules, std::regex("weekday = 6"), "weekday = 6\nenabled = false"));
  const auto second = apply();
  ASSERT_EQ(second.code, 0) << second.err;
  const std::vector<std::string> out = lines_of(second.out);
  // One line for the program's path, which the first test checks, and the seven compared below.
  ASSERT_EQ(out.size(), 8U) << second.out;
  EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()),
            (std::vector<std::string>{
                "using systemd user timers",
                "unchanged " + unit("nightly", ".service").string(),
                "unchanged " + nightly.string(),
                "disabled " + sunday.filename().string(),
                "removed " + sunday_service.string(),
                "removed " + sunday.string(),
                "enabled " + nightly.filename().string(),
            }));
  // The timer is disabled before the reload that follows the removal of its files. The unchanged
  // nightly timer is enabled again all the same.
  EXPECT_EQ(calls("systemctl"),
            (std::vector<std::string>{
                "--user show-environment", "--user disable --now " + sunday.filename().string(),
                "--user daemon-reload", "--user enable --now " + nightly.filename().string()}));
  for (const auto& [name, text] : foreign) {
    EXPECT_EQ(test::read_file(unit_dir() / name), text) << name;
  }
  // The link's target has been removed by now, so fs::exists() would follow it and say false;
  // is_symlink() looks at the link itself.
  EXPECT_TRUE(fs::is_symlink(unit_dir() / "skarvel-schedule-link.timer"));
  EXPECT_TRUE(fs::exists(nightly));

  // A schedule taken out of the file goes the same way; with none left nothing is enabled.
  write_config("");
  fs::remove(m_dir / "systemctl.log");
  const auto third = apply();
  ASSERT_EQ(third.code, 0) << third.err;
  const std::vector<std::string> last = lines_of(third.out);
  // The service's path is built from the timer's stem, since the file is gone and unit() could not
  // find it.
  EXPECT_EQ(std::vector<std::string>(last.begin() + 1, last.end()),
            (std::vector<std::string>{
                "using systemd user timers",
                "no enabled schedules in " + config().string(),
                "disabled " + nightly.filename().string(),
                "removed " + (unit_dir() / (nightly.stem().string() + ".service")).string(),
                "removed " + nightly.string(),
            }));
  EXPECT_EQ(calls("systemctl"),
            (std::vector<std::string>{"--user show-environment",
                                      "--user disable --now " + nightly.filename().string(),
                                      "--user daemon-reload"}));
  std::vector<std::string> left = units();
  std::vector<std::string> expected = {"skarvel-schedule-link.timer", "skarvel-schedule-mine.timer",
                                       "skarvel-schedule-sunday\\x2dnoon-0000000000000000.timer"};
  EXPECT_EQ(left, expected);

  // A file of someone else's where a unit of ours would go is never written over.
  test::write_file(nightly, "[Timer]\nOnCalendar=hourly\n");
  // This relies on a schedule getting the same unit names again from the same configuration path,
  // so the foreign file sits just where the nightly timer would go.
  write_config(two_schedules);
  const auto refused = apply();
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_EQ(refused.err, "error: " + nightly.string() +
                             " is there already and is not a unit skarvel-desktop made for " +
                             config().string() + "; nothing was changed\n");
  EXPECT_EQ(test::read_file(nightly), "[Timer]\nOnCalendar=hourly\n");
  left.push_back(nightly.filename().string());
  // The lists are compared in order, so the added name has to move to its place, between "mine"
  // and "sunday".
  std::sort(left.begin(), left.end());
  EXPECT_EQ(units(), left);
}

TEST_F(ApplySchedules, WithoutAUserManagerTheCrontabGetsOneBlockAndKeepsTheRest) {
  write_config(two_schedules);
  const std::vector<std::pair<std::string, std::string>> no_manager = {{"SHIM_MANAGER", "no"}};

  // No crontab yet ("no crontab for …") is an empty one.
  const auto first = apply(no_manager);
  ASSERT_EQ(first.code, 0) << first.err;
  const std::vector<std::string> out = lines_of(first.out);
  EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()),
            (std::vector<std::string>{
                "using the crontab (no systemd user manager: Failed to connect to bus: No medium "
                "found)",
                "wrote crontab entry for schedule 'nightly': 30 2 * * *",
                "wrote crontab entry for schedule 'sunday-noon': 5 12 * * 0",
            }));
  EXPECT_FALSE(fs::exists(unit_dir()));
  const std::string block = test::read_file(crontab());
  const std::vector<std::string> lines = lines_of(block);
  // The opening line, one more line, two for each of the two schedules and the closing line: 1 + 1
  // + 4 + 1 = 7. The indexes used below depend on it.
  ASSERT_EQ(lines.size(), 7U) << block;
  EXPECT_EQ(lines.front(), "# BEGIN skarvel-desktop schedules of " + config().string());
  EXPECT_EQ(lines.back(), "# END skarvel-desktop schedules of " + config().string());
  EXPECT_EQ(lines[2], "# schedule: nightly");
  EXPECT_TRUE(lines[3].starts_with("30 2 * * * ")) << lines[3];
  EXPECT_EQ(lines[4], "# schedule: sunday-noon");
  // cron counts weekdays from Sunday as 0, so the configuration's 6 becomes 0. The blank at the
  // end of the prefix closes the weekday field.
  EXPECT_TRUE(lines[5].starts_with("5 12 * * 0 ")) << lines[5];

  // The entry's command, as cron's shell runs it, backs up the target.
  const std::string command = lines[3].substr(std::string("30 2 * * * ").size());
  const auto backup = tool({"/bin/sh", "-c", command}, {{"HOME", home().string()}});
  EXPECT_EQ(backup.code, 0) << backup.out << backup.err;
  // cron mails whatever a job prints, so a good backup has to be silent on both streams.
  EXPECT_EQ(backup.out + backup.err, "");
  EXPECT_EQ(snapshots().size(), 1U);

  // Lines of the user's own, before and after, survive a second apply that drops a schedule.
  const std::string before = "MAILTO=me@example.org\n# my own\n0 * * * * /usr/bin/date\n";
  const std::string after = "@reboot /usr/bin/true\n";
  test::write_file(crontab(), before + block + after);
  write_config(
      std::regex_replace(two_schedules, std::regex("weekday = 6"), "weekday = 6\nenabled = false"));
  const auto second = apply(no_manager);
  ASSERT_EQ(second.code, 0) << second.err;
  const std::vector<std::string> again = lines_of(second.out);
  // The first two lines, the program's path and the choice of the crontab, were covered by the
  // first apply.
  EXPECT_EQ(std::vector<std::string>(again.begin() + 2, again.end()),
            (std::vector<std::string>{
                "unchanged crontab entry for schedule 'nightly': 30 2 * * *",
                "removed crontab entry for schedule 'sunday-noon'",
            }));
  const std::string nightly_block =
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n" + lines[6] + "\n";
  EXPECT_EQ(test::read_file(crontab()), before + nightly_block + after);

  // Nothing to change: the crontab is not written again.
  fs::remove(m_dir / "crontab.log");
  ASSERT_EQ(apply(no_manager).code, 0);
  // "-l" only reads the table; installing a new one would have logged a second call.
  EXPECT_EQ(calls("crontab"), std::vector<std::string>{"-l"});
}

TEST_F(ApplySchedules, NothingIsWrittenWhenItCannotBeDoneWhole) {
  const std::string foreign = "0 * * * * /usr/bin/date\n";
  const std::string config_path = config().string();
  const struct {
    std::string name, schedules, error;
    std::vector<std::pair<std::string, std::string>> env;
    std::string path; // PATH of the run, when not the default one
  } cases[] = {
      {"the crontab cannot be installed",
       two_schedules,
       "error: could not install the new crontab (the old one is in force): crontab - failed "
       "(exit 1): crontab: cannot write: No space left on device",
       {{"SHIM_MANAGER", "no"}, {"SHIM_CRONTAB_FAIL", "1"}}},
      {"neither a user manager nor crontab",
       two_schedules,
       "error: no scheduler found — no systemd user manager (systemctl --user: Failed to "
       "connect to bus: No medium found) and no crontab program (No such file or directory); "
       "nothing was written",
       {{"SHIM_MANAGER", "no"}},
       bin().string() + "-none:" + (m_dir / "only-systemctl").string()},
      {"a schedule of a target the file does not have",
       "[[schedule]]\nname = \"n\"\ntarget = \"nas\"\nfrequency = \"daily\"\n",
       "error: schedule 'n' names target 'nas', which " + config_path + " does not have",
       {}},
      {"two schedules of one name",
       "[[schedule]]\nname = \"n\"\ntarget = \"usb\"\nfrequency = \"daily\"\n[[schedule]]\nname = "
       "\"n\"\nfrequency = \"hourly\"\ntarget = "
       "\"usb\"\nhour = 3\n",
       "error: two schedules are named 'n'",
       {}},
  };
  // The second case's PATH holds a directory that does not exist (the path of bin() with "-none"
  // added) and this one with systemctl alone. So systemctl is found and crontab is not, even where
  // the machine has one in /usr/bin.
  fs::create_directories(m_dir / "only-systemctl");
  fs::copy_file(bin() / "systemctl", m_dir / "only-systemctl" / "systemctl");
  // The cases share one fixture: the crontab and the configuration are written afresh for each,
  // while the systemctl log keeps growing and xdg() has to stay absent through all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(crontab(), foreign);
    write_config(c.schedules);
    const auto exit = apply(c.env, c.path);
    EXPECT_EQ(exit.code, 1) << exit.out;
    EXPECT_EQ(exit.err, c.error + "\n");
    EXPECT_EQ(test::read_file(crontab()), foreign);
    EXPECT_FALSE(fs::exists(xdg())) << testing::PrintToString(test::tree_of(xdg()));
    const auto systemctl = calls("systemctl");
    // Asking for the manager's environment is allowed, as it changes nothing; enabling or
    // reloading would mean that the run had gone on past the error.
    EXPECT_TRUE(std::none_of(systemctl.begin(), systemctl.end(), [](const std::string& call) {
      return call.find("enable") != std::string::npos || call == "--user daemon-reload";
    })) << testing::PrintToString(systemctl);
  }
}

} // namespace
} // namespace skarvel
