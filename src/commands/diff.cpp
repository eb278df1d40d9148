#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/explore.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/inside.hpp"
#include "src/commands/json.hpp"
#include "src/commands/table.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

using Index = std::map<std::string_view, const explore::Entry*>;

Index index_of(const std::vector<explore::Entry>& entries) {
  Index index;
  for (const auto& entry : entries) {
    index.emplace(entry.path, &entry);
  }
  return index;
}

const explore::Entry* lookup(const Index& index, const std::string& path) {
  const auto found = index.find(path);
  return found == index.end() ? nullptr : found->second;
}

// The listed attributes in which the two sides of a changed path differ. None of them when the
// content alone (same size and time), the owner or a link's target changed.
nlohmann::ordered_json differences(const explore::Entry& old_entry,
                                   const explore::Entry& new_entry) {
  nlohmann::ordered_json what = nlohmann::ordered_json::array();
  if (std::string_view(entry_kind(old_entry)) != entry_kind(new_entry)) {
    what.push_back("kind");
  }
  if (old_entry.size != new_entry.size) {
    what.push_back("size");
  }
  if (old_entry.mtime != new_entry.mtime) {
    what.push_back("mtime");
  }
  if (old_entry.mode != new_entry.mode) {
    what.push_back("mode");
  }
  return what;
}

// The changes as one JSON object, each path with what the snapshots list of it: the entry of
// an added path in the new snapshot, of a removed one in the old, both of a changed one.
Result<std::string> changes_json(const inside::Opened& opened, const std::string& old_name,
                                 const std::string& new_name,
                                 const std::vector<explore::Change>& changes) {
  // One listing for both (a snapshot against itself has no changes to look up).
  std::vector<std::vector<explore::Entry>> listed;
  if (!changes.empty() && old_name != new_name) {
    SKARVEL_TRY_ASSIGN(listed, opened.store->entries_of({old_name, new_name}));
  }
  listed.resize(2);
  const Index old_index = index_of(listed[0]);
  const Index new_index = index_of(listed[1]);
  nlohmann::ordered_json result;
  result["target"] = opened.target->name;
  result["snapshots"] = {{"old", old_name}, {"new", new_name}};
  result["added"] = nlohmann::ordered_json::array();
  result["removed"] = nlohmann::ordered_json::array();
  result["changed"] = nlohmann::ordered_json::array();
  for (const auto& change : changes) {
    const explore::Entry* old_entry = lookup(old_index, change.path);
    const explore::Entry* new_entry = lookup(new_index, change.path);
    nlohmann::ordered_json item = {{"path", change.path}};
    switch (change.kind) {
    case explore::ChangeKind::added:
      if (new_entry != nullptr) {
        item = entry_json(*new_entry);
      }
      result["added"].push_back(std::move(item));
      break;
    case explore::ChangeKind::removed:
      if (old_entry != nullptr) {
        item = entry_json(*old_entry);
      }
      result["removed"].push_back(std::move(item));
      break;
    case explore::ChangeKind::changed:
      if (old_entry != nullptr && new_entry != nullptr) {
        item["differs"] = differences(*old_entry, *new_entry);
      }
      for (const auto& [side, entry] : {std::pair{"old", old_entry}, std::pair{"new", new_entry}}) {
        if (entry != nullptr) {
          auto json = entry_json(*entry);
          json.erase("path");
          item[side] = std::move(json);
        }
      }
      result["changed"].push_back(std::move(item));
      break;
    }
  }
  return json_text(result);
}

} // namespace

Result<void> diff(const ConfigFile& config_file, const cli::Diff& options) {
  SKARVEL_TRY_ASSIGN(const inside::Opened opened,
                     inside::open(config_file, options.target, options.adhoc));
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
  if (options.json) {
    SKARVEL_TRY_ASSIGN(const std::string text, changes_json(opened, old_name, new_name, changes));
    terminal().out(text);
    return {};
  }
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
      options.value(cli::target, record.target);
      options.value({"OLD", "OLD", "The older snapshot (a timestamp). Default: the second newest"},
                    record.old_snapshot);
      options.value({"NEW", "NEW", "The newer snapshot. Default: the newest"}, record.new_snapshot);
      options.flag({"--json",
                    {},
                    "Print one JSON object: {\"target\": NAME, \"snapshots\": {\"old\": NAME, "
                    "\"new\": NAME}, \"added\": [ENTRY, ...], \"removed\": [ENTRY, ...], "
                    "\"changed\": [{\"path\", \"differs\", \"old\", \"new\"}, ...]}, an "
                    "entry as ls --json gives it"},
                   record.json);
      adhoc::declare(options, record.adhoc, adhoc::Sources::none, adhoc::TargetRule::required);
    },
    [](const cli::Cli& cli, const cli::Diff& options) { return diff(config_file(cli), options); });

} // namespace skarvel::commands
