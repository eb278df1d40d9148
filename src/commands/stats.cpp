/*
 * Reports the space one target's snapshots take, as a JSON object or a text table. The entry at
 * the end binds the options to a record, and its body resolves the configuration file and hands
 * both to `stats`. That opens the target, asks its store for the usage figures once, and from then
 * on only formats them, so a failure to open or measure returns before `stats` prints a line.
 */
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/explore.hpp"
#include "engine/store.hpp"
#include "engine/text.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/inside.hpp"
#include "src/commands/json.hpp"
#include "src/commands/table.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {

Result<void> stats(const ConfigFile& config_file, const cli::Stats& options) {
  SKARVEL_TRY_ASSIGN(const inside::Opened opened,
                     inside::open(config_file, options.target, options.adhoc));
  SKARVEL_TRY_ASSIGN(const explore::Usage usage, opened.store->usage(opened.names));
  if (options.json) {
    nlohmann::ordered_json result;
    result["target"] = opened.target->name;
    // Set explicitly because a fresh JSON value is null: with no snapshots the key must still
    // print as [], not null.
    result["snapshots"] = nlohmann::ordered_json::array();
    for (const auto& snapshot : usage.snapshots) {
      result["snapshots"].push_back(
          {{"snapshot", snapshot.name}, {"size", snapshot.size}, {"own", snapshot.own}});
    }
    result["total"] = usage.total;
    result["stored_whole"] = usage.stored_whole;
    SKARVEL_TRY_ASSIGN(const std::string text, json_text(result));
    terminal().out(text);
    return {};
  }
  Terminal& term = terminal();
  term.out(
      fmt::format("Snapshots for {} ({}):", opened.target->name, store::label(*opened.target)));
  term.out(fmt::format("  {:<19}  {:>10}  {:>10}", "SNAPSHOT", "SIZE", "OWN"));
  for (const auto& snapshot : usage.snapshots) {
    // The same widths as the heading, so the columns line up. They are minimums: a name over 19
    // characters is printed whole and pushes the rest of its row to the right.
    term.out(fmt::format("  {:<19}  {:>10}  {:>10}", snapshot.name, text::byte_size(snapshot.size),
                         text::byte_size(snapshot.own)));
  }
  if (usage.snapshots.empty()) {
    term.out("  (none)");
  }
  term.out(fmt::format("\ntotal on the destination: {} in {} snapshot(s)",
                       text::byte_size(usage.total), usage.snapshots.size()));
  // Picks the explanation of OWN that fits the backend. `stored_whole` is tested first, so it wins
  // even if `extents` is set too.
  if (usage.stored_whole) {
    term.out("note: this backend stores each snapshot whole, unless the remote deduplicates by "
             "itself, so a snapshot's own space is its size");
  } else if (usage.extents) {
    term.out("OWN: the blocks no other snapshot shares (btrfs extents, counted by btrfs "
             "filesystem du); deleting the snapshot frees this much");
  } else {
    // A file held by exactly two snapshots counts in neither one's OWN, so deleting both can free
    // more than the two figures added together.
    term.out("OWN: the files no other snapshot shares (hard links); deleting the snapshot frees "
             "this much");
  }
  return {};
}

// `stats` prints each snapshot's size and own space and the total. Like every command that looks
// inside the snapshots of one target, it takes no lock and changes nothing there.
extern const cli::Entry stats_command = cli::command<cli::Stats>(
    "stats", "Show the size of each snapshot, the space it alone takes, and the total",
    [](cli::Options& options, cli::Stats& record) {
      options.value(cli::target, record.target);
      options.flag({"--json",
                    {},
                    "Print one JSON object: {\"target\": NAME, \"snapshots\": [{\"snapshot\": "
                    "NAME, \"size\": BYTES, \"own\": BYTES}, ...], \"total\": BYTES, "
                    "\"stored_whole\": BOOL}, newest first"},
                   record.json);
      adhoc::declare(options, record.adhoc, adhoc::Sources::none, adhoc::TargetRule::required);
    },
    [](const cli::Cli& cli, const cli::Stats& options) {
      return stats(config_file(cli), options);
    });

} // namespace skarvel::commands
