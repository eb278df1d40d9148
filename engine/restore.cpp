#include "engine/restore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/backends/rsync/rsync.hpp"
#include "engine/backends/ssh/ssh.hpp"
#include "engine/io.hpp"
#include "engine/text.hpp"

namespace skarvel::restore {
namespace {

constexpr std::string_view wildcards = "*?[";

std::string with_trailing_slash(std::string text) {
  if (text.empty() || text.back() != '/') {
    text += '/';
  }
  return text;
}

// The root keeps its one slash.
std::string without_trailing_slashes(std::string_view text) {
  const std::string_view stripped = text::strip_trailing_slashes(text);
  return stripped.empty() && !text.empty() ? std::string("/") : std::string(stripped);
}

} // namespace

Result<std::string> check_path(std::string_view path) {
  if (path.empty()) {
    return Error("--path must not be empty");
  }
  if (path.front() == '/') {
    return Error::make("--path '{}' must be relative to the snapshot (e.g. "
                       "Documents/report.txt), not an absolute path",
                       path);
  }
  if (path.front() == '-') {
    return Error::make("--path '{}' must not start with '-'", path);
  }
  std::string_view rest = path;
  if (rest.back() == '/') {
    rest.remove_suffix(1);
  }
  std::string_view scan = rest;
  while (true) {
    const auto slash = scan.find('/');
    const std::string_view component = scan.substr(0, slash);
    if (component.empty()) {
      return Error::make("--path '{}' has an empty component ('//')", path);
    }
    if (component == "..") {
      return Error::make("--path '{}' must not contain '..' — it has to stay inside the snapshot",
                         path);
    }
    if (component == ".") {
      return Error::make("--path '{}' must not contain '.' components", path);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    scan.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

std::string escape_remote(std::string_view path) {
  std::string escaped;
  escaped.reserve(path.size());
  while (true) {
    const auto slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component.find_first_of(wildcards) == std::string_view::npos) {
      escaped += component;
    } else {
      for (const char c : component) {
        if (c == '\\' || wildcards.find(c) != std::string_view::npos) {
          escaped += '\\';
        }
        escaped += c;
      }
    }
    if (slash == std::string_view::npos) {
      break;
    }
    escaped += '/';
    path.remove_prefix(slash + 1);
  }
  return escaped;
}

std::vector<std::string> rsync_args(const Target& target, std::string_view name,
                                    const std::vector<std::string>& paths,
                                    const std::filesystem::path& to, DryRun dry_run,
                                    rsync::Via via) {
  std::vector<std::string> args{"-aAX", "--protect-args", "--human-readable", "--timeout=300"};
  if (!paths.empty()) {
    args.emplace_back("--relative");
  }
  if (dry_run == DryRun::yes) {
    args.insert(args.end(), {"--dry-run", "--verbose"});
  } else {
    args.emplace_back("--stats");
  }
  rsync::append_bwlimit(target, args);
  rsync::append_transport(target, args, via);
  // The sending rsync expands wildcards in its file names even with --protect-args, so a
  // bracket in a name would otherwise pick other files.
  const auto source = [&](const std::string& dir) {
    return rsync::location(target, via == rsync::Via::ssh ? escape_remote(dir) : dir, via);
  };
  const std::string dir = snapshot::snapshot_dir(target, name);
  if (paths.empty()) {
    args.push_back(source(dir));
  }
  for (const auto& path : paths) {
    // Everything after "/./" is recreated under the destination (--relative).
    args.push_back(source(fmt::format("{}./{}", dir, path)));
  }
  args.push_back(with_trailing_slash(to.string()));
  return args;
}

std::vector<std::string> stat_args(const Target& target, std::string_view name,
                                   std::string_view path) {
  return {"lsjson", "--stat", "--links", "--",
          rclone::snapshot_path(target, name) + "/" + rclone::spelled(path)};
}

Result<Kind> read_stat(const process::Exit& exit, std::string_view name, std::string_view path) {
  // rclone's exit codes for "directory not found" and "file not found".
  if (exit.code == 3 || exit.code == 4) {
    return Error::make("no '{}' in snapshot {}", text::escape_name(path), name);
  }
  if (exit.code != 0) {
    return Error::make("rclone lsjson failed (exit {}): {}", exit.code,
                       text::trim(text::lossy_utf8(exit.err)));
  }
  const auto json = nlohmann::json::parse(exit.out, nullptr, false);
  // With links kept as links, rclone finds nothing at a path that names one.
  if (json.is_null()) {
    return Error::make("no '{}' in snapshot {}", text::escape_name(path), name);
  }
  if (!json.is_object() || !json.contains("IsDir") || !json["IsDir"].is_boolean()) {
    return Error::make("could not read rclone's description of '{}'", path);
  }
  return json["IsDir"].get<bool>() ? Kind::folder : Kind::file;
}

std::vector<std::string> rclone_args(const Target& target, std::string_view name,
                                     std::string_view path, Kind kind,
                                     const std::filesystem::path& to, DryRun dry_run) {
  std::vector<std::string> args{kind == Kind::file ? "copyto" : "copy"};
  if (dry_run == DryRun::yes) {
    args.emplace_back("--dry-run");
  }
  args.emplace_back("-v");
  // The snapshot holds each link as a ".rclonelink" file: it comes back as the link.
  args.emplace_back("--links");
  if (kind == Kind::folder) {
    args.emplace_back("--create-empty-src-dirs");
  }
  rsync::append_bwlimit(target, args);
  args.emplace_back("--");
  std::string source = rclone::snapshot_path(target, name);
  std::string destination = without_trailing_slashes(to.string());
  if (!path.empty()) {
    source += '/';
    source += rclone::spelled(path);
    if (destination.back() != '/') {
      destination += '/';
    }
    destination += rclone::spelled(path);
  }
  args.push_back(std::move(source));
  args.push_back(std::move(destination));
  return args;
}

Result<Destination> check_destination(const std::string& to, Force force) {
  if (to.empty()) {
    return Error("--to must name a directory");
  }
  Destination destination;
  std::error_code ec;
  // Absolute, so that neither rsync nor rclone can read a name like "host:dir" as a remote.
  const std::filesystem::path absolute = std::filesystem::absolute(to, ec);
  if (ec) {
    return Error(ec.message()).context("could not examine {}", to);
  }
  destination.path = without_trailing_slashes(absolute.string());

  if (::stat(destination.path.c_str(), &destination.before) != 0) {
    if (errno == ENOENT) {
      return destination;
    }
    return Error::from_errno(errno).context("could not examine {}", to);
  }
  destination.existed = true;
  if (!S_ISDIR(destination.before.st_mode)) {
    return Error::make("{} is not a directory", to);
  }
  if (force == Force::yes) {
    return destination;
  }
  DIR* dir = ::opendir(destination.path.c_str());
  if (dir == nullptr) {
    return Error::from_errno(errno).context("could not examine {}", to);
  }
  bool empty = true;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") {
      empty = false;
      break;
    }
  }
  const int read_error = errno;
  ::closedir(dir);
  if (empty && read_error != 0) {
    return Error::from_errno(read_error).context("could not examine {}", to);
  }
  if (!empty) {
    return Error::make("{} is not empty — use --force to restore into it", to);
  }
  return destination;
}

Result<void> create_destination(const Destination& destination) {
  if (destination.existed) {
    return {};
  }
  // Every directory the restore creates is private.
  return io::make_private_dirs(destination.path);
}

Result<void> keep_attributes(const Destination& destination) {
  const char* path = destination.path.c_str();
  if (!destination.existed) {
    (void)::chmod(path, 0700);
    return {};
  }
  const struct ::stat& before = destination.before;
  std::optional<Error> owner;
  if (::geteuid() == 0 && ::chown(path, before.st_uid, before.st_gid) != 0) {
    owner =
        Error::from_errno(errno).context("could not give {} back its owner {}:{}",
                                         destination.path.string(), before.st_uid, before.st_gid);
  }
  (void)::chmod(path, before.st_mode & 07777);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  (void)::utimensat(AT_FDCWD, path, times, 0);
  if (owner) {
    return std::move(*owner);
  }
  return {};
}

} // namespace skarvel::restore
