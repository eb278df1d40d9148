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
                        const std::vector<std::string>& names, DryRun dry_run, events::Sink& sink,
                        std::string_view made);

} // namespace

namespace {

// Snapshot names after this one are dated more than a day ahead of the clock.
std::string future_horizon() {
  constexpr std::time_t day = std::time_t{24} * 60 * 60;
  return snapshot::timestamp_at(std::time(nullptr) + day);
}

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
                          events::Sink& sink) {
  return prune_target(config_path, store, dry_run, sink, "");
}

Result<void> prune_target(const std::string& config_path, store::Store& store, DryRun dry_run,
                          events::Sink& sink, std::string_view made) {
  const Target& target = store.target();
  if (!has_retention(target)) {
    return {};
  }
  if (dry_run == DryRun::no) {
    if (const std::size_t removed = store.clean_interrupted(); removed > 0) {
      sink.report(events::InterruptedRemoved{removed, events::Phase::prune});
    }
  }
  SKARVEL_TRY(interrupt::checkpoint());
  // A store that listed the destination while it cleared is not asked again.
  if (auto listed = store.listed_by_backup()) {
    return apply_plan(config_path, store, *listed, dry_run, sink, made);
  }
  SKARVEL_TRY_ASSIGN(const auto names, store.list());
  return apply_plan(config_path, store, names, dry_run, sink, made);
}

Result<void> prune_after_backup(const std::string& config_path, store::Store& store, DryRun dry_run,
                                events::Sink& sink) {
  return prune_after_backup(config_path, store, dry_run, sink, "");
}

Result<void> prune_after_backup(const std::string& config_path, store::Store& store, DryRun dry_run,
                                events::Sink& sink, std::string_view made) {
  if (!has_retention(store.target())) {
    return {};
  }
  SKARVEL_TRY(interrupt::checkpoint());
  if (auto listed = store.listed_by_backup()) {
    return apply_plan(config_path, store, *listed, dry_run, sink, made);
  }
  SKARVEL_TRY_ASSIGN(const auto names, store.list());
  return apply_plan(config_path, store, names, dry_run, sink, made);
}

namespace {

Result<void> apply_plan(const std::string& config_path, store::Store& store,
                        const std::vector<std::string>& names, DryRun dry_run, events::Sink& sink,
                        std::string_view made) {
  const Target& target = store.target();
  SKARVEL_TRY(interrupt::checkpoint());

  // A snapshot named later than now (a clock that was wrong once, or the hour repeated when
  // the clock falls back) is the newest by name, and would push out of the count the one just
  // made and the one `latest` names; they are all kept.
  std::vector<std::string> always = prune::dated_after(names, future_horizon());
  for (const auto& name : always) {
    sink.report(events::Warning{fmt::format("snapshot {} is dated in the future — check this "
                                            "machine's clock; it is kept, and so is every "
                                            "snapshot made now",
                                            name)});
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
  sink.report(events::PrunePlanned{plan.keep, plan.delete_, names.size(), dry_run == DryRun::yes});
  if (plan.delete_.empty() || dry_run == DryRun::yes) {
    return {};
  }

  SKARVEL_TRY(interrupt::checkpoint());
  SKARVEL_TRY(store.remove(plan.delete_));
  sink.report(events::Pruned{plan.keep, plan.delete_});
  log(config_path,
      LogEntry::make("prune", target.name, true,
                     fmt::format("deleted {}, kept {}", plan.delete_.size(), plan.keep.size())));
  return {};
}

} // namespace

} // namespace skarvel
