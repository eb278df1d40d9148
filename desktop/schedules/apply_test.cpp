#include "desktop/schedules/apply.hpp"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/schedules/entries.hpp"
#include "tests/support/scoped_env.hpp"

namespace skarvel::schedules {
namespace {

// A runner that answers `systemctl --user show-environment` as a user manager would or would
// not, prints `show_out` for `systemctl --user … show …`, `crontab` for `crontab -l` (or says
// there is none), and records every command line.
struct ScriptedScheduler {
  bool manager = false;
  std::string show_out;
  std::optional<std::string> crontab;
  std::vector<std::string> calls;

  process::Runner runner() {
    return [this](const process::Command& command) -> Result<process::Exit> {
      std::string line;
      for (const auto& word : command.argv) {
        line += (line.empty() ? "" : " ") + word;
      }
      calls.push_back(line);
      process::Exit exit;
      exit.code = 0;
      if (line == "systemctl --user show-environment") {
        exit.code = manager ? 0 : 1;
        exit.err = manager ? "" : "Failed to connect to bus: No medium found\n";
      } else if (line.starts_with("systemctl --user ")) {
        exit.out = show_out;
      } else if (line == "crontab -l") {
        exit.code = crontab ? 0 : 1;
        exit.out = crontab.value_or("");
        exit.err = crontab ? "" : "no crontab for me\n";
      }
      return exit;
    };
  }
};

TEST(ScheduleNextRun, AsTheSchedulerHasIt) {
  test::ScopedEnv env;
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
  applied.hour = 3;
  applied.minute = 15;
  const std::string block = cron_block(setup.config, {{applied, setup.config, setup.program}});

  const struct {
    std::string name;
    bool manager;
    std::string show_out;
    std::optional<std::string> crontab;
    std::optional<std::time_t> next;
    std::string last_call;
  } cases[] = {
      {"timer", true, "@1799036400\n", std::nullopt, 1799036400,
       "systemctl --user --timestamp=unix show --value --property=NextElapseUSecRealtime " +
           unit_name(setup.config, "nightly") + ".timer"},
      {"timer not loaded", true, "\n", std::nullopt, std::nullopt, ""},
      {"crontab line", false, "", "MAILTO=me\n" + block, now + 17 * 3600 + 15 * 60, "crontab -l"},
      {"crontab without the block", false, "", "MAILTO=me\n", std::nullopt, "crontab -l"},
      {"no crontab", false, "", std::nullopt, std::nullopt, "crontab -l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedScheduler scheduler{c.manager, c.show_out, c.crontab, {}};
    const auto next = next_run(setup, nightly, scheduler.runner(), now);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, c.next);
    if (!c.last_call.empty()) {
      EXPECT_EQ(scheduler.calls.back(), c.last_call);
    }
  }
}

} // namespace
} // namespace skarvel::schedules
