#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/events.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"

namespace skarvel::hooks {

// A target's hooks are the user's own command lines, its `before` and `after` lists, each line
// run by `/bin/sh -c` on this machine in a process group of its own, with the target's
// `hook_timeout`, stdin empty and what it writes reported line by line as `ToolOutput`.

// The exit status by which a `before` hook asks for the target to be skipped this time
// (EX_TEMPFAIL: "not now, try again later").
inline constexpr int skip_status = 75;

// How a target's backup ended, as its `after` hooks read it in SKARVEL_OUTCOME.
enum class Outcome { ok, partial, failed, skipped };

// "ok", "partial", "failed", "skipped".
std::string_view to_string(Outcome outcome);

// How the backup ended, for the `after` hooks: the outcome, and what went wrong (the failure,
// what a partial snapshot lacks, why the target was skipped; "" when it went well).
struct Ending {
  Outcome outcome = Outcome::ok;
  std::string error;
};

// What the hooks of one target's backup are told, and how long each may run.
struct Context {
  std::string target;
  std::string snapshot; // the name of the snapshot being made
  DryRun dry_run = DryRun::no;
  std::chrono::seconds timeout{3600};
  // Variables of our environment that hooks do not get (see `secret_variables`).
  std::vector<std::string> withheld;
};

// The variables set for a hook: SKARVEL_TARGET, SKARVEL_SNAPSHOT, SKARVEL_DRY_RUN ("1" on a dry
// run, else "0"), and with an `ending` (the `after` hooks) SKARVEL_OUTCOME and SKARVEL_ERROR.
std::vector<std::pair<std::string, std::string>> environment(const Context& context,
                                                             const std::optional<Ending>& ending);

// The variables of our environment that may hold a secret of the configuration: the ones its
// targets' `env:` references name, and the ad-hoc SKARVEL_PASSWORD and SKARVEL_CRYPT_PASSWORD.
// A hook gets none of them.
std::vector<std::string> secret_variables(const Config& config);

// The context of `target`'s hooks for the snapshot `snapshot`, withholding `withheld`.
Context context(const Target& target, std::string snapshot, DryRun dry_run,
                std::vector<std::string> withheld);

// The command that runs one hook line: {"/bin/sh", "-c", line} as described above, its lines
// handed to `on_line`. Its descendants do not hold our lock: one a hook leaves running must not
// keep the target busy.
process::Command command(const std::string& line, const Context& context,
                         const std::optional<Ending>& ending, process::LineHandler on_line);

// Why a hook failed: "{when} hook '{line}' failed (exit {n})" with its last line on stderr as
// the cause, "{when} hook '{line}' was killed by {SIGNAME}", or "{when} hook '{line}' did not
// end within {duration} and was stopped"; the line as names are shown (`text::escape_name`).
Error failure(events::HookPoint point, std::string_view line, const process::Exit& exit,
              std::chrono::seconds timeout);

// What ended the `before` hooks early: a failure, or a hook that asked for the target to be
// skipped (exit 75, `reason` "before hook '{line}' asked to skip this backup (exit 75)" with its
// last line on stderr as the cause).
struct Stopped {
  Error reason;
  bool skip = false;
  std::vector<std::string> output; // the hook's last lines on stderr (else on stdout)
};

// Runs the `before` lines in order, each reported as `HookStarted`, its output and `HookDone`,
// until one does not succeed: nothing when all did. A hook that could not be started fails
// too, and so does the rest after a stop request (`process::stop_requested`).
std::optional<Stopped> before(const std::vector<std::string>& lines, const Context& context,
                              const process::Runner& runner, events::Sink& sink);

// Runs every `after` line in order, whatever the ones before it did, with the backup's
// `ending`; each failure is the `error` of its `HookDone` (a warning, not the target's failure).
void after(const std::vector<std::string>& lines, const Context& context, const Ending& ending,
           const process::Runner& runner, events::Sink& sink);

} // namespace skarvel::hooks
