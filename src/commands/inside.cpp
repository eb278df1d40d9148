/*
 * Turns a command's target options into an opened store with its snapshot list, then settles which
 * snapshot to read. Callers run open first and hand its result to pick, which works on the names
 * already fetched and does not ask the store again.
 */
#include "src/commands/inside.hpp"

#include <algorithm>

#include "engine/process.hpp"
#include "src/printers/output.hpp"
#include "src/targets.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands::inside {

Result<Opened> open(const ConfigFile& config_file, const std::optional<std::string>& name,
                    const cli::AdHoc& adhoc) {
  Opened opened;
  SKARVEL_TRY_ASSIGN(Chosen chosen, choose(config_file, name, adhoc, adhoc::Sources::none));
  // The configuration goes to the heap before the lookup: the target found next points into it,
  // and that address must survive moving the result out.
  opened.config = std::make_unique<Config>(std::move(chosen.config));
  SKARVEL_TRY_ASSIGN(opened.target, find_target(*opened.config, chosen.target.value_or("")));
  SKARVEL_TRY_ASSIGN(opened.store,
                     store::open(*opened.target, process::default_runner(), printers::output()));
  SKARVEL_TRY_ASSIGN(opened.names, opened.store->list());
  return opened;
}

Result<std::string> pick(const Opened& opened, const std::optional<std::string>& wanted) {
  if (opened.names.empty()) {
    return Error::make("target '{}' has no snapshots", opened.target->name);
  }
  if (!wanted) {
    return opened.names.front();
  }
  // Only a listed name is used: it is a finished snapshot, and never a path of its own.
  if (std::ranges::find(opened.names, *wanted) == opened.names.end()) {
    return Error::make("no snapshot '{}' on target '{}'", *wanted, opened.target->name);
  }
  return *wanted;
}

} // namespace skarvel::commands::inside
