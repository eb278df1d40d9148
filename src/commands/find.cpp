/*
 * Searches the snapshots of one target for paths that match a glob and prints them as text lines
 * or as one JSON object. Opening the target yields its store and the snapshot names, which a given
 * snapshot option narrows to one. The entries of all chosen snapshots are then fetched in a single
 * call and filtered here. Names and fetched lists run in parallel: index k in one belongs to index
 * k in the other.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/explore.hpp"
#include "engine/text.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/inside.hpp"
#include "src/commands/json.hpp"
#include "src/commands/table.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {

// Finding nothing is not an error: text output says so in a line, JSON shows empty match lists,
// and the result is a success either way.
Result<void> find(const ConfigFile& config_file, const cli::Find& options) {
  SKARVEL_TRY_ASSIGN(const inside::Opened opened,
                     inside::open(config_file, options.target, options.adhoc));
  std::vector<std::string> names = opened.names;
  // pick turns the user's text into a snapshot name, or fails before any entries are read.
  if (options.snapshot) {
    SKARVEL_TRY_ASSIGN(const std::string name, inside::pick(opened, options.snapshot));
    names = {name};
  }
  SKARVEL_TRY_ASSIGN(const auto all, opened.store->entries_of(names));
  if (options.json) {
    // Every snapshot searched has its object, with no matches too.
    nlohmann::ordered_json result;
    result["target"] = opened.target->name;
    result["pattern"] = options.pattern;
    result["snapshots"] = nlohmann::ordered_json::array();
    // Both sizes bound the index, so a result shorter than the list of names is never read past
    // its end.
    for (std::size_t k = 0; k < names.size() && k < all.size(); ++k) {
      nlohmann::ordered_json snapshot;
      snapshot["snapshot"] = names[k];
      snapshot["matches"] = nlohmann::ordered_json::array();
      for (const auto& entry : all[k]) {
        // The raw path is matched; escaping is applied only when a path is printed as text.
        if (explore::matches(options.pattern, entry.path)) {
          snapshot["matches"].push_back(entry_json(entry));
        }
      }
      result["snapshots"].push_back(std::move(snapshot));
    }
    // The text is built completely before anything is printed, so a failure here leaves no partial
    // JSON on stdout.
    SKARVEL_TRY_ASSIGN(const std::string text, json_text(result));
    terminal().out(text);
    return {};
  }
  // Counts matches over all snapshots together, so a path present in three of them adds 3.
  std::size_t found = 0;
  for (std::size_t k = 0; k < names.size() && k < all.size(); ++k) {
    const std::string& name = names[k];
    for (const auto& entry : all[k]) {
      if (explore::matches(options.pattern, entry.path)) {
        // The snapshot name is repeated on each line, which lets a line stand alone when the
        // output is filtered. A folder gets a trailing slash: "Documents" is shown as
        // "Documents/".
        terminal().out(
            fmt::format("{}  {}{}", name, text::escape_name(entry.path), entry.folder ? "/" : ""));
        ++found;
      }
    }
  }
  // Printed only when no searched snapshot had a match; names.size() is 1 when a snapshot was
  // given.
  if (found == 0) {
    terminal().out(fmt::format("no match in {} snapshot(s)", names.size()));
  }
  return {};
}

// `find` prints "{snapshot}  {path}" for every path that matches a glob, newest snapshot first.
// Like every command that looks inside the snapshots of one target, it takes no lock and changes
// nothing there.
extern const cli::Entry find_command = cli::command<cli::Find>(
    "find", "Find the paths that match a pattern in every snapshot, newest first",
    [](cli::Options& options, cli::Find& record) {
      options.value(cli::target, record.target);
      // The final true makes the pattern required, so the body can rely on one having been given.
      options.value({"PATTERN", "PATTERN",
                     "A glob (*, ?, [...]) matched against the whole path inside the snapshot and "
                     "against its last component, e.g. '*.pdf' or 'Documents/*/report*'",
                     true},
                    record.pattern);
      options.value({"-s,--snapshot", "SNAPSHOT", "Search only this snapshot (a timestamp)"},
                    record.snapshot);
      options.flag({"--json",
                    {},
                    "Print one JSON object: {\"target\": NAME, \"pattern\": PATTERN, "
                    "\"snapshots\": [{\"snapshot\": NAME, \"matches\": [ENTRY, ...]}, ...]}, "
                    "every snapshot searched, newest first; an entry as ls --json gives it"},
                   record.json);
      adhoc::declare(options, record.adhoc, adhoc::Sources::none, adhoc::TargetRule::required);
    },
    [](const cli::Cli& cli, const cli::Find& options) { return find(config_file(cli), options); });

} // namespace skarvel::commands
