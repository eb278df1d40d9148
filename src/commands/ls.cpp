/*
 * Prints what lies under a path of one snapshot, as text lines or as one JSON object. The path is
 * checked first, then inside::open loads the target and its snapshot names, inside::pick settles
 * the name, and the store is asked for the entries. An error in one step ends the command with
 * that error, and printing starts only once the entries have arrived, so a failed read leaves no
 * partial listing.
 */
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/explore.hpp"
#include "engine/restore.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/inside.hpp"
#include "src/commands/json.hpp"
#include "src/commands/table.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {

Result<void> ls(const ConfigFile& config_file, const cli::Ls& options) {
  // A path that cannot be inside a snapshot is refused before anything is asked.
  std::string path;
  // Without PATH the string stays empty, which stands for the snapshot's top and is also what the
  // JSON "path" then shows.
  if (options.path) {
    SKARVEL_TRY_ASSIGN(path, restore::check_path(*options.path));
  }
  SKARVEL_TRY_ASSIGN(const inside::Opened opened,
                     inside::open(config_file, options.target, options.adhoc));
  SKARVEL_TRY_ASSIGN(const std::string name, inside::pick(opened, options.snapshot));
  SKARVEL_TRY_ASSIGN(
      const auto entries,
      opened.store->entries(name, path,
                            options.recursive ? explore::Depth::all : explore::Depth::one));
  // The long form option plays no part in JSON: entry_json gives the time for every entry, the
  // size for non-folders and the mode where there is one.
  if (options.json) {
    nlohmann::ordered_json listing;
    listing["target"] = opened.target->name;
    listing["snapshot"] = name;
    listing["path"] = path;
    // Made an array before the loop, so that a listing without entries prints [] and not null.
    listing["entries"] = nlohmann::ordered_json::array();
    for (const auto& entry : entries) {
      listing["entries"].push_back(entry_json(entry));
    }
    SKARVEL_TRY_ASSIGN(const std::string text, json_text(listing));
    terminal().out(text);
    return {};
  }
  for (const auto& line : explore::render_entries(entries, options.long_form)) {
    terminal().out(line);
  }
  return {};
}

// `ls` lists the entries below a path of a snapshot (the newest unless named). Like every command
// that looks inside the snapshots of one target, it takes no lock and changes nothing there.
extern const cli::Entry ls_command = cli::command<cli::Ls>(
    "ls", "List the files and folders inside a snapshot, sorted by name; folders end in /",
    [](cli::Options& options, cli::Ls& record) {
      options.value(cli::target, record.target);
      options.value(
          {"-s,--snapshot", "SNAPSHOT", "Snapshot timestamp to look in. Defaults to the latest"},
          record.snapshot);
      options.value({"PATH", "PATH",
                     "A folder or file inside the snapshot, relative to it, e.g. Documents. "
                     "Default: the snapshot's top"},
                    record.path);
      options.flag({"-R,--recursive", {}, "List everything below PATH, with paths relative to it"},
                   record.recursive);
      options.flag({"-l,--long",
                    {},
                    "Also show the size, the modification time and, where the backend keeps it, "
                    "the mode"},
                   record.long_form);
      // This text spells out the keys set in ls and entry_json, in the same order, so a change to
      // either belongs here too.
      options.flag({"--json",
                    {},
                    "Print one JSON object: {\"target\": NAME, \"snapshot\": NAME, \"path\": PATH, "
                    "\"entries\": [{\"path\", \"kind\", \"size\", \"mtime\", \"mode\"}, ...]}, "
                    "sizes in bytes, times in ISO 8601"},
                   record.json);
      adhoc::declare(options, record.adhoc, adhoc::Sources::none, adhoc::TargetRule::required);
    },
    [](const cli::Cli& cli, const cli::Ls& options) { return ls(config_file(cli), options); });

} // namespace skarvel::commands
