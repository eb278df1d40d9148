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

// True when `run` takes the ad-hoc path: `--host` or `--dest` given (even empty), or at least
// one `--source`. No other ad-hoc option counts.
bool requested(const cli::AdHoc& options);

// Which path `run` takes: true for the ad-hoc target, false for the configured targets. The
// error is the "--target names a target from the config; ..." message when `--target` is given
// together with an ad-hoc trigger.
Result<bool> use_adhoc(const cli::Run& options);

// The one target the ad-hoc options describe, checked in the order the user meets them:
// backend, then --dest, --source, --host and --user, and finally every rule a config file must
// pass. Passwords not given come from SKARVEL_PASSWORD / SKARVEL_CRYPT_PASSWORD through `env`.
// Returns a Config holding just that target (no schedules, no notify); nothing is touched.
Result<Config> build_config(const cli::AdHoc& options, const EnvLookup& env = process_env());

} // namespace skarvel::adhoc
