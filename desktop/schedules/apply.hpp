#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"

namespace skarvel::schedules {

// What a configuration's schedules are applied from.
struct Setup {
  std::filesystem::path config;   // the configuration file, absolute
  std::filesystem::path program;  // the skarvel program the entries run, absolute
  std::filesystem::path unit_dir; // where systemd reads the user's own units
};

// Receives one line of what was done (wrote, enabled, disabled, removed), as it is done.
using Report = std::function<void(std::string_view line)>;

// The skarvel program scheduler entries run, and how it was found: the one installed beside
// the running program (`where` "installed beside skarvel-desktop"), else the first in an
// absolute folder of PATH ("found on PATH"; a relative folder is passed over, as the entries
// run elsewhere). Error when there is none.
struct Program {
  std::filesystem::path path;
  std::string_view where;
};
Result<Program> find_program();

// The folder of the user's own systemd units: "systemd/user" under an absolute
// XDG_CONFIG_HOME, else under ~/.config. Error without either.
Result<std::filesystem::path> user_unit_dir();

// The setup of the configuration file `config`, made absolute and normal as the entries name it
// (one file reached by two spellings is one set of entries), with the skarvel program
// (`find_program`, and how it was found) and the user's unit folder (`user_unit_dir`). Errors:
// a path that cannot be made absolute, and those of the two.
struct Found {
  Setup setup;
  std::string_view where;
};
Result<Found> setup_for(const std::filesystem::path& config);

// The rules the schedules must meet before any entry is made of them, the first one broken as
// its message: a name that is empty or has a control character ("schedule '{name}' needs a name
// without control characters"), a name used twice ("two schedules are named '{name}'"), a target
// the file does not have ("schedule '{name}' names target '{target}', which {path} does not
// have").
Result<void> check(const Config& config, const std::filesystem::path& path);

// Makes the scheduler entries of the configuration's schedules match them: each enabled
// schedule gets entries, and the entries of this configuration's removed or disabled
// schedules go. With a systemd user manager (`systemctl --user show-environment` answers):
// a timer and a service per schedule in `setup.unit_dir` (0600 files written then renamed,
// missing folders made 0700), `daemon-reload`, `enable --now` of each timer, and
// `disable --now` of each timer of ours no longer wanted before its files are removed; only
// files named skarvel-schedule-* that carry the marker of this configuration are ever rewritten
// or removed (another file where a unit of ours goes fails the apply before anything changed).
// Otherwise the block of this configuration in the user's crontab, every other line kept.
// Before anything is written the schedules are checked (`check`). Errors: those, "no scheduler
// found — {why}; nothing was written", and the failing step's reason with the tool's words.
Result<void> apply(const Config& config, const Setup& setup, const process::Runner& runner,
                   const Report& report);

// When the schedule's entry runs next, as the scheduler has it: its timer's next elapse from the
// systemd user manager when one answers, else the next time of its line in the block of
// `setup.config` in the crontab (after `now`). Nothing when there is no such entry (a disabled
// schedule, or one not applied yet) or no scheduler. Errors: a failed `systemctl` or
// `crontab -l`, in the tool's words.
Result<std::optional<std::time_t>> next_run(const Setup& setup, const Schedule& schedule,
                                            const process::Runner& runner, std::time_t now);

} // namespace skarvel::schedules
