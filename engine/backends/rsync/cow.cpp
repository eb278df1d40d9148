/*
 * Builds the btrfs and rsync arguments for copy-on-write snapshots, reads the sizes btrfs prints,
 * and chooses between subvolumes and hard links. Nothing here runs a command: the callers pass in
 * output and the abilities they tried, and get back arguments, figures or a decision. `decide` and
 * `findings` share `usable` and `obstacle`, so the way a backup takes and the line a probe shows
 * rest on the same conditions and give the same reason.
 */
#include "engine/backends/rsync/cow.hpp"

#include <algorithm>
#include <charconv>

#include <array>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "engine/text.hpp"

namespace skarvel::cow {

std::vector<std::string> create_args(std::string_view path) {
  return {"subvolume", "create", std::string(path)};
}

std::vector<std::string> snapshot_args(std::string_view from, std::string_view to) {
  return {"subvolume", "snapshot", std::string(from), std::string(to)};
}

std::vector<std::string> read_only_args(std::string_view path, bool read_only) {
  return {"property", "set", "-ts", std::string(path), "ro", read_only ? "true" : "false"};
}

std::vector<std::string> delete_args(std::string_view path) {
  return {"subvolume", "delete", std::string(path)};
}

std::vector<std::string> du_args(const std::vector<std::string>& dirs, std::string_view root) {
  std::vector<std::string> args{"filesystem", "du", "-s", "--raw"};
  args.insert(args.end(), dirs.begin(), dirs.end());
  // The root goes last because `read_du` takes the last row as the total.
  args.emplace_back(root);
  return args;
}

Result<explore::Usage> read_du(std::string_view out, const std::vector<std::string>& names) {
  // "Total Exclusive Set-shared Filename", under one line of headings.
  std::vector<std::array<std::uint64_t, 3>> rows;
  for (const auto& line : text::lines(out)) {
    // Headings are skipped only until the first row has been read; after that a line with "Total"
    // in it, such as a path, counts as data.
    if (text::trim(line).empty() ||
        (rows.empty() && line.find("Total") != std::string_view::npos)) {
      continue;
    }
    std::array<std::uint64_t, 3> row{};
    std::string_view rest = text::trim(line);
    for (auto& figure : row) {
      // `from_chars` does not skip leading blanks, hence the trim before each figure. After three
      // figures the file name is left over and is not looked at, so rows are matched to names by
      // order alone.
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), figure);
      if (error != std::errc{}) {
        return Error::make("could not read the sizes of btrfs: {}", line);
      }
      rest = text::trim(rest.substr(static_cast<std::size_t>(end - rest.data())));
    }
    rows.push_back(row);
  }
  // One row per name plus the root's. Past this check `rows` is never empty, even without names,
  // so `rows.back()` below is valid.
  if (rows.size() != names.size() + 1) {
    return Error::make("could not read the sizes of btrfs: {} lines for {} snapshot(s)",
                       rows.size(), names.size());
  }
  explore::Usage usage;
  for (std::size_t i = 0; i < names.size(); ++i) {
    usage.snapshots.push_back({names[i], rows[i][0], rows[i][1]});
  }
  // Exclusive plus set-shared, not the first column, which counts a shared extent once for each
  // snapshot: 1048576 + 8388608 = 9437184, where the first column says 17825792.
  usage.total = rows.back()[1] + rows.back()[2];
  usage.extents = true;
  return usage;
}

std::vector<std::string> into_subvolume(std::vector<std::string> args, Names names) {
  std::erase_if(args, [](const std::string& arg) { return arg.starts_with("--link-dest="); });
  // Found after the erase above, which would invalidate the iterator. Options must stand before
  // this point: what follows "--" is a path, and "-e" takes the next argument as its value. With
  // neither present, it is the end of the list.
  const auto at = std::find_if(args.begin(), args.end(),
                               [](const std::string& arg) { return arg == "-e" || arg == "--"; });
  // Only the part before `at` is searched, so a source path spelled "-H" does not count as the
  // option.
  if (names == Names::several || std::find(args.begin(), at, "-H") != at) {
    return args;
  }
  args.insert(at, {"--inplace", "--no-whole-file"});
  return args;
}

namespace {

bool usable(const Allowed& allowed) {
  return allowed.on_btrfs && allowed.create && allowed.snapshot && allowed.read_only &&
         (allowed.delete_fast || allowed.delete_emptied);
}

// Why subvolume snapshots cannot be used, as the end of a sentence.
std::string obstacle(const Allowed& allowed, std::string_view where, std::string_view user) {
  // Expects abilities that `usable` has refused, and names the first obstacle in the order of the
  // steps. When the first two checks pass, what remains is that neither way of deleting works.
  if (!allowed.on_btrfs) {
    return fmt::format("{} is not on a btrfs file system", where);
  }
  if (!allowed.create || !allowed.snapshot || !allowed.read_only) {
    return fmt::format("subvolumes cannot be made in {}: {}", where, allowed.why);
  }
  return fmt::format("subvolumes cannot be deleted by {} — mount with user_subvol_rm_allowed",
                     user);
}

} // namespace

Result<Mode> decide(Snapshots setting, const Allowed& allowed, std::string_view where,
                    std::string_view user) {
  if (setting == Snapshots::hardlinks) {
    return Mode::hardlinks;
  }
  if (usable(allowed)) {
    return Mode::btrfs;
  }
  if (setting == Snapshots::btrfs) {
    return Error::make("snapshots = \"btrfs\", but {}", obstacle(allowed, where, user));
  }
  return Mode::hardlinks;
}

std::vector<probe::Finding> findings(Snapshots setting, const Allowed& allowed,
                                     std::string_view user) {
  if (setting == Snapshots::hardlinks || (!allowed.on_btrfs && setting == Snapshots::automatic)) {
    return {};
  }
  if (usable(allowed)) {
    std::vector<probe::Finding> found{
        {probe::Level::works, "btrfs: snapshots are subvolumes (copy-on-write, read-only)"}};
    // `usable` accepted the destination, so deleting file by file works when the fast way does
    // not.
    if (!allowed.delete_fast) {
      found.push_back(
          {probe::Level::note, fmt::format("btrfs: {} deletes a snapshot file by file — mount with "
                                           "user_subvol_rm_allowed to delete it at once",
                                           user)});
    }
    return found;
  }
  if (setting == Snapshots::btrfs) {
    return {{probe::Level::fails, fmt::format("btrfs: {} — every backup will fail",
                                              obstacle(allowed, "the destination", user))}};
  }
  return {{probe::Level::note, fmt::format("btrfs: {}; hard links are used",
                                           obstacle(allowed, "the destination", user))}};
}

} // namespace skarvel::cow
