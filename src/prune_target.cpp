/*
 * Deletes the snapshots a target's retention policy no longer keeps. Two entry points differ in
 * cleanup and in where the snapshot names come from, then share `apply_plan`, which plans, prints,
 * deletes and records. Interruption is checked between the steps, so a signal seen before the
 * deletion leaves the listed snapshots in place.
 */
#include "src/prune_target.hpp"

#include <fmt/format.h>

#include "engine/prune.hpp"
#include "src/interrupt.hpp"
#include "src/report.hpp"

namespace skarvel {
namespace {

// Plans the retention of the store's target over `names` (newest first), prints it and, unless
// a dry run, deletes what it drops and records it.
Result<void> apply_plan(const std::string& config_path, store::Store& store,
                        const std::vector<std::string>& names, DryRun dry_run,
                        console::Console& console);

} // namespace

// A record whose counts are all 0 is treated as no policy; otherwise it would reach the planner
// without keeping anything. `keep_daily` = 7 with the rest 0 is enough for true.
bool has_retention(const Target& target) {
  if (!target.retention) {
    return false;
  }
  const Retention& r = *target.retention;
  return r.keep_last > 0 || r.keep_daily > 0 || r.keep_weekly > 0 || r.keep_monthly > 0;
}

Result<void> prune_target(const std::string& config_path, store::Store& store, DryRun dry_run,
                          console::Console& console) {
  const Target& target = store.target();
  if (!has_retention(target)) {
    return {};
  }
  // Cleanup deletes data, so a dry run skips it.
  if (dry_run == DryRun::no) {
    if (const std::size_t removed = store.clean_interrupted(); removed > 0) {
      console.out(fmt::format("  prune: removed {} interrupted snapshot(s)", removed));
    }
  }
  SKARVEL_TRY(interrupt::checkpoint());
  SKARVEL_TRY_ASSIGN(const auto names, store.list());
  return apply_plan(config_path, store, names, dry_run, console);
}

Result<void> prune_after_backup(const std::string& config_path, store::Store& store, DryRun dry_run,
                                console::Console& console) {
  if (!has_retention(store.target())) {
    return {};
  }
  SKARVEL_TRY(interrupt::checkpoint());
  // An empty optional means the store has no listing to offer; a listing that is present is used
  // even if it holds no names.
  if (auto listed = store.listed_by_backup()) {
    return apply_plan(config_path, store, *listed, dry_run, console);
  }
  SKARVEL_TRY_ASSIGN(const auto names, store.list());
  return apply_plan(config_path, store, names, dry_run, console);
}

namespace {

Result<void> apply_plan(const std::string& config_path, store::Store& store,
                        const std::vector<std::string>& names, DryRun dry_run,
                        console::Console& console) {
  const Target& target = store.target();
  SKARVEL_TRY(interrupt::checkpoint());

  // Dereferencing the retention relies on both callers having returned early when `has_retention`
  // is false.
  const Plan plan = prune::plan(names, *target.retention);
  if (plan.delete_.empty()) {
    console.out(fmt::format("  prune: nothing to delete ({} kept)", plan.keep.size()));
    return {};
  }
  // With four names and one to drop this reads "deleting 1 of 4 snapshot(s), keeping 3".
  console.out(fmt::format("  prune: deleting {} of {} snapshot(s), keeping {}", plan.delete_.size(),
                          names.size(), plan.keep.size()));
  for (const auto& name : plan.delete_) {
    console.out(fmt::format("    - {}", name));
  }
  if (dry_run == DryRun::yes) {
    console.out("  (dry-run: nothing deleted)");
    return {};
  }

  // The last point where an interruption prevents the deletion; the plan has already been printed
  // by then.
  SKARVEL_TRY(interrupt::checkpoint());
  // A failure returns here, so neither "done" nor the success entry in the history is written.
  SKARVEL_TRY(store.remove(plan.delete_));
  console.out("  prune: done");
  log(config_path,
      LogEntry::make("prune", target.name, true,
                     fmt::format("deleted {}, kept {}", plan.delete_.size(), plan.keep.size())));
  return {};
}

} // namespace

} // namespace skarvel
