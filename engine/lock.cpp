#include "engine/lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/paths.hpp"
#include "engine/process.hpp"
#include "engine/text.hpp"

namespace skarvel::lock {
namespace {

// The backend as the identity spells it: "Ssh", "Rclone", "Ftp" or "Local".
std::string backend_label(Backend backend) {
  std::string label(to_string(backend));
  label.front() = static_cast<char>(label.front() - 'a' + 'A');
  return label;
}

// Length of the UTF-8 sequence that starts with `lead`; stray bytes count as one character.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  return 1;
}

bool is_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

struct LockDir {
  std::filesystem::path path;
  bool ours = false; // our own cache directory, not the shared temporary directory
};

LockDir lock_dir() {
  if (auto cache = paths::cache_dir()) {
    return {std::move(*cache), true};
  }
  return {paths::env_value("TMPDIR").value_or("/tmp"), false};
}

std::filesystem::path clean_note(const Target& target, std::string_view kind = "clean") {
  std::string name = file_name(target);
  name.replace(name.size() - std::string_view(".lock").size(), std::string::npos,
               fmt::format(".{}", kind));
  return lock_dir().path / name;
}

} // namespace

TargetLock& TargetLock::operator=(TargetLock&& other) noexcept {
  if (this != &other) {
    unlock();
    m_fd = std::move(other.m_fd);
  }
  return *this;
}

TargetLock::~TargetLock() { unlock(); }

void TargetLock::unlock() noexcept {
  if (m_fd) {
    process::withdraw(m_fd.get());
    (void)::flock(m_fd.get(), LOCK_UN);
  }
}

std::uint64_t fnv1a64(std::string_view data) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : data) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string sanitize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const auto lead = static_cast<unsigned char>(name[i]);
    if (lead < 0x80) {
      out += is_kept(name[i]) ? name[i] : '_';
      ++i;
      continue;
    }
    // One '_' per character, so step over the continuation bytes that really follow.
    std::size_t length = sequence_length(lead);
    std::size_t step = 1;
    while (step < length && i + step < name.size() &&
           (static_cast<unsigned char>(name[i + step]) & 0xC0) == 0x80) {
      ++step;
    }
    out += '_';
    i += step;
  }
  return out;
}

std::string identity(const Target& target) {
  std::string_view dest = target.dest;
  while (!dest.empty() && dest.back() == '/') {
    dest.remove_suffix(1);
  }
  return fmt::format("{}/{}/{}/{}/{}", backend_label(target.backend), text::trim(target.host),
                     target.port, dest, target.name);
}

std::string file_name(const Target& target) {
  // The readable part is only for people; the hash keeps names unique, so a very long target
  // name is cut to keep the file name within the 255 bytes a file system allows.
  std::string readable = sanitize_name(target.name);
  if (readable.size() > max_readable_name) {
    readable.resize(max_readable_name);
  }
  return fmt::format("skarvel-{}-{:016x}.lock", readable, fnv1a64(identity(target)));
}

Result<TargetLock> acquire(const Target& target) {
  const LockDir dir = lock_dir();
  // Only our own cache directory is created and made private; the shared temporary directory
  // of the fallback keeps its own permissions (a 0700 /tmp would break every other user).
  if (dir.ours) {
    std::error_code ec;
    std::filesystem::create_directories(dir.path, ec);
    std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }

  const std::filesystem::path file = dir.path / file_name(target);
  // O_NOFOLLOW: in the shared /tmp fallback a planted symlink must not redirect the open.
  io::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return Error::from_errno(errno).context("could not open lock file {}", file.string());
  }
  int rc = 0;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return Error::make("target '{}' is busy — another Skarvel run (CLI or desktop app) is "
                         "already backing up or pruning it",
                         target.name);
    }
    return Error::from_errno(err).context("could not lock {}", file.string());
  }
  // Our children hold the lock too: killed alone, we leave it held until the last of the tools
  // we started (and their descendants) has stopped working on the target.
  if (auto handed = process::hand_down(fd.get()); !handed) {
    return std::move(handed).error().context("could not lock {}", file.string());
  }
  return TargetLock(std::move(fd));
}

bool lists_lock(std::string_view proc_locks, unsigned major, unsigned minor, std::uint64_t inode) {
  // "1: FLOCK  ADVISORY  WRITE 4711 08:02:131090 0 EOF"; a waiter's line has "->" after the
  // number. The device is printed in hex, the inode in decimal.
  const std::string wanted = fmt::format("{:02x}:{:02x}:{}", major, minor, inode);
  for (const std::string_view line : text::lines(proc_locks)) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t start = line.find_first_not_of(' ', at);
      if (start == std::string_view::npos) {
        break;
      }
      const std::size_t end = std::min(line.find(' ', start), line.size());
      words.push_back(line.substr(start, end - start));
      at = end;
    }
    if (words.size() >= 6 && words[1] != "->" && words[5] == wanted) {
      return true;
    }
  }
  return false;
}

Result<bool> held(const Target& target) {
  const std::filesystem::path file = lock_dir().path / file_name(target);
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    return Error::from_errno(errno).context("could not check lock file {}", file.string());
  }
  SKARVEL_TRY_ASSIGN(const std::string locks, io::read_file("/proc/locks"),
                     "could not read /proc/locks");
  return lists_lock(locks, ::major(info.st_dev), ::minor(info.st_dev),
                    static_cast<std::uint64_t>(info.st_ino));
}

void mark_clean(const Target& target, std::string_view key) { mark_note(target, "clean", key); }

bool take_clean(const Target& target, std::string_view key) {
  return take_note(target, "clean", key);
}

void mark_note(const Target& target, std::string_view kind, std::string_view key) {
  const std::filesystem::path note = clean_note(target, kind);
  std::filesystem::path part = note;
  part += fmt::format(".{}", ::getpid());
  ::unlink(part.c_str());
  // O_EXCL and O_NOFOLLOW: in the shared /tmp fallback nothing planted there is written through.
  // Not synced: a note lost to a crash only brings the clearing back.
  io::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return;
  }
  if (!io::write_all(fd.get(), key) || !fd.close() || ::rename(part.c_str(), note.c_str()) != 0) {
    ::unlink(part.c_str());
  }
}

bool take_note(const Target& target, std::string_view kind, std::string_view key) {
  const std::filesystem::path note = clean_note(target, kind);
  const io::Fd fd(::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return false;
  }
  struct stat st {};
  const bool ours = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  // Removed before anything else happens, whatever it holds. Not synced either: the work the
  // note is taken before outlasts the file system's write-back of the removal, and a note that
  // came back after a crash would only mean a run that does not resume; its finalize still
  // clears.
  if (::unlink(note.c_str()) != 0 || !ours) {
    return false;
  }
  const auto held = io::read_all(fd.get());
  return held && *held == key;
}

} // namespace skarvel::lock
