/*
 * Hands a target's snapshot root over to this machine by recording it as the owner. The target is
 * chosen and locked first, then its store is opened and its present state read. That state decides
 * whether there is anything to do, and it supplies the facts shown to the user before the
 * question. The new owner is written only after a yes or with --yes.
 */
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "engine/config.hpp"
#include "engine/history.hpp"
#include "engine/lock.hpp"
#include "engine/owner.hpp"
#include "engine/snapshots.hpp"
#include "engine/store.hpp"
#include "engine/text.hpp"
#include "src/adhoc.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/table.hpp"
#include "src/printers/output.hpp"
#include "src/targets.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

// Asks on the terminal whether to go on; only "y" or "yes" is a yes.
bool confirmed(const std::string& question) {
  // The prompt has no newline, so without the flush it could stay in the buffer while getline
  // already waits.
  std::fputs(fmt::format("{} [y/N] ", question).c_str(), stdout);
  std::fflush(stdout);
  std::string answer;
  // End of input or a read error counts as a no.
  if (!std::getline(std::cin, answer)) {
    return false;
  }
  // " YES " becomes "yes" and is accepted; a bare Enter leaves an empty string, which is a no, as
  // the capital N in the prompt promises.
  const std::string said = text::to_lower_ascii(text::trim(answer));
  return said == "y" || said == "yes";
}

} // namespace

Result<void> adopt(const ConfigFile& config_file, const cli::Adopt& options) {
  SKARVEL_TRY_ASSIGN(const Chosen chosen,
                     choose(config_file, options.target, options.adhoc, adhoc::Sources::none));
  SKARVEL_TRY_ASSIGN(const Target* found, find_target(chosen.config, chosen.target.value_or("")));
  const Target& target = *found;
  // The owner folder is the one that holds this configuration file's history. An ad-hoc target
  // does not come from that file, so the folder is left alone.
  if (!adhoc::requested(options.adhoc)) {
    owner::set_folder(history::file_path(config_file.path).parent_path());
  }
  // Taken like a backup's: no run or prune of this machine writes there meanwhile.
  SKARVEL_TRY_ASSIGN(const TargetLock held, lock::acquire(target));
  // held stays in scope until the function returns, so the lock also spans the wait for the user's
  // answer and the state read below still applies when the owner is written.
  SKARVEL_TRY_ASSIGN(const auto store,
                     store::open(target, process::default_runner(), printers::output()));
  SKARVEL_TRY_ASSIGN(const snapshots::AdoptState state, snapshots::adopt_state(*store));
  const std::string root = snapshot::snapshot_root(target);
  // Already being the owner is a success, so running the command again does no harm and asks
  // nothing.
  if (state.mine) {
    terminal().out(fmt::format("{} belongs to this machine already — nothing to change", root));
    return {};
  }
  // Both must be absent to refuse: a root with an owner but no snapshots can be adopted, and so
  // can snapshots that have no owner yet.
  if (!state.found && state.snapshots.empty()) {
    return Error::make("{} holds no snapshots — nothing to adopt", root);
  }
  const std::string whose =
      state.found ? fmt::format("of '{}'", state.found->host) : std::string("of no machine yet");
  std::string held_now =
      fmt::format("{} holds {} snapshot(s) {}", root, state.snapshots.size(), whose);
  // front() needs a non-empty list, and a root that has only an owner arrives here with none.
  if (!state.snapshots.empty()) {
    held_now += fmt::format(", the newest {}", state.snapshots.front());
  }
  terminal().out(held_now);
  if (!options.yes) {
    // Without a terminal the command fails at once instead of taking an answer from a pipe or
    // waiting in a script.
    if (::isatty(STDIN_FILENO) != 1) {
      return Error("adopt needs a confirmation: run it on a terminal, or add --yes");
    }
    // Declining is returned as an error, so a caller can tell it from a completed adoption.
    if (!confirmed(fmt::format("Make this machine ('{}') their owner?", state.me.host))) {
      return Error("not adopted: nothing was changed");
    }
  }
  SKARVEL_TRY(store->write_owner(state.me));
  terminal().out(fmt::format("this machine ('{}') owns {} now", state.me.host, root));
  return {};
}

// `adopt` makes this machine the owner of a target's snapshot root, so that its backups and
// prunes go there: for a machine that replaces the one that made the snapshots.
extern const cli::Entry adopt_command = cli::command<cli::Adopt>(
    "adopt",
    "Make this machine the owner of a target's snapshots (for a machine that replaces the one "
    "that made them), after a confirmation",
    [](cli::Options& options, cli::Adopt& record) {
      options.value(cli::target, record.target);
      options.flag({"-y,--yes", {}, "Do not ask: adopt without a confirmation (for scripts)"},
                   record.yes);
      adhoc::declare(options, record.adhoc, adhoc::Sources::none, adhoc::TargetRule::required);
    },
    [](const cli::Cli& cli, const cli::Adopt& options) {
      return adopt(config_file(cli), options);
    });

} // namespace skarvel::commands
