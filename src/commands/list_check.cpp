#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/config.hpp"
#include "engine/store.hpp"
#include "src/commands/commands.hpp"
#include "src/targets.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

void out(std::string_view text) { terminal().out(text); }

void err(std::string_view text) { terminal().err(text); }

Result<std::unique_ptr<store::Store>> open(const Target& target) {
  return store::open(target, process::default_runner(), terminal());
}

// A name given with --snapshot must be one of the target's snapshots: rsync's dry run and
// rclone's check would otherwise compare against nothing and report every file as changed.
Result<std::uint64_t> compare(store::Store& store, const std::vector<std::string>& names,
                              const std::string& snapshot, bool named_by_user) {
  if (named_by_user && std::ranges::find(names, snapshot) == names.end()) {
    return Error::make("no snapshot '{}' on target '{}'", snapshot, store.target().name);
  }
  return store.compare(snapshot);
}

} // namespace

Result<void> list(const std::string& config_path, const cli::List& options) {
  SKARVEL_TRY_ASSIGN(const Config config, Config::load(config_path));
  SKARVEL_TRY_ASSIGN(const Target* target, find_target(config, options.target));
  SKARVEL_TRY_ASSIGN(const auto store, open(*target));
  SKARVEL_TRY_ASSIGN(const auto snapshots, store->list());
  out(fmt::format("Snapshots for {} ({}):", target->name, store->label()));
  for (const auto& name : snapshots) {
    out("  " + name);
  }
  if (snapshots.empty()) {
    out("  (none)");
  }
  out(fmt::format("\n{} snapshot(s)", snapshots.size()));
  return {};
}

Result<void> check(const std::string& config_path, const cli::Check& options) {
  SKARVEL_TRY_ASSIGN(const Config config, Config::load(config_path));
  SKARVEL_TRY_ASSIGN(const auto targets, select_targets(config, options.target));
  std::size_t failed = 0;
  for (const Target* target : targets) {
    // A named snapshot is announced before the listing that checks it exists; without one the
    // target's header waits for the listing that chooses the newest.
    if (options.snapshot) {
      out(fmt::format("== {} — verifying snapshot {} ==", target->name, *options.snapshot));
    }
    // A target whose snapshots cannot be listed fails alone; the next one is still checked.
    auto store = open(*target);
    auto names = store ? (*store)->list() : Result<std::vector<std::string>>(store.error());
    if (!names) {
      ++failed;
      if (!options.snapshot) {
        out(fmt::format("== {} ==", target->name));
      }
      err("  " + names.error().message());
      continue;
    }
    std::string snapshot;
    if (options.snapshot) {
      snapshot = *options.snapshot;
    } else if (names->empty()) {
      out(fmt::format("== {} ==\n  no snapshots to verify", target->name));
      continue;
    } else {
      snapshot = names->front();
      out(fmt::format("== {} — verifying snapshot {} ==", target->name, snapshot));
    }

    const auto differences = compare(**store, *names, snapshot, options.snapshot.has_value());
    if (!differences) {
      ++failed;
      err("  " + differences.error().message());
      continue;
    }
    if (*differences > 0) {
      out(fmt::format("  ⚠ {} path(s) differ from the current sources (expected if the sources "
                      "changed since this snapshot was made)",
                      *differences));
    } else {
      out("  ✓ verified — the snapshot matches the current sources");
    }
  }
  if (failed > 0) {
    return Error::make("{} target(s) could not be verified", failed);
  }
  return {};
}

} // namespace skarvel::commands
