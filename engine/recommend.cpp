/*
 * Turns a fixed table of home-relative places into a ready-made backup target. `scan` checks each
 * row against the disk and keeps those that exist; its result can then go to `has_sensitive` and
 * `suggested_target`, which read only the entries they are handed. Both take a span, so a caller
 * may pass a narrower selection. No state is kept between calls.
 */
#include "engine/recommend.hpp"

#include <array>
#include <system_error>

#include "engine/paths.hpp"

namespace skarvel::recommend {
namespace {

constexpr std::array<Group, 4> group_order = {Group::documents, Group::settings, Group::developer,
                                              Group::mail};

// Row order is result order: `scan` keeps it, and so do the sources of a suggested target. The
// mail row stands before the developer rows here, although `group_order` puts mail last.
constexpr std::array<Candidate, 11> candidate_table = {{
    {"Documents", "~/Documents", Group::documents, false},
    {"Desktop", "~/Desktop", Group::documents, false},
    {"Pictures", "~/Pictures", Group::documents, false},
    {"Music", "~/Music", Group::documents, false},
    {"Videos", "~/Videos", Group::documents, false},
    {"App settings (~/.config)", "~/.config", Group::settings, false},
    {"Firefox profile", "~/.mozilla", Group::settings, false},
    {"Thunderbird mail", "~/.thunderbird", Group::mail, false},
    {"Git config", "~/.gitconfig", Group::developer, false},
    {"SSH keys", "~/.ssh", Group::developer, true},
    {"GnuPG keys", "~/.gnupg", Group::developer, true},
}};

constexpr std::array<std::string_view, 12> exclude_patterns = {
    ".cache",      "Cache", "Caches", "CachedData", "node_modules", "target",
    "__pycache__", ".venv", "*.tmp",  "*.swp",      ".DS_Store",    "Thumbs.db"};

} // namespace

std::span<const Group> groups() { return group_order; }

std::string_view heading(Group group) {
  switch (group) {
  case Group::documents:
    return "Documents & media";
  case Group::settings:
    return "Application settings";
  case Group::developer:
    return "Developer & keys";
  case Group::mail:
    return "Mail";
  }
  // No enumerator gets here; only a value cast from outside the enum does, and it has no heading.
  return "";
}

std::vector<Found> scan() {
  std::vector<Found> found;
  for (const Candidate& candidate : candidate_table) {
    std::filesystem::path expanded = paths::expand_tilde(std::filesystem::path(candidate.path));
    std::error_code ec;
    // The overload with `ec` reports a failed lookup instead of throwing, so one unreadable place
    // does not stop the scan.
    if (std::filesystem::exists(expanded, ec) && !ec) {
      found.push_back(Found{candidate, std::move(expanded)});
    }
  }
  return found;
}

bool has_sensitive(std::span<const Found> found) {
  for (const Found& entry : found) {
    if (entry.candidate.sensitive) {
      return true;
    }
  }
  return false;
}

Target suggested_target(std::string_view name, std::span<const Found> found) {
  Target target;
  target.name = std::string(name);
  target.backend = Backend::ssh;
  target.port = 22;
  target.dest = "/backups";
  for (const Found& entry : found) {
    target.sources.emplace_back(entry.candidate.path);
  }
  for (const std::string_view pattern : exclude_patterns) {
    target.exclude.emplace_back(pattern);
  }
  return target;
}

} // namespace skarvel::recommend
