/*
 * Checks next_run against a fake runner that plays the scheduler, with and without a systemd user
 * manager. One table gives each case's tool answers, the expected time and the last command, which
 * shows which scheduler was asked.
 */
#include "desktop/schedules/apply.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/schedules/entries.hpp"
#include "tests/support/fake_runner.hpp"
#include "tests/support/scoped_env.hpp"

namespace skarvel::schedules {
namespace {

process::Exit exit_of(int code, std::string out, std::string err = {}) {
  process::Exit exit;
  exit.code = code;
  exit.out = std::move(out);
  exit.err = std::move(err);
  return exit;
}

TEST(ScheduleNextRun, AsTheSchedulerHasIt) {
  test::ScopedEnv env;
  // The crontab path works in local time, so the zone is fixed to make the expected times hold on
  // every machine.
  env.set("TZ", "UTC");
  ::tzset();
  const schedules::Setup setup{"/home/me/skarvel.toml", "/usr/bin/skarvel",
                               "/home/me/.config/systemd/user"};
  Schedule nightly;
  nightly.name = "nightly";
  nightly.target = "nas";
  nightly.hour = 2;
  nightly.minute = 30;
  // Sunday 3 January 2027, 10:00 UTC.
  const std::time_t now = 1798970400;
  // The crontab holds the line of an older apply (03:15), which is what runs.
  Schedule applied = nightly;
  // The applied time differs from the schedule's 02:30, so a result computed from the schedule
  // instead of the installed line would fail.
  applied.hour = 3;
  applied.minute = 15;
  const std::string block = cron_block(setup.config, {{applied, setup.config, setup.program}});

  const std::vector<std::string> show = {"systemctl",
                                         "--user",
                                         "--timestamp=unix",
                                         "show",
                                         "--value",
                                         "--property=NextElapseUSecRealtime",
                                         unit_name(setup.config, "nightly") + ".timer"};
  const std::vector<std::string> list = {"crontab", "-l"};
  // A `crontab` of nullopt makes `crontab -l` fail with "no crontab for me". In "crontab line",
  // 03:15 has passed on Sunday at 10:00, so the next run is Monday at 03:15, which is 17 hours and
  // 15 minutes later.
  const struct {
    std::string name;
    bool manager;
    std::string show_out;
    std::optional<std::string> crontab;
    std::optional<std::time_t> next;
    std::vector<std::string> last_call;
  } cases[] = {
      {"timer", true, "@1799036400\n", std::nullopt, 1799036400, show},
      {"timer not loaded", true, "\n", std::nullopt, std::nullopt, show},
      {"crontab line", false, "", "MAILTO=me\n" + block, now + 17 * 3600 + 15 * 60, list},
      {"crontab without the block", false, "", "MAILTO=me\n", std::nullopt, list},
      {"no crontab", false, "", std::nullopt, std::nullopt, list},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeRunner scheduler;
    scheduler
        .on({"systemctl", "--user", "show-environment"},
            c.manager ? exit_of(0, "")
                      : exit_of(1, "", "Failed to connect to bus: No medium found\n"))
        .on({"systemctl", "--user"}, exit_of(0, c.show_out))
        .on({"crontab", "-l"},
            c.crontab ? exit_of(0, *c.crontab) : exit_of(1, "", "no crontab for me\n"));
    const auto next = next_run(setup, nightly, scheduler.runner(), now);
    // The outer result must hold before the optional in it is compared; an empty optional is a
    // valid answer here.
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, c.next);
    // The full argument list is compared, so the timer's unit name is checked along with the tool.
    const auto& last = scheduler.calls.back().argv;
    EXPECT_EQ(last, c.last_call);
  }
}

} // namespace
} // namespace skarvel::schedules
