/*
 * Deletes old snapshots target by target and turns the outcomes into one command result. The
 * config is loaded and the targets selected first, so an error there ends the command before any
 * target is touched. Each target with work to do then goes through locked_prune, which takes the
 * lock, opens the store and hands over to snapshots::prune. A failing target does not stop the
 * ones after it; failures are counted and become a single error at the end. An interruption ends
 * the loop early and outranks that count.
 */
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "engine/config.hpp"
#include "engine/history.hpp"
#include "engine/lock.hpp"
#include "engine/owner.hpp"
#include "engine/snapshots.hpp"
#include "engine/store.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/table.hpp"
#include "src/interrupt.hpp"
#include "src/printers/output.hpp"
#include "src/report.hpp"
#include "src/targets.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

// The lock is held only while the target is pruned, and released before the failure is told.
Result<void> locked_prune(const std::string& config_path, const Target& target, DryRun dry_run) {
  // Declared before the store, so it is destroyed after it: the store is closed while the lock is
  // still held.
  SKARVEL_TRY_ASSIGN(const TargetLock held, lock::acquire(target));
  SKARVEL_TRY_ASSIGN(const auto store,
                     store::open(target, process::default_runner(), printers::output()));
  store::clear_leftovers(*store, dry_run);
  return snapshots::prune(config_path, *store, dry_run, printers::output());
}

} // namespace

Result<void> prune(const ConfigFile& config_file, const cli::Prune& options) {
  const interrupt::Guard guard;
  SKARVEL_TRY_ASSIGN(const Config config, load_config(config_file));
  SKARVEL_TRY_ASSIGN(const auto targets, select_targets(config, options.target));
  owner::set_folder(history::file_path(config_file.path).parent_path());
  const DryRun dry_run = options.dry_run ? DryRun::yes : DryRun::no;

  if (options.json) {
    printers::print_json();
  }
  events::Sink& sink = printers::output();
  std::size_t failed = 0;
  // A dry run takes the same path as a real one, lock included; only the flag passed down differs.
  for (const Target* target : targets) {
    if (interrupt::requested()) {
      break;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&started] {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
      return elapsed.count();
    };
    sink.report(events::TargetStarted{target->name, store::label(*target), events::Work::prune});
    // A target without a retention policy counts as a success and is never locked or opened. One
    // whose retention is not understood must not pass as "no retention", so it goes on to
    // locked_prune.
    if (snapshots::retention_understood(*target) && !snapshots::has_retention(*target)) {
      sink.report(events::NoRetention{});
      sink.report(
          events::TargetDone{.work = events::Work::prune, .ok = true, .seconds = seconds()});
      continue;
    }
    auto pruned = locked_prune(config_file.path, *target, dry_run);
    if (pruned) {
      sink.report(events::TargetDone{.work = events::Work::prune,
                                     .dry_run = dry_run == DryRun::yes,
                                     .ok = true,
                                     .seconds = seconds()});
      continue;
    }
    // A tool stopped by the signal fails in its own words; what happened is the interruption.
    const Error error = interrupt::requested() ? interrupt::error() : std::move(pruned).error();
    interrupt::wind_down();
    ++failed;
    sink.report(events::TargetDone{.work = events::Work::prune,
                                   .dry_run = dry_run == DryRun::yes,
                                   .error = error.message(),
                                   .seconds = seconds()});
    // A dry run leaves no trace in the history, not even for a failure.
    if (dry_run == DryRun::no) {
      log(config_file.path, LogEntry::make("prune", target->name, false, error.message()));
    }
  }
  // Checked before the failure count, because an interrupted target was counted as failed too.
  // With one target cut short the user reads that the run was interrupted, not "1 target(s) failed
  // to prune".
  if (interrupt::requested()) {
    return interrupt::error();
  }
  if (failed > 0) {
    return Error::make("{} target(s) failed to prune", failed);
  }
  return {};
}

// A const object at namespace scope is local to its file by default; `extern` lets other files
// refer to this entry.
extern const cli::Entry prune_command = cli::command<cli::Prune>(
    "prune", "Delete old snapshots according to the target's retention policy",
    [](cli::Options& options, cli::Prune& record) {
      options.value(cli::target, record.target);
      options.flag({"--dry-run", {}, "Show what would be deleted without deleting"},
                   record.dry_run);
      options.flag(cli::events_json, record.json);
    },
    [](const cli::Cli& cli, const cli::Prune& options) {
      return prune(config_file(cli), options);
    });

} // namespace skarvel::commands
