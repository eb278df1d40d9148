/*
 * Guards the local side of a restore: it validates the paths asked for inside a snapshot and looks
 * after the directory they are written into. check_destination examines that directory and records
 * its attributes before anything changes. create_destination then makes it if it was missing, and
 * keep_attributes runs after the transfer to put the recorded state back. The Destination value
 * carries that state between the steps, so it has to be taken before the transfer touches the
 * directory.
 */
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

#include "engine/io.hpp"
#include "engine/text.hpp"

namespace skarvel::restore {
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
  // Just one slash goes, so "a//" becomes "a/" and its empty last component is still refused
  // below.
  if (rest.back() == '/') {
    rest.remove_suffix(1);
  }
  std::string_view scan = rest;
  while (true) {
    const auto slash = scan.find('/');
    // Without a further slash, find gives npos and substr takes all that is left: "a/b" yields
    // "a", then "b".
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
    // Only ENOENT means missing. A plain file in the middle of the path gives ENOTDIR and is an
    // error.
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
  // readdir returns null both at the end and on failure, so errno must be zero beforehand to tell
  // them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") {
      empty = false;
      break;
    }
  }
  // Saved at once, because closedir may overwrite errno.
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
  // The owner error is held back so that mode and times are still restored. chown comes before
  // chmod because changing the owner can clear the setuid and setgid bits.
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

std::string without_trailing_slashes(std::string_view text) {
  const std::string_view stripped = text::strip_trailing_slashes(text);
  // Text made of slashes alone strips to nothing and becomes "/", while empty text stays empty.
  return stripped.empty() && !text.empty() ? std::string("/") : std::string(stripped);
}

} // namespace skarvel::restore
