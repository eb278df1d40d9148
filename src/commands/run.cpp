#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/config.hpp"
#include "engine/healthcheck.hpp"
#include "engine/lock.hpp"
#include "engine/notify.hpp"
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
#include "src/protocol_lines.hpp"
#include "src/report.hpp"
#include "src/targets.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

constexpr std::string_view empty_dest = "empty 'dest' — refusing to run";

void say(std::string_view line) { terminal().out(line); }

void complain(std::string_view line) { terminal().err(line); }

void header(const Target& target) {
  say(fmt::format("== {} ({}) ==", target.name, store::label(target)));
}

// Opens the target's store and backs it up into a new snapshot named by the clock; the name.
// With `prune` the retention policy runs after a good backup, through the same store.
struct Backup {
  Result<std::string> snapshot;
  Result<void> pruned;
  std::optional<transfer::Figures> sent;
};

Backup backup(const std::string& config_path, const Target& target, DryRun dry_run, bool prune,
              transfer::Progress progress = transfer::Progress::hidden) {
  auto opened = store::open(target, process::default_runner(), terminal());
  if (!opened) {
    return {std::move(opened).error(), {}};
  }
  store::Store& store = **opened;
  store::clear_leftovers(store, dry_run);
  store.set_progress(progress);
  ProtocolLines lines(terminal());
  auto made = snapshots::backup(store, snapshot::timestamp(), dry_run, lines);
  if (!made) {
    return {std::move(made).error(), {}};
  }
  Result<void> pruned;
  if (prune && snapshots::has_retention(target)) {
    pruned = interrupt::checkpoint();
    if (pruned) {
      pruned = snapshots::prune(config_path, store, dry_run, lines, *made);
    }
  }
  return {made->name, std::move(pruned), store.transferred()};
}

using Clock = std::chrono::steady_clock;

// "  done in 1m 12s — 1,204 files, 312 MB sent": the close of a target that succeeded.
void summarize(Clock::time_point started, const Backup& done, DryRun dry_run) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  say(transfer::summary(elapsed, done.sent, dry_run));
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
        m_dry_run(dry_run), m_progress(progress) {}

  std::size_t failed() const { return m_failed; }

  void target(const Target& target) {
    m_started = Clock::now();
    header(target);
    if (text::trim(target.dest).empty()) {
      ++m_failed;
      complain(fmt::format("  target '{}': {}", target.name, empty_dest));
      record_outcome(target, false, std::string(empty_dest));
      return;
    }
    auto held = lock::acquire(target);
    if (!held) {
      ++m_failed;
      complain(fmt::format("  {}", held.error().message()));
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

  void locked(const Target& target) {
    std::optional<std::string> owned_vpn;
    auto ready = vpn_up(target, owned_vpn);
    Backup done = ready ? backup(m_config_path, target, m_dry_run, true, m_progress)
                        : Backup{std::move(ready).error(), {}};
    Result<std::string>& snapshot = done.snapshot;
    Result<void>& pruned = done.pruned;
    if (interrupt::requested()) {
      // From here on only winding down: these tools must run to their end.
      interrupt::wind_down();
    }
    if (owned_vpn) {
      vpn::down(*owned_vpn);
    }

    if (!snapshot) {
      const Error error = interrupted_or(std::move(snapshot).error());
      ++m_failed;
      complain(fmt::format("  {}", error.message()));
      record_outcome(target, false, error.message());
      return;
    }
    record_outcome(target, true, fmt::format("snapshot {}", *snapshot));
    if (!pruned) {
      const Error error = interrupted_or(std::move(pruned).error());
      ++m_failed;
      complain(fmt::format("  prune failed: {}", error.message()));
      if (recording()) {
        log(m_config_path, LogEntry::make("prune", target.name, false, error.message()));
      }
      return;
    }
    summarize(m_started, done, m_dry_run);
  }

  // Brings the target's VPN up when it has one that is not connected yet; `owned` then names
  // the connection this run must bring down again.
  Result<void> vpn_up(const Target& target, std::optional<std::string>& owned) {
    SKARVEL_TRY(interrupt::checkpoint());
    if (text::trim(target.vpn).empty()) {
      return {};
    }
    if (vpn::is_active(target.vpn)) {
      say(fmt::format("  VPN: {} already connected", target.vpn));
      return interrupt::checkpoint();
    }
    say(fmt::format("  VPN: connecting {}…", target.vpn));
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

  void record_outcome(const Target& target, bool ok, const std::string& detail) {
    if (!recording()) {
      return;
    }
    log(m_config_path, LogEntry::make("backup", target.name, ok, detail));
    healthcheck::ping(target.healthcheck, ok);
    if (m_notify) {
      notify::backup_done(target.name, ok, detail);
    }
  }

  std::string m_config_path;
  bool m_notify = true;
  DryRun m_dry_run = DryRun::no;
  std::size_t m_failed = 0;
  transfer::Progress m_progress = transfer::Progress::hidden;
  Clock::time_point m_started;
};

Result<void> run_adhoc(const cli::Run& options, DryRun dry_run) {
  SKARVEL_TRY_ASSIGN(const Config config, adhoc::build_config(options.adhoc));
  const Target& target = config.targets.front();
  const auto started = Clock::now();
  header(target);
  SKARVEL_TRY_ASSIGN(const TargetLock held, lock::acquire(target));
  auto done = backup("", target, dry_run, false, terminal().progress(options.progress));
  if (interrupt::requested()) {
    return interrupt::error();
  }
  if (!done.snapshot) {
    return std::move(done.snapshot).error();
  }
  summarize(started, done, dry_run);
  return {};
}

} // namespace

Result<void> run(const ConfigFile& config_file, const cli::Run& options) {
  const interrupt::Guard guard;
  const DryRun dry_run = options.dry_run ? DryRun::yes : DryRun::no;
  SKARVEL_TRY_ASSIGN(const bool adhoc_path, adhoc::use_adhoc(options));
  if (adhoc_path) {
    return run_adhoc(options, dry_run);
  }

  SKARVEL_TRY_ASSIGN(const Config config, load_config(config_file));
  SKARVEL_TRY_ASSIGN(const auto targets, select_targets(config, options.target));
  BackupRun run(config_file.path, config, dry_run, terminal().progress(options.progress));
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
  return {};
}

extern const cli::Entry run_command = cli::command<cli::Run>(
    "run", "Run backup for all targets, a selected one, or an ad-hoc target from flags",
    [](cli::Options& options, cli::Run& record) {
      options.value(cli::target, record.target);
      options.flag({"--dry-run", {}, "Show what would be done without transferring anything"},
                   record.dry_run);
      options.flag({"--progress", {}, cli::progress_help}, record.progress);
      adhoc::declare(options, record.adhoc, adhoc::Sources::required);
    },
    [](const cli::Cli& cli, const cli::Run& options) { return run(config_file(cli), options); });

} // namespace skarvel::commands
