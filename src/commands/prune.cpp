#include <cstdio>

#include <fmt/format.h>

#include "engine/config.hpp"
#include "engine/lock.hpp"
#include "engine/snapshots.hpp"
#include "engine/store.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/table.hpp"
#include "src/interrupt.hpp"
#include "src/protocol_lines.hpp"
#include "src/report.hpp"
#include "src/targets.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

// The lock is held only while the target is pruned, and released before the failure is told.
Result<void> locked_prune(const std::string& config_path, const Target& target, DryRun dry_run) {
  SKARVEL_TRY_ASSIGN(const TargetLock held, lock::acquire(target));
  SKARVEL_TRY_ASSIGN(const auto store, store::open(target, process::default_runner(), terminal()));
  store::clear_leftovers(*store, dry_run);
  ProtocolLines lines(terminal());
  return snapshots::prune(config_path, *store, dry_run, lines);
}

} // namespace

Result<void> prune(const ConfigFile& config_file, const cli::Prune& options) {
  const interrupt::Guard guard;
  SKARVEL_TRY_ASSIGN(const Config config, load_config(config_file));
  SKARVEL_TRY_ASSIGN(const auto targets, select_targets(config, options.target));
  const DryRun dry_run = options.dry_run ? DryRun::yes : DryRun::no;

  std::size_t failed = 0;
  for (const Target* target : targets) {
    if (interrupt::requested()) {
      break;
    }
    terminal().begin_target(target->name);
    terminal().out(fmt::format("== {} ({}) ==", target->name, store::label(*target)));
    if (snapshots::retention_understood(*target) && !snapshots::has_retention(*target)) {
      terminal().out("  no retention policy — keeping all snapshots");
      continue;
    }
    auto pruned = locked_prune(config_file.path, *target, dry_run);
    if (pruned) {
      continue;
    }
    // A tool stopped by the signal fails in its own words; what happened is the interruption.
    const Error error = interrupt::requested() ? interrupt::error() : std::move(pruned).error();
    interrupt::wind_down();
    ++failed;
    terminal().err(fmt::format("  {}", error.message()));
    if (dry_run == DryRun::no) {
      log(config_file.path, LogEntry::make("prune", target->name, false, error.message()));
    }
  }
  if (interrupt::requested()) {
    return interrupt::error();
  }
  if (failed > 0) {
    return Error::make("{} target(s) failed to prune", failed);
  }
  return {};
}

extern const cli::Entry prune_command = cli::command<cli::Prune>(
    "prune", "Delete old snapshots according to the target's retention policy",
    [](cli::Options& options, cli::Prune& record) {
      options.value(cli::target, record.target);
      options.flag({"--dry-run", {}, "Show what would be deleted without deleting"},
                   record.dry_run);
    },
    [](const cli::Cli& cli, const cli::Prune& options) {
      return prune(config_file(cli), options);
    });

} // namespace skarvel::commands
