#include "engine/io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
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

Result<std::string> read_all(int fd) {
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
  }
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return Error::from_errno(errno);
  }
  return read_all(file.get());
}

Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  SKARVEL_TRY_ASSIGN(const std::filesystem::path real, resolve_links(path));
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

} // namespace skarvel::io
