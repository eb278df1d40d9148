/*
 * Builds the argument lists for rclone's subcommands and turns the text they print into the
 * engine's entries, changes and byte counts. Nothing here starts rclone: a caller runs the
 * arguments and hands the output to the matching reader. Listings go through `parse_lsjson`, and
 * `find_in` can then search one made with `links_args`. Readers return an error instead of
 * throwing, and names pass through `raw_name` on the way in. No state is kept between calls.
 */
#include "engine/backends/rclone/explore.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/text.hpp"

namespace skarvel::rclone {
namespace {

// The suffix of the file rclone keeps a symbolic link as.
constexpr std::string_view rclone_link = ".rclonelink";

} // namespace

// An exact match returns at once, even when a link file of the same leaf came earlier, so the
// outcome does not depend on the order of the entries.
Found find_in(const std::vector<explore::Entry>& entries, std::string_view leaf) {
  bool link = false;
  for (const auto& entry : entries) {
    if (entry.path == leaf) {
      return entry.folder ? Found::folder : Found::other;
    }
    // The size test makes prefix and suffix meet without gap or overlap: "cur.rclonelink" has 14
    // characters, 3 for the leaf and 11 for the suffix. A folder with such a name is no link.
    link = link || (!entry.folder && entry.path.size() == leaf.size() + rclone_link.size() &&
                    entry.path.starts_with(leaf) && entry.path.ends_with(rclone_link));
  }
  return link ? Found::link : Found::other;
}

std::vector<std::string> lsjson_args(const std::string& remote, explore::Depth depth) {
  std::vector<std::string> args{"lsjson"};
  if (depth == explore::Depth::all) {
    args.emplace_back("-R");
  }
  // "--" ends the flags, so a remote path that begins with '-' is still read as a path.
  args.insert(args.end(), {"--", remote});
  return args;
}

std::vector<std::string> links_args(const std::string& remote) {
  return {"lsjson", "--links", "--", remote};
}

Result<std::vector<explore::Entry>> parse_lsjson(std::string_view json) {
  const auto fail = [] { return Error("could not read rclone's listing"); };
  try {
    nlohmann::json parsed = nlohmann::json::parse(json);
    const bool single = parsed.is_object();
    if (single) {
      // Wrapping the lone object lets the loop below serve both shapes; `single` must be taken
      // before this, as it also picks the key.
      parsed = nlohmann::json::array({parsed});
    }
    if (!parsed.is_array()) {
      return fail();
    }
    std::vector<explore::Entry> entries;
    for (const auto& item : parsed) {
      const char* key = single ? "Name" : "Path";
      // `contains` has to come before `item[key]`: the item is const, and indexing a const object
      // with a missing key is undefined.
      if (!item.is_object() || !item.contains(key) || !item[key].is_string() ||
          !item.contains("IsDir") || !item["IsDir"].is_boolean()) {
        return fail();
      }
      explore::Entry entry;
      entry.path = raw_name(item[key].get<std::string>());
      entry.folder = item["IsDir"].get<bool>();
      // Only a positive size is taken. rclone gives -1 where it has no size, as for folders, and
      // read as unsigned that would become a huge number.
      if (item.contains("Size") && item["Size"].is_number_integer() &&
          item["Size"].get<std::int64_t>() > 0) {
        entry.size = item["Size"].get<std::uint64_t>();
      }
      // A missing or unreadable time does not spoil the listing; the entry stays, and an
      // unreadable time counts as 0.
      if (item.contains("ModTime") && item["ModTime"].is_string()) {
        entry.mtime = explore::parse_rfc3339(item["ModTime"].get<std::string>()).value_or(0);
      }
      entries.push_back(std::move(entry));
    }
    explore::sort_entries(entries);
    return entries;
  } catch (const nlohmann::json::exception&) {
    return fail();
  }
}

std::vector<std::string> compare_args(const std::string& old_path, const std::string& new_path,
                                      bool download) {
  // The old snapshot is rclone's source and the new one its destination; `parse_combined` relies
  // on this order to tell added from removed.
  std::vector<std::string> args{"check", old_path, new_path, "--combined", "-"};
  if (download) {
    args.emplace_back("--download");
  }
  return args;
}

Result<std::vector<explore::Change>> parse_combined(std::string_view out) {
  std::vector<explore::Change> changes;
  for (const std::string_view line : text::lines(out)) {
    // The shortest useful line is a mark, a space and one character, such as "- a"; anything else
    // is skipped.
    if (line.size() < 3 || line[1] != ' ') {
      continue;
    }
    // Names are decoded after the split into lines, since a decoded name may itself hold a
    // newline.
    const std::string path = raw_name(line.substr(2));
    switch (line[0]) {
    // '+' marks a path missing from the destination, which is the new snapshot, so the file was
    // removed.
    case '+':
      changes.push_back({explore::ChangeKind::removed, path});
      break;
    case '-':
      changes.push_back({explore::ChangeKind::added, path});
      break;
    case '*':
      changes.push_back({explore::ChangeKind::changed, path});
      break;
    // One path that could not be compared fails the whole result, so a partial list is never
    // returned as the full difference.
    case '!':
      return Error::make("rclone could not compare '{}'", text::escape_name(path));
    default:
      break;
    }
  }
  explore::sort_changes(changes);
  return changes;
}

std::vector<std::string> size_args(const std::string& remote) {
  return {"size", "--json", "--", remote};
}

Result<std::uint64_t> parse_size(std::string_view json) {
  try {
    const auto parsed = nlohmann::json::parse(json);
    // The sign is checked before the unsigned read, so a negative count ends in the error below
    // instead of wrapping.
    if (parsed.is_object() && parsed.contains("bytes") && parsed["bytes"].is_number_integer() &&
        parsed["bytes"].get<std::int64_t>() >= 0) {
      return parsed["bytes"].get<std::uint64_t>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  return Error("could not read rclone's size");
}

std::vector<std::string> mount_args(const std::string& remote, const std::string& dir,
                                    const std::vector<std::string>& names) {
  std::vector<std::string> args{"mount", "--read-only"};
  for (const auto& name : names) {
    // rclone applies the first filter that matches, so these must precede the exclusion of
    // everything. The leading '/' ties the name to the root; a deeper folder of the same name does
    // not match.
    args.push_back(fmt::format("--filter=+ /{}/**", name));
  }
  // Markers, unfinished snapshots and anything else in the root stay out of view.
  args.emplace_back("--filter=- **");
  args.insert(args.end(), {"--", remote, dir});
  return args;
}

} // namespace skarvel::rclone
