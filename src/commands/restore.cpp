/*
 * Copies a snapshot, or chosen paths inside it, from a target into a local directory. restore()
 * settles the target, the paths and the destination, and reports the start and the end of the
 * work. Between those two reports restore_from() does the work under the target's lock: it opens
 * the store, lists the snapshots, picks one and copies it. A dry run takes the same steps but
 * neither creates the destination nor changes its attributes.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/config.hpp"
#include "engine/lock.hpp"
#include "engine/restore.hpp"
#include "engine/store.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/table.hpp"
#include "src/printers/output.hpp"
#include "src/targets.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

// Without a wanted name the first of the list is taken, so `names` must come newest first for the
// default to be the latest snapshot. With a list of {"c", "b", "a"}, no name gives "c", "a" gives
// "a" and "d" is an error.
Result<std::string> choose_snapshot(const Target& target, const std::vector<std::string>& names,
                                    const std::optional<std::string>& wanted) {
  if (names.empty()) {
    return Error::make("target '{}' has no snapshots", target.name);
  }
  if (!wanted) {
    return names.front();
  }
  // Only a listed name is used: it is a finished snapshot, and never a path of its own.
  if (std::ranges::find(names, *wanted) == names.end()) {
    return Error::make("no snapshot '{}' on target '{}'", *wanted, target.name);
  }
  return *wanted;
}

// The restore of `restore` once the command line was found sound, under the target's lock.
Result<void> restore_from(const Target& target, const cli::Restore& options,
                          const std::vector<std::string>& paths,
                          const restore::Destination& destination) {
  const auto dry_run = options.dry_run ? DryRun::yes : DryRun::no;
  events::Sink& sink = printers::output();
  // Held to the end, so that a prune cannot delete the snapshot while it is read.
  SKARVEL_TRY_ASSIGN(const TargetLock lock, lock::acquire(target));
  SKARVEL_TRY_ASSIGN(const auto store, store::open(target, process::default_runner(), sink));
  store::clear_leftovers(*store, dry_run);
  store->set_progress(printers::progress(options.progress));
  SKARVEL_TRY_ASSIGN(const auto names, store->list());
  SKARVEL_TRY_ASSIGN(const std::string name, choose_snapshot(target, names, options.snapshot));

  // Created only once a snapshot has been chosen, so a mistyped snapshot name or an empty target
  // does not leave a new directory behind.
  if (dry_run == DryRun::no) {
    SKARVEL_TRY(restore::create_destination(destination));
  }
  // The result is kept and not tested yet: the step on the attributes below has to run after a
  // failed copy too, since that may have left files in the destination.
  const auto restored = store->restore(name, paths, destination.path, dry_run);
  if (dry_run == DryRun::no) {
    // A problem here is only a warning. It neither turns a good restore into a failure nor hides
    // the error of a bad one, which is returned just below.
    if (auto kept = restore::keep_attributes(destination); !kept) {
      sink.report(events::Warning{kept.error().message()});
    }
  }
  SKARVEL_TRY(restored);
  // Reached only after a successful restore, and names the snapshot really used, which the user
  // may have left to the default.
  sink.report(events::Restored{name, options.to, dry_run == DryRun::yes});
  return {};
}

} // namespace

Result<void> restore(const ConfigFile& config_file, const cli::Restore& options) {
  // The target comes either from the config file or from the ad-hoc flags; from here on both are
  // treated alike.
  SKARVEL_TRY_ASSIGN(const Chosen chosen,
                     choose(config_file, options.target, options.adhoc, adhoc::Sources::none));
  SKARVEL_TRY_ASSIGN(const Target* found, find_target(chosen.config, chosen.target.value_or("")));
  // Refers into `chosen.config`, so `chosen` has to live as long as the target is used.
  const Target& target = *found;

  // Everything that can be refused from the command line alone is, before any tool runs.
  std::vector<std::string> paths;
  // The first path refused ends the command, and the store later sees only what check_path
  // returned, never the raw option.
  for (const auto& path : options.paths) {
    SKARVEL_TRY_ASSIGN(std::string checked, restore::check_path(path));
    paths.push_back(std::move(checked));
  }
  const auto force = options.force ? restore::Force::yes : restore::Force::no;
  SKARVEL_TRY_ASSIGN(const restore::Destination destination,
                     restore::check_destination(options.to, force));

  // Set before the first event is reported, so that the start of the target already comes out as
  // JSON.
  if (options.json) {
    printers::print_json();
  }
  events::Sink& sink = printers::output();
  sink.report(events::TargetStarted{target.name, store::label(target), events::Work::restore});
  const auto started = std::chrono::steady_clock::now();
  // Kept instead of returned at once, so that a failure also gets its TargetDone. Every
  // TargetStarted reported above is thereby closed, whichever step of restore_from failed.
  auto done = restore_from(target, options, paths, destination);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  sink.report(events::TargetDone{.work = events::Work::restore,
                                 .dry_run = options.dry_run,
                                 .ok = done.has_value(),
                                 .error = done ? std::nullopt
                                               : std::optional<std::string>(done.error().message()),
                                 .seconds = elapsed.count()});
  // The error was already reported with the event, but it is returned as well, because it decides
  // the result of the command.
  return done;
}

// Copies a snapshot of one target (the newest unless named), or paths inside it, into a local
// directory, under the target's lock; the target is left as it is.
extern const cli::Entry restore_command = cli::command<cli::Restore>(
    "restore", "Copy a snapshot, or paths inside it, back to this machine",
    [](cli::Options& options, cli::Restore& record) {
      options.value(cli::target, record.target);
      options.value(
          {"-s,--snapshot", "SNAPSHOT", "Snapshot timestamp to restore. Defaults to the latest"},
          record.snapshot);
      options.values({"--path", "PATH",
                      "A file or folder inside the snapshot to restore, relative to it, e.g. "
                      "Documents/report.txt. Repeat for several; default: everything"},
                     record.paths);
      options.value({"--to", "DIR", "Directory on this machine to restore into", true}, record.to);
      options.flag({"--dry-run", {}, "Show what would be restored without writing anything"},
                   record.dry_run);
      options.flag({"--progress", {}, cli::progress_help}, record.progress);
      options.flag({"--force",
                    {},
                    "Restore into a directory that is not empty; files with the same names are "
                    "overwritten"},
                   record.force);
      options.flag(cli::events_json, record.json);
      // Ad-hoc flags may describe the target here but no sources, matching the `Sources::none`
      // that restore() passes to choose().
      adhoc::declare(options, record.adhoc, adhoc::Sources::none, adhoc::TargetRule::required);
    },
    [](const cli::Cli& cli, const cli::Restore& options) {
      return restore(config_file(cli), options);
    });

} // namespace skarvel::commands
