#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "src/cli.hpp"

namespace skarvel::adhoc {

// Reads one environment variable: its value, or nothing when it is unset (or, for the process
// environment, empty).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment, through `paths::env_value`.
EnvLookup process_env();

// Which of the options that describe the files of this machine a command takes: `run` and
// `check` need sources (a backup of them, a comparison with them), `verify` checks the ones given,
// and the commands that only read a destination take none of --source, --exclude or --bwlimit.
enum class Sources { required, optional, none };

// Declares the ad-hoc options into a command's grammar, in the "Ad-hoc target (no config file)"
// group; every command that takes an ad-hoc target declares them with this one call.
// With `TargetRule::required` the command line needs `-t` (declared before) unless it names an
// ad-hoc target.
enum class TargetRule { optional, required };
void declare(cli::Options& options, cli::AdHoc& adhoc, Sources sources,
             TargetRule target = TargetRule::optional);

// True when `run` takes the ad-hoc path: `--host` or `--dest` given (even empty), or at least
// one `--source`. No other ad-hoc option counts.
bool requested(const cli::AdHoc& options);

// Which path `run` takes: true for the ad-hoc target, false for the configured targets. The
// error is the "--target names a target from the config; ..." message when `--target` is given
// together with an ad-hoc trigger.
Result<bool> use_adhoc(const cli::Run& options);
// The same for any command with `-t` and ad-hoc options: `sources` says which it declared, so
// the refusal names only the flags it has.
Result<bool> use_adhoc(const cli::AdHoc& options, const std::optional<std::string>& target,
                       Sources sources);

// The one target the ad-hoc options describe, checked in the order the user meets them:
// backend, then --dest, --source, --host and --user, and finally every rule a config file must
// pass. Passwords not given come from SKARVEL_PASSWORD / SKARVEL_CRYPT_PASSWORD through `env`.
// Returns a Config holding just that target (no schedules, no notify); nothing is touched.
// A command with `Sources::none` or `Sources::optional` is not refused for lacking sources.
Result<Config> build_config(const cli::AdHoc& options, const EnvLookup& env = process_env(),
                            Sources sources = Sources::required);

} // namespace skarvel::adhoc
