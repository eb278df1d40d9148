#include "engine/config_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/io.hpp"

namespace skarvel::config_file {
namespace {

namespace fs = std::filesystem;

Error cannot_read(Error cause, const std::string& shown) {
  return std::move(cause).context("could not read config: {}", shown);
}

// Only a regular file is read; a directory keeps the reason the system gives for reading one.
Result<void> check_type(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    return Error::from_errno(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error("not a regular file");
  }
  return {};
}

// Whether the group `gid` has exactly one member, `owner`: as its primary group, or listed in
// the group itself.
bool group_of_one(gid_t gid, uid_t owner) {
  const group* found = ::getgrgid(gid);
  if (found == nullptr) {
    return false;
  }
  std::vector<std::string> listed;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    listed.emplace_back(*member);
  }
  const passwd* account = ::getpwuid(owner);
  if (account == nullptr) {
    return false;
  }
  // getpwent reuses the buffer getpwuid filled.
  const std::string owner_name = account->pw_name;
  if (std::ranges::any_of(listed, [&](const std::string& name) { return name != owner_name; })) {
    return false;
  }
  bool member = !listed.empty();
  ::setpwent();
  while (const passwd* entry = ::getpwent()) {
    if (entry->pw_gid != gid) {
      continue;
    }
    if (entry->pw_uid != owner) {
      ::endpwent();
      return false;
    }
    member = true;
  }
  ::endpwent();
  return member;
}

// Whether `uid` may own the file and its folders: the user running this program, or root.
bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Whether nobody but the owner (and root) can write what has `mode`, group `gid` and owner
// `owner`: no write permission for others, and for the group only when the group is the
// owner's alone (a user private group).
bool only_owner_writes(mode_t mode, gid_t gid, uid_t owner) {
  if ((mode & S_IWOTH) != 0) {
    return false;
  }
  return (mode & S_IWGRP) == 0 || group_of_one(gid, owner);
}

// The absolute folder that holds the name `path`, its links resolved for showing it.
fs::path folder_of_name(const fs::path& path) {
  std::error_code ec;
  const fs::path folder = fs::absolute(path, ec).parent_path();
  fs::path resolved = fs::canonical(folder, ec);
  return ec ? folder : resolved;
}

// The folder of the file open as `fd`, wherever the links of its name led.
fs::path folder_of_open_file(int fd, const fs::path& path) {
  std::error_code ec;
  const fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (!ec && opened.is_absolute()) {
    return opened.parent_path();
  }
  fs::path resolved = fs::canonical(path, ec);
  return ec ? folder_of_name(path) : resolved.parent_path();
}

// The folder `folder` holds the configuration's entry, owned by `entry_owner`.
Result<void> check_folder(const fs::path& folder, uid_t entry_owner, const std::string& shown) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return cannot_read(Error::from_errno(errno), folder.string());
  }
  if (!trusted_owner(st.st_uid)) {
    return Error::make("{} is owned by uid {} — a configuration file is only read from a folder "
                       "that you or root own; move {} into one of yours",
                       folder.string(), st.st_uid, shown)
        .context("could not read config");
  }
  // In a sticky folder only the owner of an entry (or of the folder) may remove or rename it.
  const bool guarded = (st.st_mode & S_ISVTX) != 0 && trusted_owner(entry_owner);
  if (!guarded && !only_owner_writes(st.st_mode, st.st_gid, st.st_uid)) {
    return Error::make("{} can be written by others — remove their write permission (chmod go-w "
                       "{}), or move {} into a folder of your own",
                       folder.string(), folder.string(), shown)
        .context("could not read config");
  }
  return {};
}

// The file open as `fd` (`st`) and the folders around it are the user's or root's alone.
Result<void> check_trust(const fs::path& path, int fd, const struct stat& st) {
  const std::string shown = path.string();
  if (!trusted_owner(st.st_uid)) {
    return Error::make("{} is owned by uid {} — only a file that you or root own is read; copy "
                       "it into a file of your own",
                       shown, st.st_uid)
        .context("could not read config");
  }
  if (!only_owner_writes(st.st_mode, st.st_gid, st.st_uid)) {
    return Error::make("{} can be written by others — remove their write permission (chmod go-w "
                       "{})",
                       shown, shown)
        .context("could not read config");
  }
  struct stat name {};
  if (::lstat(path.c_str(), &name) != 0) {
    return cannot_read(Error::from_errno(errno), shown);
  }
  const fs::path named_in = folder_of_name(path);
  SKARVEL_TRY(check_folder(named_in, name.st_uid, shown));
  if (const fs::path stored_in = folder_of_open_file(fd, path); stored_in != named_in) {
    SKARVEL_TRY(check_folder(stored_in, st.st_uid, shown));
  }
  return {};
}

} // namespace

Result<std::string> read(const fs::path& path) {
  const std::string shown = path.string();
  // Looked at before it is opened: opening a device can already do something, and opening a
  // FIFO waits for a writer.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    return cannot_read(Error::from_errno(errno), shown);
  }
  if (auto type = check_type(named); !type) {
    return cannot_read(std::move(type).error(), shown);
  }
  // O_NONBLOCK: should a FIFO have taken the file's place meanwhile, the open does not wait.
  const io::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    return cannot_read(Error::from_errno(errno), shown);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return cannot_read(Error::from_errno(errno), shown);
  }
  if (auto type = check_type(st); !type) {
    return cannot_read(std::move(type).error(), shown);
  }
  SKARVEL_TRY(check_trust(path, file.get(), st));
  // Never more than one byte past the limit: the file may have grown since it was measured.
  SKARVEL_TRY_ASSIGN(std::string text, io::read_all(file.get(), max_bytes),
                     "could not read config: {}", shown);
  if (text.size() > max_bytes) {
    return cannot_read(Error("larger than 1 MiB"), shown);
  }
  return text;
}

} // namespace skarvel::config_file
