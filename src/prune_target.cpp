#include "src/prune_target.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "engine/prune.hpp"
#include "engine/rclone.hpp"
#include "engine/ssh.hpp"
#include "engine/text.hpp"
#include "src/interrupt.hpp"
#include "src/report.hpp"
#include "src/snapshots.hpp"

namespace skarvel {
namespace {

// Our lines share the terminal with the tools' output (rclone purge writes there directly).
template <typename... Args> void say(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, format, std::forward<Args>(args)...);
  std::fflush(stdout);
}

void warn(std::string_view text) {
  std::fflush(stdout);
  fmt::print(stderr, "  warning: {}\n", text);
  std::fflush(stderr);
}

void clean_interrupted_work(const Target& target, const process::Runner& runner) {
  if (target.backend != Backend::ssh) {
    const auto removed = rclone::cleanup_stale(target, "", runner);
    if (!removed.empty()) {
      say("  prune: removed {} interrupted snapshot(s)\n", removed.size());
    }
    return;
  }
  auto command = ssh::probe(target, snapshot::cleanup_incomplete_cmd(target));
  const auto exit = command ? runner(*command) : Result<process::Exit>(command.error());
  if (!exit || exit->code != 0) {
    warn("could not clean interrupted snapshot work dirs");
  }
}

Result<void> delete_snapshots(const Target& target, const std::vector<std::string>& names,
                              const process::Runner& runner) {
  if (target.backend != Backend::ssh) {
    for (const auto& name : names) {
      SKARVEL_TRY(interrupt::checkpoint());
      SKARVEL_TRY(rclone::purge(target, name, runner));
    }
    return {};
  }
  SKARVEL_TRY_ASSIGN(const auto command, ssh::probe(target, snapshot::prune_cmd(target, names)));
  const auto exit = runner(command);
  if (!exit) {
    return process::start_reason(exit.error()).context("could not start ssh for deletion");
  }
  if (exit->code != 0) {
    return Error::make("deletion failed (exit {}): {}", exit->code,
                       text::trim(text::lossy_utf8(exit->err)));
  }
  return {};
}

} // namespace

bool has_retention(const Target& target) {
  if (!target.retention) {
    return false;
  }
  const Retention& r = *target.retention;
  return r.keep_last > 0 || r.keep_daily > 0 || r.keep_weekly > 0 || r.keep_monthly > 0;
}

Result<void> prune_target(const std::string& config_path, const Target& target, DryRun dry_run,
                          const process::Runner& runner) {
  if (!has_retention(target)) {
    return {};
  }
  if (dry_run == DryRun::no) {
    clean_interrupted_work(target, runner);
  }
  SKARVEL_TRY(interrupt::checkpoint());
  SKARVEL_TRY_ASSIGN(const auto names, list_snapshots(target, runner));
  SKARVEL_TRY(interrupt::checkpoint());

  const Plan plan = prune::plan(names, *target.retention);
  if (plan.delete_.empty()) {
    say("  prune: nothing to delete ({} kept)\n", plan.keep.size());
    return {};
  }
  say("  prune: deleting {} of {} snapshot(s), keeping {}\n", plan.delete_.size(), names.size(),
      plan.keep.size());
  for (const auto& name : plan.delete_) {
    say("    - {}\n", name);
  }
  if (dry_run == DryRun::yes) {
    say("  (dry-run: nothing deleted)\n");
    return {};
  }

  SKARVEL_TRY(delete_snapshots(target, plan.delete_, runner));
  say("  prune: done\n");
  log(config_path,
      LogEntry::make("prune", target.name, true,
                     fmt::format("deleted {}, kept {}", plan.delete_.size(), plan.keep.size())));
  return {};
}

} // namespace skarvel
