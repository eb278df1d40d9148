#include "src/prune_target.hpp"

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/prune.hpp"
#include "src/interrupt.hpp"
#include "src/report.hpp"

namespace skarvel {
namespace {

// Plans the retention of the store's target over `names` (newest first), prints it and, unless
// a dry run, deletes what it drops and records it. `made` ("" for none), the snapshot `latest`
// names and those dated in the future are kept whatever the policy says.
Result<void> apply_plan(const std::string& config_path, store::Store& store,
                        const std::vector<std::string>& names, DryRun dry_run,
                        console::Console& console, std::string_view made);

} // namespace

namespace {

// Snapshot names after this one are dated more than a day ahead of the clock.
std::string future_horizon() {
  constexpr std::time_t day = std::time_t{24} * 60 * 60;
  return snapshot::timestamp_at(std::time(nullptr) + day);
}

} // namespace

bool has_retention(const Target& target) {
  if (!target.retention) {
    return false;
  }
  const Retention& r = *target.retention;
  return r.keep_last > 0 || r.keep_daily > 0 || r.keep_weekly > 0 || r.keep_monthly > 0;
}

Result<void> prune_target(const std::string& config_path, store::Store& store, DryRun dry_run,
                          console::Console& console) {
  return prune_target(config_path, store, dry_run, console, "");
}

Result<void> prune_target(const std::string& config_path, store::Store& store, DryRun dry_run,
                          console::Console& console, std::string_view made) {
  const Target& target = store.target();
  if (!has_retention(target)) {
    return {};
  }
  if (dry_run == DryRun::no) {
    if (const std::size_t removed = store.clean_interrupted(); removed > 0) {
      console.out(fmt::format("  prune: removed {} interrupted snapshot(s)", removed));
    }
  }
  SKARVEL_TRY(interrupt::checkpoint());
  // A store that listed the destination while it cleared is not asked again.
  if (auto listed = store.listed_by_backup()) {
    return apply_plan(config_path, store, *listed, dry_run, console, made);
  }
  SKARVEL_TRY_ASSIGN(const auto names, store.list());
  return apply_plan(config_path, store, names, dry_run, console, made);
}

Result<void> prune_after_backup(const std::string& config_path, store::Store& store, DryRun dry_run,
                                console::Console& console) {
  return prune_after_backup(config_path, store, dry_run, console, "");
}

Result<void> prune_after_backup(const std::string& config_path, store::Store& store, DryRun dry_run,
                                console::Console& console, std::string_view made) {
  if (!has_retention(store.target())) {
    return {};
  }
  SKARVEL_TRY(interrupt::checkpoint());
  if (auto listed = store.listed_by_backup()) {
    return apply_plan(config_path, store, *listed, dry_run, console, made);
  }
  SKARVEL_TRY_ASSIGN(const auto names, store.list());
  return apply_plan(config_path, store, names, dry_run, console, made);
}

namespace {

Result<void> apply_plan(const std::string& config_path, store::Store& store,
                        const std::vector<std::string>& names, DryRun dry_run,
                        console::Console& console, std::string_view made) {
  const Target& target = store.target();
  SKARVEL_TRY(interrupt::checkpoint());

  // A snapshot named later than now (a clock that was wrong once, or the hour repeated when
  // the clock falls back) is the newest by name, and would push out of the count the one just
  // made and the one `latest` names; they are all kept.
  std::vector<std::string> always = prune::dated_after(names, future_horizon());
  for (const auto& name : always) {
    console.warning(fmt::format("snapshot {} is dated in the future — check this machine's clock; "
                                "it is kept, and so is every snapshot made now",
                                name));
  }
  if (!made.empty()) {
    always.emplace_back(made);
  }
  Plan plan = prune::plan(names, *target.retention, always);
  // `latest` costs a login on some backends: asked only when something would go.
  if (!plan.delete_.empty()) {
    SKARVEL_TRY_ASSIGN(const auto latest, store.latest());
    if (latest) {
      always.push_back(*latest);
      plan = prune::plan(names, *target.retention, always);
    }
  }
  if (plan.delete_.empty()) {
    console.out(fmt::format("  prune: nothing to delete ({} kept)", plan.keep.size()));
    return {};
  }
  console.out(fmt::format("  prune: deleting {} of {} snapshot(s), keeping {}", plan.delete_.size(),
                          names.size(), plan.keep.size()));
  for (const auto& name : plan.delete_) {
    console.out(fmt::format("    - {}", name));
  }
  if (dry_run == DryRun::yes) {
    console.out("  (dry-run: nothing deleted)");
    return {};
  }

  SKARVEL_TRY(interrupt::checkpoint());
  SKARVEL_TRY(store.remove(plan.delete_));
  console.out("  prune: done");
  log(config_path,
      LogEntry::make("prune", target.name, true,
                     fmt::format("deleted {}, kept {}", plan.delete_.size(), plan.keep.size())));
  return {};
}

} // namespace

} // namespace skarvel
