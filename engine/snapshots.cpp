#include "engine/snapshots.hpp"

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "engine/history.hpp"
#include "engine/owner.hpp"
#include "engine/process.hpp"
#include "engine/prune.hpp"

namespace skarvel::snapshots {
namespace {

// The point between two steps where a stop request ends the work.
Result<void> not_stopped() {
  if (process::stop_requested()) {
    return Error("interrupted");
  }
  return {};
}

// Snapshot names after this one are dated more than a day ahead of the clock.
std::string future_horizon() {
  constexpr std::time_t day = std::time_t{24} * 60 * 60;
  return snapshot::timestamp_at(std::time(nullptr) + day);
}

// Plans the retention of the store's target over `names` (newest first), reports it and,
// unless a dry run, deletes what it drops and records it. `made` ("" for none), the snapshot
// `latest` names and those dated in the future are kept whatever the policy says.
Result<void> apply_plan(const std::filesystem::path& config_path, store::Store& store,
                        const std::vector<std::string>& names, DryRun dry_run, events::Sink& sink,
                        std::string_view made) {
  const Target& target = store.target();
  SKARVEL_TRY(not_stopped());

  // A snapshot named later than now (a clock that was wrong once, or the hour repeated when
  // the clock falls back) is the newest by name, and would push out of the count the one just
  // made and the one `latest` names; they are all kept.
  std::vector<std::string> always = prune::dated_after(names, future_horizon());
  for (const auto& name : always) {
    sink.report(events::Warning{
        fmt::format("snapshot {} is dated in the future — check this machine's clock; it is "
                    "kept, and so is every snapshot made now",
                    name)});
  }
  if (!made.empty()) {
    always.emplace_back(made);
  }
  Plan plan = prune::plan(names, *target.retention, always);
  // `latest` costs a login on some backends: asked only when something would go.
  if (!plan.delete_.empty() && store.capabilities().has_latest) {
    SKARVEL_TRY_ASSIGN(const auto latest, store.read_latest());
    if (latest) {
      always.push_back(*latest);
      plan = prune::plan(names, *target.retention, always);
    }
  }
  sink.report(events::PrunePlanned{.kept = plan.keep,
                                   .deleted = plan.delete_,
                                   .total = names.size(),
                                   .dry_run = dry_run == DryRun::yes});
  if (plan.delete_.empty() || dry_run == DryRun::yes) {
    return {};
  }

  SKARVEL_TRY(not_stopped());
  SKARVEL_TRY(remove(store, plan.delete_, sink));
  sink.report(events::Pruned{.kept = plan.keep, .deleted = plan.delete_});
  const auto entry =
      LogEntry::make("prune", target.name, true,
                     fmt::format("deleted {}, kept {}", plan.delete_.size(), plan.keep.size()));
  if (auto appended = history::append(config_path, entry); !appended) {
    sink.report(
        events::Warning{fmt::format("could not write history: {}", appended.error().message())});
  }
  return {};
}

// `apply_plan` over `listed`, or over a new listing when there is none.
Result<void> plan_over(const std::filesystem::path& config_path, store::Store& store,
                       std::optional<std::vector<std::string>> listed, DryRun dry_run,
                       events::Sink& sink, std::string_view made) {
  SKARVEL_TRY(not_stopped());
  if (!listed) {
    SKARVEL_TRY_ASSIGN(listed, store.list());
  }
  return apply_plan(config_path, store, *listed, dry_run, sink, made);
}

} // namespace

Result<Made> backup(store::Store& store, std::string_view name, DryRun dry_run,
                    events::Sink& sink) {
  SKARVEL_TRY(store.ready());
  if (const auto missing = store.missing_sources(); !missing.empty()) {
    return Error::make("Source not found on this machine: {}.", fmt::join(missing, ", "));
  }
  SKARVEL_TRY(store.survey(name));
  std::optional<std::string> resumed;
  if (dry_run == DryRun::no) {
    SKARVEL_TRY_ASSIGN(const owner::Owner me, owner::this_machine());
    SKARVEL_TRY_ASSIGN(const store::Store::Owned owned, store.check_owner(me));
    SKARVEL_TRY_ASSIGN(auto cleared, store.clear_for(name));
    if (cleared.removed > 0) {
      sink.report(
          events::InterruptedRemoved{.count = cleared.removed, .phase = events::Phase::backup});
    }
    SKARVEL_TRY(store.begin(name, cleared.resumed));
    // Once the destination took the work: a root it refuses gets no owner either.
    if (owned == store::Store::Owned::unowned) {
      SKARVEL_TRY(store.write_owner(me));
    }
    if (cleared.resumed) {
      sink.report(events::Resumed{*cleared.resumed});
      resumed = std::move(cleared.resumed);
    }
  }
  SKARVEL_TRY(store.transfer(name, resumed, dry_run));
  if (dry_run == DryRun::yes) {
    sink.report(events::NoSnapshot{});
    return Made{.name = std::string(name), .listed = std::nullopt};
  }
  SKARVEL_TRY_ASSIGN(auto listed, store.publish(name));
  sink.report(events::SnapshotMade{.name = std::string(name),
                                   .latest = store.capabilities().has_latest,
                                   .unreadable = store.unreadable()});
  return Made{
      .name = std::string(name), .listed = std::move(listed), .unreadable = store.unreadable()};
}

Result<void> remove(store::Store& store, const std::vector<std::string>& names,
                    events::Sink& sink) {
  SKARVEL_TRY_ASSIGN(const auto batches, store.deletion_batches(names));
  for (const auto& batch : batches) {
    SKARVEL_TRY(not_stopped());
    SKARVEL_TRY(store.hide(batch));
    SKARVEL_TRY(store.sync_hidden());
    // A batch that is hidden is purged whole: a stop ends the deletion between batches.
    SKARVEL_TRY(store.purge(batch));
    for (const auto& name : batch) {
      sink.report(events::SnapshotDeleted{name});
    }
  }
  return {};
}

Result<void> retention_understood(const Target& target) {
  if (!target.retention || target.retention->unknown.empty()) {
    return {};
  }
  const UnknownRetentionKey& key = target.retention->unknown.front();
  std::string message = fmt::format("target '{}': unknown key {} in [target.retention] — nothing "
                                    "is pruned until it is fixed",
                                    target.name, key.shown);
  if (key.suggestion) {
    message += fmt::format(" (did you mean '{}'?)", *key.suggestion);
  }
  return Error(std::move(message));
}

bool has_retention(const Target& target) {
  if (!target.retention) {
    return false;
  }
  const Retention& r = *target.retention;
  return r.keep_last > 0 || r.keep_daily > 0 || r.keep_weekly > 0 || r.keep_monthly > 0;
}

Result<void> prune(const std::filesystem::path& config_path, store::Store& store, DryRun dry_run,
                   events::Sink& sink) {
  SKARVEL_TRY(retention_understood(store.target()));
  if (!has_retention(store.target())) {
    return {};
  }
  std::optional<std::vector<std::string>> listed;
  if (dry_run == DryRun::no) {
    SKARVEL_TRY(store.ready());
    SKARVEL_TRY_ASSIGN(const owner::Owner me, owner::this_machine());
    SKARVEL_TRY(store.check_owner(me));
    auto cleared = store.clear_interrupted();
    if (cleared.removed > 0) {
      sink.report(
          events::InterruptedRemoved{.count = cleared.removed, .phase = events::Phase::prune});
    }
    // A store that listed the destination while it cleared is not asked again.
    listed = std::move(cleared.listed);
  }
  return plan_over(config_path, store, std::move(listed), dry_run, sink, "");
}

Result<void> prune(const std::filesystem::path& config_path, store::Store& store, DryRun dry_run,
                   events::Sink& sink, const Made& made) {
  SKARVEL_TRY(retention_understood(store.target()));
  if (!has_retention(store.target())) {
    return {};
  }
  return plan_over(config_path, store, made.listed, dry_run, sink, made.name);
}

Result<AdoptState> adopt_state(store::Store& store) {
  SKARVEL_TRY(store.ready());
  SKARVEL_TRY_ASSIGN(const owner::Owner me, owner::this_machine());
  SKARVEL_TRY_ASSIGN(auto found, store.read_owner());
  SKARVEL_TRY_ASSIGN(auto names, store.list());
  const bool mine = found && found->machine == me.machine;
  return AdoptState{
      .me = me, .found = std::move(found), .snapshots = std::move(names), .mine = mine};
}

} // namespace skarvel::snapshots
