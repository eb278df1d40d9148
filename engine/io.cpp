#include "engine/io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace skarvel::io {
namespace {

// Follows a chain of symbolic links to the file that is finally written; relative links are
// resolved against the directory of the link. A missing final file is fine (it gets created).
Result<std::filesystem::path> resolve_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return path;
      }
      return Error::from_errno(errno);
    }
    if (!S_ISLNK(st.st_mode)) {
      return path;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      return Error::from_errno(errno);
    }
    if (static_cast<std::size_t>(n) >= target.size()) {
      return Error::from_errno(ENAMETOOLONG);
    }
    target.resize(static_cast<std::size_t>(n));
    const std::filesystem::path next(target);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return Error::from_errno(ELOOP);
}

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Error link_refused() { return Error("a symbolic link, not followed"); }

std::string random_suffix() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      break;
    }
  }
  if (got < sizeof bytes) {
    // Uniqueness comes from O_EXCL; without getrandom the name only has to vary per attempt.
    static unsigned counter = 0;
    unsigned mix = static_cast<unsigned>(::getpid()) * 2654435761U + ++counter * 40503U;
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(mix & 0xFF);
      mix = mix * 1103515245U + 12345U;
    }
  }
  std::string out;
  for (const auto b : bytes) {
    out += alphabet[b % (sizeof alphabet - 1)];
  }
  return out;
}

// Makes `temp` the file at `real`: exact mode, content, flushed to disk, renamed into place.
// `file` is closed on success.
Result<void> fill_and_rename(Fd& file, const std::filesystem::path& temp,
                             const std::filesystem::path& real, std::string_view bytes) {
  // The creation mask may have narrowed the mode further; the file is meant to be exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) {
    return Error::from_errno(errno);
  }
  SKARVEL_TRY(write_all(file.get(), bytes));
  if (::fsync(file.get()) != 0) {
    return Error::from_errno(errno);
  }
  SKARVEL_TRY(file.close());
  if (::rename(temp.c_str(), real.c_str()) != 0) {
    return Error::from_errno(errno);
  }
  return {};
}

// Reads the directory `dir_fd` from its start through a stream of its own; `dir_fd` stays open.
// `each(name, directory)` gets every entry but "." and ".." (a link is never a directory) and
// answers 0 to go on or an errno value to stop with. 0 at the end, else the errno value.
template <typename Each> int each_entry(int dir_fd, Each&& each) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return errno;
  }
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> owned(stream, ::closedir);
  // The copy shares the offset of `dir_fd`, which an earlier reading left at the end.
  ::rewinddir(stream);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      return errno;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
          continue;
        }
        return errno;
      }
      directory = S_ISDIR(st.st_mode);
    }
    if (const int err = each(name, directory); err != 0) {
      return err;
    }
  }
}

// A directory on the way down of `remove_tree`: its name in its parent, its identity, so that
// it is known again when reached back through "..", and its subdirectories still to remove.
struct Level {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> pending;
  bool scanned = false;
};

// Opens the directory `name` of `parent` for reading into `dir`, never through a link, and
// gives a directory of ours the owner permissions that emptying it needs. Fills in its
// identity. 0, or the errno value of the failure.
int open_tree_dir(int parent, const std::string& name, Level& level, Fd& dir) {
  // O_PATH needs no permission on the directory itself, so one without any can still be fixed.
  const Fd path(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!path || ::fstat(path.get(), &st) != 0) {
    return errno;
  }
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid()) {
    // Through the descriptor's own entry: the name could meanwhile be a link to anything.
    const std::string self = fmt::format("/proc/self/fd/{}", path.get());
    (void)::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU);
  }
  dir.reset(::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir ? 0 : errno;
}

// "a/b/c" for the levels from the top of the tree down, and `last` below them when given.
std::string tree_path(const std::vector<Level>& levels, std::string_view last = {}) {
  std::string path;
  for (const Level& level : levels) {
    path += path.empty() ? "" : "/";
    path += level.name;
  }
  if (!last.empty()) {
    path += path.empty() ? "" : "/";
    path += last;
  }
  return path;
}

} // namespace

Fd::Fd(Fd&& other) noexcept : m_fd(other.release()) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) noexcept {
  if (m_fd >= 0) {
    // Kept, so that `reset(::open(...))` can still report why the open failed.
    const int saved = errno;
    (void)::close(m_fd);
    errno = saved;
  }
  m_fd = fd;
}

int Fd::release() noexcept { return std::exchange(m_fd, -1); }

Result<void> Fd::close() {
  if (m_fd >= 0 && ::close(release()) != 0) {
    return Error::from_errno(errno);
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::from_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd, std::optional<std::size_t> stop_after) {
  std::string data;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::from_errno(errno);
    }
    if (n == 0) {
      return data;
    }
    data.append(buffer.data(), static_cast<std::size_t>(n));
    if (stop_after && data.size() > *stop_after) {
      return data;
    }
  }
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return Error::from_errno(errno);
  }
  return read_all(file.get());
}

Result<Fd> open_no_link(const std::filesystem::path& path, int flags, mode_t mode) {
  Fd file(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) {
    const int err = errno;
    if (err == ELOOP && is_link(path)) {
      return link_refused();
    }
    return Error::from_errno(err);
  }
  return file;
}

Result<void> write_private(const std::filesystem::path& path, std::string_view bytes, Links links) {
  std::filesystem::path real = path;
  if (links == Links::follow) {
    SKARVEL_TRY_ASSIGN(real, resolve_links(path));
  } else if (is_link(path)) {
    return link_refused();
  }
  std::filesystem::path dir = real.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  const std::string base = real.filename().string();

  Fd file;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temp = dir / fmt::format(".{}.tmp-{}", base, random_suffix());
    file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file && errno != EEXIST) {
      return Error::from_errno(errno);
    }
  }
  if (!file) {
    return Error::from_errno(EEXIST);
  }
  if (auto done = fill_and_rename(file, temp, real, bytes); !done) {
    file.reset();
    ::unlink(temp.c_str());
    return done;
  }
  // Makes the rename itself durable; a directory that cannot be synced does not undo the write.
  if (const Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) {
    (void)::fsync(dir_fd.get());
  }
  return {};
}

Result<void>
write_private_keeping_backup(const std::filesystem::path& path, std::string_view bytes,
                             const std::function<std::string(std::string_view previous)>& kept) {
  const std::filesystem::path backup = path.string() + std::string(backup_suffix);
  if (const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); file) {
    SKARVEL_TRY_ASSIGN(const std::string previous, read_all(file.get()),
                       "could not keep the previous file as {}", backup.string());
    SKARVEL_TRY(write_private(backup, kept ? kept(previous) : previous),
                "could not keep the previous file as {}", backup.string());
  } else if (errno != ENOENT) {
    return Error::from_errno(errno).context("could not keep the previous file as {}",
                                            backup.string());
  }
  return write_private(path, bytes);
}

Result<std::vector<DirEntry>> read_dir(int dir_fd) {
  std::vector<DirEntry> entries;
  const int err = each_entry(dir_fd, [&](std::string_view name, bool directory) {
    entries.push_back({std::string(name), directory});
    return 0;
  });
  if (err != 0) {
    return Error::from_errno(err);
  }
  return entries;
}

Result<void> remove_tree(int dir_fd, std::string_view name) {
  const std::string top(name);
  struct stat st {};
  if (::fstatat(dir_fd, top.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return Error::from_errno(errno).context("could not remove {}", top);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, top.c_str(), 0) != 0 && errno != ENOENT) {
      return Error::from_errno(errno).context("could not remove {}", top);
    }
    return {};
  }

  // Depth first, with one directory open at a time: a parent is reached again through "..",
  // so a deep tree needs no descriptor per level.
  std::vector<Level> levels;
  levels.push_back({top});
  Fd current;
  if (const int err = open_tree_dir(dir_fd, top, levels.back(), current); err != 0) {
    return Error::from_errno(err).context("could not remove {}", top);
  }
  while (!levels.empty()) {
    Level& level = levels.back();
    if (!level.scanned) {
      // Files go at once, subdirectories after this reading. A reading that removed something
      // is followed by another: a directory that changes while it is read may hide entries.
      level.pending.clear();
      bool removed = false;
      std::string failed;
      const int err = each_entry(current.get(), [&](std::string_view entry, bool directory) {
        if (directory) {
          level.pending.emplace_back(entry);
          return 0;
        }
        const std::string file(entry);
        if (::unlinkat(current.get(), file.c_str(), 0) != 0 && errno != ENOENT) {
          const int unlink_error = errno;
          failed = file;
          return unlink_error;
        }
        removed = true;
        return 0;
      });
      if (err != 0) {
        return Error::from_errno(err).context("could not remove {}", tree_path(levels, failed));
      }
      level.scanned = !removed;
      continue;
    }
    if (!level.pending.empty()) {
      Level child{std::move(level.pending.back())};
      level.pending.pop_back();
      Fd opened;
      if (const int err = open_tree_dir(current.get(), child.name, child, opened); err != 0) {
        if (err == ENOENT) {
          continue;
        }
        return Error::from_errno(err).context("could not remove {}", tree_path(levels, child.name));
      }
      levels.push_back(std::move(child));
      current = std::move(opened);
      continue;
    }

    // Empty: remove it from its parent.
    const std::string path = tree_path(levels);
    const std::string done = std::move(level.name);
    levels.pop_back();
    Fd parent;
    int parent_fd = dir_fd;
    if (!levels.empty()) {
      parent.reset(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat parent_st {};
      if (!parent || ::fstat(parent.get(), &parent_st) != 0) {
        return Error::from_errno(errno).context("could not remove {}", path);
      }
      if (parent_st.st_dev != levels.back().dev || parent_st.st_ino != levels.back().ino) {
        return Error("the directory was moved while it was removed")
            .context("could not remove {}", path);
      }
      parent_fd = parent.get();
    }
    current.reset();
    if (::unlinkat(parent_fd, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Error::from_errno(errno).context("could not remove {}", path);
    }
    current = std::move(parent);
  }
  return {};
}

Result<void> make_private_dir(int dir_fd, const std::string& name) {
  if (::mkdirat(dir_fd, name.c_str(), 0700) == 0) {
    // A umask may have taken the owner's own bits.
    if (::fchmodat(dir_fd, name.c_str(), 0700, 0) != 0) {
      return Error::from_errno(errno);
    }
    return {};
  }
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return {};
  }
  return Error::from_errno(err == EEXIST ? ENOTDIR : err);
}

Result<void> make_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (part == "/" || part.empty() || part == ".") {
      continue;
    }
    if (::mkdir(partial.c_str(), 0700) == 0) {
      (void)::chmod(partial.c_str(), 0700);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    return Error::from_errno(err).context("could not create {}", partial.string());
  }
  return {};
}

} // namespace skarvel::io
