#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "engine/store.hpp"
#include "src/adhoc.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/json.hpp"
#include "src/commands/table.hpp"
#include "src/printers/output.hpp"
#include "src/targets.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

void out(std::string_view text) { terminal().out(text); }

void err(std::string_view text) { terminal().err(text); }

Result<std::unique_ptr<store::Store>> open(const Target& target) {
  return store::open(target, process::default_runner(), printers::output());
}

// A name given with --snapshot must be one of the target's snapshots: rsync's dry run and
// rclone's check would otherwise compare against nothing and report every file as changed.
Result<std::uint64_t> compare(store::Store& store, const std::vector<std::string>& names,
                              const std::string& snapshot, bool named_by_user) {
  if (named_by_user && std::ranges::find(names, snapshot) == names.end()) {
    return Error::make("no snapshot '{}' on target '{}'", snapshot, store.target().name);
  }
  return store.compare(snapshot);
}

Result<std::vector<std::string>> snapshots_of(const Target& target) {
  SKARVEL_TRY_ASSIGN(const auto store, open(target));
  return store->list();
}

// A target's block of the listing: a header, the snapshots (or "(none)"), and the count.
void print_block(const Target& target, const std::vector<std::string>& snapshots) {
  out(fmt::format("Snapshots for {} ({}):", target.name, store::label(target)));
  for (const auto& name : snapshots) {
    out("  " + name);
  }
  if (snapshots.empty()) {
    out("  (none)");
  }
  out(fmt::format("\n{} snapshot(s)", snapshots.size()));
}

// A target's entry in the JSON listing: its snapshots, or why there are none.
nlohmann::ordered_json listing_entry(const Target& target,
                                     const Result<std::vector<std::string>>& snapshots) {
  nlohmann::ordered_json entry;
  entry["target"] = target.name;
  if (snapshots) {
    entry["snapshots"] = *snapshots;
  } else {
    entry["error"] = snapshots.error().message();
  }
  return entry;
}

// What `list` shows of a snapshot root found under `dest`: its name and what is known of it.
std::string root_line(const store::Root& root, bool passphrase_given) {
  std::string name = root.name.value_or("(encrypted)");
  if (root.name && root.encrypted) {
    name += " (encrypted)";
  }
  std::string detail;
  if (!root.name) {
    detail = passphrase_given ? "the passphrase given does not open it"
                              : "give its passphrase (and salt) to see its name and snapshots";
  } else if (root.snapshots.empty()) {
    detail = "no snapshots";
  } else {
    detail =
        fmt::format("{} snapshot(s), newest {}", root.snapshots.size(), root.snapshots.front());
  }
  if (root.owner && !root.owner->host.empty()) {
    detail += fmt::format(", of '{}'", root.owner->host);
  }
  return fmt::format("  {} — {}", name, detail);
}

// `list` of an ad-hoc destination without --name: the snapshot roots under its `dest`, so that a
// target whose name was forgotten can be found.
Result<void> list_roots(const Target& target, bool json) {
  SKARVEL_TRY_ASSIGN(const auto store, open(target));
  SKARVEL_TRY_ASSIGN(const store::Roots found, store->roots());
  if (json) {
    nlohmann::ordered_json listing;
    listing["where"] = found.where;
    listing["roots"] = nlohmann::ordered_json::array();
    for (const auto& root : found.roots) {
      nlohmann::ordered_json entry;
      entry["name"] = root.name ? nlohmann::ordered_json(*root.name) : nullptr;
      entry["encrypted"] = root.encrypted;
      entry["snapshots"] = root.name ? nlohmann::ordered_json(root.snapshots.size()) : nullptr;
      entry["newest"] =
          root.snapshots.empty() ? nullptr : nlohmann::ordered_json(root.snapshots.front());
      entry["host"] = root.owner ? nlohmann::ordered_json(root.owner->host) : nullptr;
      listing["roots"].push_back(std::move(entry));
    }
    SKARVEL_TRY_ASSIGN(const std::string text, json_text(listing));
    out(text);
    return {};
  }
  out(fmt::format("Snapshot roots in {}:", found.where));
  for (const auto& root : found.roots) {
    out(root_line(root, !target.crypt_password.empty()));
  }
  if (found.roots.empty()) {
    out("  (none)");
  }
  out(fmt::format("\n{} snapshot root(s)", found.roots.size()));
  return {};
}

} // namespace

// Lists the snapshots of one target (`-t`: its block alone, and its failure as the error) or of
// every target, one block after another with a blank line between them; a target that cannot be
// listed has its reason on stderr and the others are still listed. `--json` prints one array.
Result<void> list(const ConfigFile& config_file, const cli::List& options) {
  SKARVEL_TRY_ASSIGN(const Chosen chosen,
                     choose(config_file, options.target, options.adhoc, adhoc::Sources::none));
  if (adhoc::requested(options.adhoc) && !options.adhoc.name) {
    return list_roots(chosen.config.targets.front(), options.json);
  }
  const Config& config = chosen.config;
  const std::optional<std::string>& named = chosen.target;
  if (named && !options.json) {
    // One target named: its block alone, and its failure is the command's error.
    SKARVEL_TRY_ASSIGN(const Target* target, find_target(config, *named));
    SKARVEL_TRY_ASSIGN(const auto snapshots, snapshots_of(*target));
    print_block(*target, snapshots);
    return {};
  }

  std::vector<const Target*> targets;
  if (named) {
    SKARVEL_TRY_ASSIGN(const Target* target, find_target(config, *named));
    targets.push_back(target);
  } else {
    SKARVEL_TRY_ASSIGN(targets, select_targets(config, std::nullopt));
  }
  std::size_t failed = 0;
  nlohmann::ordered_json listing = nlohmann::ordered_json::array();
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const Target& target = *targets[k];
    const auto snapshots = snapshots_of(target);
    failed += snapshots ? 0 : 1;
    if (options.json) {
      listing.push_back(listing_entry(target, snapshots));
      continue;
    }
    if (k > 0) {
      out("");
    }
    if (snapshots) {
      print_block(target, *snapshots);
    } else {
      out(fmt::format("Snapshots for {} ({}):", target.name, store::label(target)));
      err("  " + snapshots.error().message());
    }
  }
  if (options.json) {
    SKARVEL_TRY_ASSIGN(const std::string text, json_text(listing));
    out(text);
  }
  if (failed > 0) {
    return Error::make("{} target(s) could not be listed", failed);
  }
  return {};
}

Result<void> check(const ConfigFile& config_file, const cli::Check& options) {
  SKARVEL_TRY_ASSIGN(const Chosen chosen,
                     choose(config_file, options.target, options.adhoc, adhoc::Sources::required));
  SKARVEL_TRY_ASSIGN(const auto targets, select_targets(chosen.config, chosen.target));
  if (options.json) {
    printers::print_json();
  }
  events::Sink& sink = printers::output();
  const auto started = [&sink](const Target& target, std::optional<std::string> snapshot) {
    sink.report(events::TargetStarted{target.name, store::label(target), events::Work::check,
                                      std::move(snapshot)});
  };
  std::chrono::steady_clock::time_point begun;
  // The close of a target's check: how long it took, and why it failed when it did.
  const auto done = [&sink, &begun](std::optional<std::string> error) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begun;
    const bool ok = !error;
    sink.report(events::TargetDone{.work = events::Work::check,
                                   .ok = ok,
                                   .error = std::move(error),
                                   .seconds = elapsed.count()});
  };
  std::size_t failed = 0;
  for (const Target* target : targets) {
    begun = std::chrono::steady_clock::now();
    // A named snapshot is announced before the listing that checks it exists; without one the
    // target's header waits for the listing that chooses the newest.
    if (options.snapshot) {
      started(*target, *options.snapshot);
    }
    // A target whose snapshots cannot be listed fails alone; the next one is still checked.
    auto store = open(*target);
    auto names = store ? (*store)->list() : Result<std::vector<std::string>>(store.error());
    if (!names) {
      ++failed;
      if (!options.snapshot) {
        started(*target, std::nullopt);
      }
      done(names.error().message());
      continue;
    }
    std::string snapshot;
    if (options.snapshot) {
      snapshot = *options.snapshot;
    } else if (names->empty()) {
      started(*target, std::nullopt);
      sink.report(events::NothingToDo{});
      done(std::nullopt);
      continue;
    } else {
      snapshot = names->front();
      started(*target, snapshot);
    }

    const auto differences = compare(**store, *names, snapshot, options.snapshot.has_value());
    if (!differences) {
      ++failed;
      done(differences.error().message());
      continue;
    }
    sink.report(events::Compared{snapshot, *differences});
    done(std::nullopt);
  }
  if (failed > 0) {
    return Error::make("{} target(s) could not be verified", failed);
  }
  return {};
}

extern const cli::Entry list_command = cli::command<cli::List>(
    "list", "List the snapshots of every target, or of the one given with -t, newest first",
    [](cli::Options& options, cli::List& record) {
      options.value(cli::target, record.target);
      options.flag({"--json",
                    {},
                    "Print a JSON array with one object per target: {\"target\": NAME, "
                    "\"snapshots\": [NAME, ...]}. A target that cannot be listed is {\"target\": "
                    "NAME, \"error\": MESSAGE}, and the exit status is then 1"},
                   record.json);
      adhoc::declare(options, record.adhoc, adhoc::Sources::none);
    },
    [](const cli::Cli& cli, const cli::List& options) { return list(config_file(cli), options); });

extern const cli::Entry check_command = cli::command<cli::Check>(
    "check", "Verify a snapshot's contents against the current sources (by checksum)",
    [](cli::Options& options, cli::Check& record) {
      options.value(cli::target, record.target);
      options.value(
          {"-s,--snapshot", "SNAPSHOT", "Snapshot timestamp to verify. Defaults to the latest"},
          record.snapshot);
      options.flag(cli::events_json, record.json);
      adhoc::declare(options, record.adhoc, adhoc::Sources::required);
    },
    [](const cli::Cli& cli, const cli::Check& options) {
      return check(config_file(cli), options);
    });

} // namespace skarvel::commands
