#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/explore.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/inside.hpp"
#include "src/commands/table.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {

Result<void> diff(const ConfigFile& config_file, const cli::Diff& options) {
  SKARVEL_TRY_ASSIGN(const inside::Opened opened, inside::open(config_file, options.target));
  std::string old_name;
  std::string new_name;
  if (options.old_snapshot) {
    SKARVEL_TRY_ASSIGN(old_name, inside::pick(opened, options.old_snapshot));
    SKARVEL_TRY_ASSIGN(new_name, inside::pick(opened, options.new_snapshot));
  } else {
    if (opened.names.size() < 2) {
      return Error::make("target '{}' has {} snapshot(s): diff needs two", opened.target->name,
                         opened.names.size());
    }
    new_name = opened.names[0];
    old_name = opened.names[1];
  }
  SKARVEL_TRY_ASSIGN(const auto changes, opened.store->changes(old_name, new_name));
  std::size_t added = 0;
  std::size_t removed = 0;
  for (const auto& change : changes) {
    terminal().out(explore::render_change(change));
    added += change.kind == explore::ChangeKind::added ? 1 : 0;
    removed += change.kind == explore::ChangeKind::removed ? 1 : 0;
  }
  terminal().out(fmt::format("{} added, {} removed, {} changed", added, removed,
                             changes.size() - added - removed));
  return {};
}

// `diff` prints the files added, removed and changed between two snapshots and their counts. Like
// every command that looks inside the snapshots of one target, it takes no lock and changes nothing
// there.
extern const cli::Entry diff_command = cli::command<cli::Diff>(
    "diff", "Show the files added (+), removed (-) and changed (M) between two snapshots",
    [](cli::Options& options, cli::Diff& record) {
      options.value(cli::required_target, record.target);
      options.value({"OLD", "OLD", "The older snapshot (a timestamp). Default: the second newest"},
                    record.old_snapshot);
      options.value({"NEW", "NEW", "The newer snapshot. Default: the newest"}, record.new_snapshot);
    },
    [](const cli::Cli& cli, const cli::Diff& options) { return diff(config_file(cli), options); });

} // namespace skarvel::commands
