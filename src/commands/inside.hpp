#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/store.hpp"
#include "src/commands/commands.hpp"

// What the commands that look inside snapshots share: the target, its store and its
// snapshots, and the choice of a snapshot by name.
namespace skarvel::commands::inside {

// One target opened for reading: its configuration, its store (secrets resolved) and its
// complete snapshots, newest first.
struct Opened {
  std::unique_ptr<Config> config;
  const Target* target = nullptr;
  std::unique_ptr<store::Store> store;
  std::vector<std::string> names;
};

// Loads the configuration (or takes the ad-hoc target), finds the target named `name`, opens its
// store and lists it. The errors of each step, as the other commands report them.
Result<Opened> open(const ConfigFile& config_file, const std::optional<std::string>& name,
                    const cli::AdHoc& adhoc);

// The snapshot `wanted`, which must be listed, or the newest without one. Errors: "target
// '{name}' has no snapshots", "no snapshot '{wanted}' on target '{name}'".
Result<std::string> pick(const Opened& opened, const std::optional<std::string>& wanted);

} // namespace skarvel::commands::inside
