#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"

namespace skarvel::recommend {

// The kinds of place, in the order they are listed.
enum class Group { documents, settings, developer, mail };

// Every group in display order.
std::span<const Group> groups();

// The heading a group is listed under ("Documents & media", ...).
std::string_view heading(Group group);

// One well-known place worth backing up. `path` is written with "~"; `sensitive` marks places
// that hold keys or credentials.
struct Candidate {
  std::string_view label;
  std::string_view path;
  Group group;
  bool sensitive;
};

// A candidate that exists here, with its path after `paths::expand_tilde`.
struct Found {
  Candidate candidate;
  std::filesystem::path expanded;
};

// The candidates whose expanded path exists (symbolic links followed; a path that cannot be
// examined counts as absent), in table order.
std::vector<Found> scan();

// True when any entry holds keys or credentials.
bool has_sensitive(std::span<const Found> found);

// An ssh target named `name` with host and user left empty, port 22, dest "/backups", the
// found paths as written with "~" as sources (table order) and the default excludes.
Target suggested_target(std::string_view name, std::span<const Found> found);

} // namespace skarvel::recommend
