#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"

namespace skarvel::prune {

// The outcome of retention planning. Every input name is in exactly one list; both lists keep
// the input order, duplicates included. (`delete` itself is a keyword, hence the underscore.)
struct Plan {
  std::vector<std::string> keep;
  std::vector<std::string> delete_;

  bool operator==(const Plan&) const = default;
};

using snapshot::DateTime;
using snapshot::parse_time;

// Period keys: "%Y-%m-%d", "{ISO week year}-W{ISO week, two digits}" and "%Y-%m".
// The ISO week year differs from the calendar year around New Year (2024-12-30 is 2025-W01).
std::string day_key(const DateTime& time);
std::string week_key(const DateTime& time);
std::string month_key(const DateTime& time);

// A snapshot that has a time, as `keep_tier` walks it.
struct Dated {
  std::string name;
  DateTime time;
};

using KeyFunction = std::string (*)(const DateTime&);

// Walks `dated` (newest first) and adds to `keep` the newest name of each of the `count` most
// recent periods under `key`; 0 does nothing.
void keep_tier(std::span<const Dated> dated, std::uint32_t count, KeyFunction key,
               std::unordered_set<std::string>& keep);

// Decides which snapshots to keep under `policy`. With no policy (all counts 0) everything is
// kept; names that are not snapshot times are always kept; the newest snapshot always is.
Plan plan(std::span<const std::string> names, const Retention& policy);

// `plan`, keeping also each name of `always` that is among `names`: the snapshot a run has
// just made and the one `latest` names stay whatever their dates say, since a folder dated
// later than them (a clock that was wrong once) would otherwise push them out of the count.
Plan plan(std::span<const std::string> names, const Retention& policy,
          std::span<const std::string> always);

// The snapshot names of `names` that sort after `horizon` (a snapshot name: fixed-width
// times sort in time order), in input order; names that are not snapshot times are left out.
std::vector<std::string> dated_after(std::span<const std::string> names, std::string_view horizon);

} // namespace skarvel::prune

namespace skarvel {
using prune::Plan;
} // namespace skarvel
