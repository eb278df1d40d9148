/*
 * Builds the rclone argument lists that look up and copy back one path of a snapshot, and turns
 * the lookup's exit into a folder, a file or an error. Nothing here starts a process: the store
 * runs the `stat_args` list, hands the exit to `read_stat`, and passes the resulting kind to
 * `restore_args`. For a whole snapshot it skips the lookup and gives an empty path.
 */
#include "engine/backends/rclone/restore.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/backends/rsync/rsync.hpp"
#include "engine/text.hpp"

namespace skarvel::rclone {

std::vector<std::string> stat_args(const Target& target, std::string_view name,
                                   std::string_view path) {
  return {"lsjson", "--stat", "--links", "--", snapshot_path(target, name) + "/" + spelled(path)};
}

Result<restore::Kind> read_stat(const process::Exit& exit, std::string_view name,
                                std::string_view path) {
  // rclone's exit codes for "directory not found" and "file not found".
  if (exit.code == 3 || exit.code == 4) {
    return Error::make("no '{}' in snapshot {}", text::escape_name(path), name);
  }
  if (exit.code != 0) {
    return Error::make("rclone lsjson failed (exit {}): {}", exit.code,
                       text::trim(text::lossy_utf8(exit.err)));
  }
  // With exceptions off, malformed output becomes a discarded value, neither null nor an object,
  // so it ends in the "could not read" error below.
  const auto json = nlohmann::json::parse(exit.out, nullptr, false);
  // With links kept as links, rclone finds nothing at a path that names one.
  if (json.is_null()) {
    return Error::make("no '{}' in snapshot {}", text::escape_name(path), name);
  }
  // `contains` must come before the indexing: `[]` on a const JSON object is undefined for a
  // missing key.
  if (!json.is_object() || !json.contains("IsDir") || !json["IsDir"].is_boolean()) {
    return Error::make("could not read rclone's description of '{}'", path);
  }
  return json["IsDir"].get<bool>() ? restore::Kind::folder : restore::Kind::file;
}

std::vector<std::string> restore_args(const Target& target, std::string_view name,
                                      std::string_view path, restore::Kind kind,
                                      const std::filesystem::path& to, DryRun dry_run) {
  std::vector<std::string> args{kind == restore::Kind::file ? "copyto" : "copy"};
  if (dry_run == DryRun::yes) {
    args.emplace_back("--dry-run");
  }
  args.emplace_back("-v");
  // The snapshot holds each link as a ".rclonelink" file: it comes back as the link.
  args.emplace_back("--links");
  if (kind == restore::Kind::folder) {
    args.emplace_back("--create-empty-src-dirs");
  }
  rsync::append_bwlimit(target, args);
  args.emplace_back("--");
  std::string source = snapshot_path(target, name);
  std::string destination = restore::without_trailing_slashes(to.string());
  if (!path.empty()) {
    source += '/';
    source += spelled(path);
    // A destination of "/" already ends in the separator: "notes.txt" goes to "/notes.txt", not
    // "//notes.txt".
    if (destination.back() != '/') {
      destination += '/';
    }
    destination += spelled(path);
  }
  args.push_back(std::move(source));
  args.push_back(std::move(destination));
  return args;
}

} // namespace skarvel::rclone
