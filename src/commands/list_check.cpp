#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "engine/config.hpp"
#include "engine/rclone.hpp"
#include "engine/rsync.hpp"
#include "engine/text.hpp"
#include "src/commands/commands.hpp"
#include "src/snapshots.hpp"
#include "src/targets.hpp"

namespace skarvel::commands {
namespace {

namespace fs = std::filesystem;

// stdout is flushed before anything goes to stderr, so a terminal shows both in event order.
void out(std::string_view text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

void err(std::string_view text) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", text);
}

Result<std::uint64_t> compare_ssh(const Target& target, const std::string& snapshot) {
  SKARVEL_TRY_ASSIGN(const auto paths, rsync::verify(target, snapshot));
  for (const auto& path : paths) {
    out("    differs: " + path);
  }
  return static_cast<std::uint64_t>(paths.size());
}

Result<std::uint64_t> compare_rclone(const Target& target, const std::string& snapshot) {
  const std::string snapshot_path = rclone::snapshot_path(target, snapshot);
  SKARVEL_TRY_ASSIGN(const rclone::Env env, rclone::env_for(target));
  // Asked once per target, and only when a folder is compared.
  std::optional<rclone::CheckMode> mode;
  std::uint64_t differences = 0;
  for (const auto& source : target.sources) {
    const std::string folder = rclone::basename(source);
    const fs::path expanded = config::expand_tilde(fs::path(source));
    std::error_code ec;
    if (!fs::is_directory(expanded, ec)) {
      out(fmt::format("    skipped {} (rclone verify supports directory sources)",
                      text::lossy_utf8(expanded.native())));
      continue;
    }
    if (!mode) {
      mode = rclone::check_mode(target, rclone::storage_features(target));
    }
    SKARVEL_TRY_ASSIGN(
        const std::uint64_t count,
        rclone::check_folder(target, expanded, snapshot_path + "/" + folder, *mode, env));
    differences += count;
    if (count > 0) {
      out(fmt::format("    {} difference(s) under {}", count, folder));
    }
  }
  return differences;
}

// A name given with --snapshot must be one of the target's snapshots: rsync's dry run and
// rclone's check would otherwise compare against nothing and report every file as changed.
Result<void> require_snapshot(const Target& target, const std::string& snapshot) {
  SKARVEL_TRY_ASSIGN(const auto names, list_snapshots(target));
  if (std::ranges::find(names, snapshot) == names.end()) {
    return Error::make("no snapshot '{}' on target '{}'", snapshot, target.name);
  }
  return {};
}

Result<std::uint64_t> compare(const Target& target, const std::string& snapshot,
                              bool named_by_user) {
  if (named_by_user) {
    SKARVEL_TRY(require_snapshot(target, snapshot));
  }
  return target.backend == Backend::ssh ? compare_ssh(target, snapshot)
                                        : compare_rclone(target, snapshot);
}

} // namespace

Result<void> list(const std::string& config_path, const cli::List& options) {
  SKARVEL_TRY_ASSIGN(const Config config, Config::load(config_path));
  const Target* target = config.target(options.target);
  if (target == nullptr) {
    return Error::make("no target named '{}'", options.target);
  }
  SKARVEL_TRY_ASSIGN(const auto snapshots, list_snapshots(*target));
  out(fmt::format("Snapshots for {} ({}):", target->name, backend_dest(*target)));
  for (const auto& name : snapshots) {
    out("  " + name);
  }
  if (snapshots.empty()) {
    out("  (none)");
  }
  out(fmt::format("\n{} snapshot(s)", snapshots.size()));
  return {};
}

Result<void> check(const std::string& config_path, const cli::Check& options) {
  SKARVEL_TRY_ASSIGN(const Config config, Config::load(config_path));
  SKARVEL_TRY_ASSIGN(const auto targets, select_targets(config, options.target));
  std::size_t failed = 0;
  for (const Target* target : targets) {
    std::string snapshot;
    if (options.snapshot) {
      snapshot = *options.snapshot;
    } else {
      SKARVEL_TRY_ASSIGN(const auto names, list_snapshots(*target));
      if (names.empty()) {
        out(fmt::format("== {} ==\n  no snapshots to verify", target->name));
        continue;
      }
      snapshot = names.front();
    }
    out(fmt::format("== {} — verifying snapshot {} ==", target->name, snapshot));

    const auto differences = compare(*target, snapshot, options.snapshot.has_value());
    if (!differences) {
      ++failed;
      err("  " + differences.error().message());
      continue;
    }
    if (*differences > 0) {
      out(fmt::format("  ⚠ {} path(s) differ from the current sources (expected if the sources "
                      "changed since this snapshot was made)",
                      *differences));
    } else {
      out("  ✓ verified — the snapshot matches the current sources");
    }
  }
  if (failed > 0) {
    return Error::make("{} target(s) could not be verified", failed);
  }
  return {};
}

} // namespace skarvel::commands
