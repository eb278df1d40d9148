#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/backends.hpp"
#include "engine/config.hpp"
#include "engine/healthcheck.hpp"
#include "engine/history.hpp"
#include "engine/hooks.hpp"
#include "engine/lock.hpp"
#include "engine/notify.hpp"
#include "engine/owner.hpp"
#include "engine/snapshot.hpp"
#include "engine/snapshots.hpp"
#include "engine/store.hpp"
#include "engine/text.hpp"
#include "engine/transfer.hpp"
#include "engine/vpn.hpp"
#include "src/adhoc.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/table.hpp"
#include "src/interrupt.hpp"
#include "src/printers/output.hpp"
#include "src/report.hpp"
#include "src/targets.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

constexpr std::string_view empty_dest = "empty 'dest' — refusing to run";

events::Sink& sink() { return printers::output(); }

void header(const Target& target) {
  sink().report(events::TargetStarted{target.name, store::label(target)});
}

// Opens the target's store and backs it up into the new snapshot `name`; the name. With `prune`
// the retention policy runs after a good backup, through the same store.
struct Backup {
  Result<std::string> snapshot;
  Result<void> pruned;
  std::optional<transfer::Figures> sent;
  std::vector<std::string> tool_output; // the store's `tool_output`
  std::vector<std::string> unreadable;  // what the snapshot lacks, as `Made::unreadable`
  // Not failed but skipped, for the reason `snapshot` holds: an optional target's destination
  // is not there, or a `before` hook asked for it.
  bool skip = false;
};

Backup backup(const std::string& config_path, const Target& target, std::string_view name,
              DryRun dry_run, bool prune,
              transfer::Progress progress = transfer::Progress::hidden) {
  auto opened = store::open(target, process::default_runner(), sink());
  if (!opened) {
    return {std::move(opened).error(), {}};
  }
  store::Store& store = **opened;
  store::clear_leftovers(store, dry_run);
  store.set_progress(progress);
  auto made = snapshots::backup(store, name, dry_run, sink());
  if (!made) {
    return {.snapshot = std::move(made).error(),
            .tool_output = store.tool_output(),
            .skip = target.optional && store.destination_absent()};
  }
  Result<void> pruned;
  if (prune && target.retention) {
    pruned = interrupt::checkpoint();
    if (pruned) {
      pruned = snapshots::prune(config_path, store, dry_run, sink(), *made);
    }
  }
  return {.snapshot = made->name,
          .pruned = std::move(pruned),
          .sent = store.transferred(),
          .unreadable = std::move(made->unreadable)};
}

using Clock = std::chrono::steady_clock;

// The close of a target: how long it took and, for one that succeeded, what was sent ("  done
// in 1m 12s — 1,204 files, 312 MB sent"); for one that failed, where and why.
void close_target(Clock::time_point started, const Backup* done, DryRun dry_run,
                  std::optional<std::string> error = std::nullopt,
                  events::Step step = events::Step::work) {
  const std::chrono::duration<double> elapsed = Clock::now() - started;
  const bool ok = !error;
  events::TargetDone closed{.work = events::Work::backup,
                            .step = step,
                            .dry_run = dry_run == DryRun::yes,
                            .ok = ok,
                            .error = std::move(error),
                            .seconds = elapsed.count()};
  if (done != nullptr && done->sent) {
    closed.files = done->sent->files;
    closed.bytes_sent = done->sent->bytes;
    closed.copied = done->sent->copied;
    closed.bytes_copied = done->sent->copied_bytes;
  }
  sink().report(closed);
}

// A tool stopped by our signal fails in its own words ("rsync failed (exit 20)"); what the
// user should read, and the history keep, is that the run was interrupted.
Error interrupted_or(Error error) {
  return interrupt::requested() ? interrupt::error() : std::move(error);
}

class BackupRun {
public:
  BackupRun(std::string config_path, const Config& config, DryRun dry_run,
            transfer::Progress progress = transfer::Progress::hidden)
      : m_config_path(std::move(config_path)), m_notify(config.notify.value_or(true)),
        m_dry_run(dry_run), m_progress(progress), m_withheld(hooks::secret_variables(config)) {}

  std::size_t failed() const { return m_failed; }
  std::size_t partial() const { return m_partial; }

  void target(const Target& target) {
    m_started = Clock::now();
    header(target);
    if (text::trim(target.dest).empty()) {
      ++m_failed;
      close_target(m_started, nullptr, m_dry_run, std::string(empty_dest), events::Step::target);
      record_outcome(target, false, std::string(empty_dest));
      return;
    }
    auto held = lock::acquire(target);
    if (!held) {
      ++m_failed;
      close_target(m_started, nullptr, m_dry_run, held.error().message());
      if (recording()) {
        log(m_config_path, LogEntry::make("backup", target.name, false, held.error().message()));
      }
      return;
    }
    locked(target);
    // `held` goes out of scope here: the lock is released after all reporting.
  }

private:
  bool recording() const { return m_dry_run == DryRun::no; }

  // The target's work under its lock: the `before` hooks, the backup (with its ping, VPN and
  // prune), the `after` hooks, then what is reported and recorded.
  void locked(const Target& target) {
    const hooks::Context hooked =
        hooks::context(target, snapshot::timestamp(), m_dry_run, m_withheld);
    Backup done = before_hooks(target, hooked);
    if (done.snapshot) {
      done = hooked_backup(target, hooked.snapshot);
    }
    Result<std::string>& snapshot = done.snapshot;
    Result<void>& pruned = done.pruned;
    if (interrupt::requested()) {
      // From here on only winding down: these tools must run to their end.
      interrupt::wind_down();
    }
    hooks::after(target.after, hooked, ending(done), process::default_runner(), sink());

    if (!snapshot && done.skip && !interrupt::requested()) {
      skipped(target, snapshot.error().message());
      return;
    }
    if (!snapshot) {
      const Error error = interrupted_or(std::move(snapshot).error());
      ++m_failed;
      close_target(m_started, nullptr, m_dry_run, error.message());
      record_outcome(target, false, error.message(), Outcome::whole, done.tool_output);
      return;
    }
    if (done.unreadable.empty()) {
      record_outcome(target, true, fmt::format("snapshot {}", *snapshot));
    } else {
      ++m_partial;
      record_outcome(target, true,
                     fmt::format("partial: {} file(s) could not be read: {}",
                                 done.unreadable.size(), done.unreadable.front()),
                     Outcome::partial);
    }
    if (!pruned) {
      const Error error = interrupted_or(std::move(pruned).error());
      ++m_failed;
      close_target(m_started, &done, m_dry_run, error.message(), events::Step::prune);
      if (recording()) {
        log(m_config_path, LogEntry::make("prune", target.name, false, error.message()));
      }
      return;
    }
    close_target(m_started, &done, m_dry_run);
  }

  // The `before` hooks: nothing (a success holding no name) when they all succeeded, else the
  // failure, or the skip one of them asked for.
  Backup before_hooks(const Target& target, const hooks::Context& hooked) {
    auto stopped = hooks::before(target.before, hooked, process::default_runner(), sink());
    if (!stopped) {
      return {std::string()};
    }
    return {.snapshot = std::move(stopped->reason),
            .tool_output = std::move(stopped->output),
            .skip = stopped->skip};
  }

  // The backup itself, between the start ping and the VPN it brings up and down.
  Backup hooked_backup(const Target& target, std::string_view name) {
    if (recording() && target.healthcheck_start) {
      note_ping(target, healthcheck::start(target.healthcheck));
    }
    std::optional<std::string> owned_vpn;
    auto ready = vpn_up(target, owned_vpn);
    Backup done = ready ? backup(m_config_path, target, name, m_dry_run, true, m_progress)
                        : Backup{std::move(ready).error(), {}};
    if (interrupt::requested()) {
      interrupt::wind_down();
    }
    if (owned_vpn) {
      vpn::down(*owned_vpn);
    }
    return done;
  }

  // How the target's work ended, as its `after` hooks are told.
  static hooks::Ending ending(const Backup& done) {
    if (!done.snapshot) {
      if (done.skip && !interrupt::requested()) {
        return {hooks::Outcome::skipped, done.snapshot.error().message()};
      }
      return {hooks::Outcome::failed, interrupted_or(done.snapshot.error()).message()};
    }
    if (!done.pruned) {
      return {hooks::Outcome::failed,
              fmt::format("prune failed: {}", interrupted_or(done.pruned.error()).message())};
    }
    if (!done.unreadable.empty()) {
      return {hooks::Outcome::partial,
              fmt::format("{} file(s) could not be read: {}", done.unreadable.size(),
                          done.unreadable.front())};
    }
    return {};
  }

  // A target that is skipped (an optional target whose destination is not there, or one whose
  // `before` hook asked for it): no failure, no ping, no notification; the history says
  // "skipped: {reason}" as a success of its own kind.
  void skipped(const Target& target, const std::string& reason) {
    const std::chrono::duration<double> elapsed = Clock::now() - m_started;
    sink().report(events::TargetDone{.work = events::Work::backup,
                                     .dry_run = m_dry_run == DryRun::yes,
                                     .ok = true,
                                     .seconds = elapsed.count(),
                                     .skipped = reason});
    if (recording()) {
      log(m_config_path, LogEntry::make("backup", target.name, true, "skipped: " + reason));
    }
  }

  // Brings the target's VPN up when it has one that is not connected yet; `owned` then names
  // the connection this run must bring down again.
  Result<void> vpn_up(const Target& target, std::optional<std::string>& owned) {
    SKARVEL_TRY(interrupt::checkpoint());
    if (text::trim(target.vpn).empty()) {
      return {};
    }
    if (vpn::is_active(target.vpn)) {
      sink().report(events::Vpn{target.vpn, true});
      return interrupt::checkpoint();
    }
    sink().report(events::Vpn{target.vpn, false});
    auto up = vpn::up(target.vpn);
    if (!up) {
      // An `up` cut short by the signal may have got through: put the connection back the way
      // it was before us.
      if (interrupt::requested()) {
        owned = target.vpn;
      }
      return std::move(up).error();
    }
    owned = target.vpn;
    return interrupt::checkpoint();
  }

  enum class Outcome { whole, partial };

  // A partial snapshot is a success to the history and the health check (it is kept and
  // listed); its notification says it is partial. The failure ping carries `detail` and the
  // tool's last lines (`tool_output`).
  void record_outcome(const Target& target, bool ok, const std::string& detail,
                      Outcome outcome = Outcome::whole,
                      const std::vector<std::string>& tool_output = {}) {
    if (!recording()) {
      return;
    }
    log(m_config_path, LogEntry::make("backup", target.name, ok, detail));
    note_ping(target, healthcheck::ping(target.healthcheck, ok, process::default_runner(),
                                        ok ? "" : healthcheck::failure_body(detail, tool_output)));
    if (!m_notify) {
      return;
    }
    if (outcome == Outcome::partial) {
      notify::backup_partial(target.name, detail);
    } else {
      notify::backup_done(target.name, ok, detail);
    }
  }

  // A ping the monitoring service did not take is a warning, and a failed "healthcheck" entry
  // of the history, so that a broken check does not go unnoticed.
  void note_ping(const Target& target, const std::optional<std::string>& problem) {
    if (problem) {
      sink().report(events::Warning{*problem});
      log(m_config_path, LogEntry::make("healthcheck", target.name, false, *problem));
    }
  }

  std::string m_config_path;
  bool m_notify = true;
  DryRun m_dry_run = DryRun::no;
  std::size_t m_failed = 0;
  std::size_t m_partial = 0;
  transfer::Progress m_progress = transfer::Progress::hidden;
  std::vector<std::string> m_withheld; // what hooks do not get, `hooks::secret_variables`
  Clock::time_point m_started;
};

// The backup of the ad-hoc target; its failure is the command's error.
Result<void> adhoc_backup(const Target& target, Clock::time_point started, DryRun dry_run,
                          bool progress) {
  SKARVEL_TRY_ASSIGN(const TargetLock held, lock::acquire(target));
  auto done =
      backup("", target, snapshot::timestamp(), dry_run, false, printers::progress(progress));
  if (interrupt::requested()) {
    return interrupt::error();
  }
  if (!done.snapshot) {
    return std::move(done.snapshot).error();
  }
  close_target(started, &done, dry_run);
  return {};
}

Result<void> run_adhoc(const cli::Run& options, DryRun dry_run) {
  SKARVEL_TRY_ASSIGN(const Config config, adhoc::build_config(options.adhoc));
  const Target& target = config.targets.front();
  const auto started = Clock::now();
  header(target);
  auto done = adhoc_backup(target, started, dry_run, options.progress);
  // The text says the failure once, as the command's error; JSON closes the target with it too.
  if (!done && printers::printing_json()) {
    close_target(started, nullptr, dry_run, done.error().message());
  }
  return done;
}

} // namespace

Result<void> run(const ConfigFile& config_file, const cli::Run& options) {
  const interrupt::Guard guard;
  const DryRun dry_run = options.dry_run ? DryRun::yes : DryRun::no;
  if (options.json) {
    printers::print_json();
  }
  SKARVEL_TRY_ASSIGN(const bool adhoc_path, adhoc::use_adhoc(options));
  if (adhoc_path) {
    return run_adhoc(options, dry_run);
  }

  SKARVEL_TRY_ASSIGN(const Config config, load_config(config_file));
  SKARVEL_TRY_ASSIGN(const auto targets, select_targets(config, options.target));
  owner::set_folder(history::file_path(config_file.path).parent_path());
  BackupRun run(config_file.path, config, dry_run, printers::progress(options.progress));
  for (const Target* target : targets) {
    if (interrupt::requested()) {
      break;
    }
    run.target(*target);
  }
  if (interrupt::requested()) {
    return interrupt::error();
  }
  if (run.failed() > 0) {
    return Error::make("{} target(s) failed", run.failed());
  }
  if (run.partial() > 0) {
    mark_partial();
  }
  return {};
}

extern const cli::Entry run_command = cli::command<cli::Run>(
    "run", "Run backup for all targets, a selected one, or an ad-hoc target from flags",
    [](cli::Options& options, cli::Run& record) {
      options.value(cli::target, record.target);
      options.flag({"--dry-run", {}, "Show what would be done without transferring anything"},
                   record.dry_run);
      options.flag({"--progress", {}, cli::progress_help}, record.progress);
      options.flag(cli::events_json, record.json);
      adhoc::declare(options, record.adhoc, adhoc::Sources::required);
    },
    [](const cli::Cli& cli, const cli::Run& options) { return run(config_file(cli), options); });

} // namespace skarvel::commands
