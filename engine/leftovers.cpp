#include "engine/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "engine/io.hpp"
#include "engine/paths.hpp"
#include "engine/probe.hpp"
#include "engine/text.hpp"

namespace skarvel::leftovers {
namespace {

namespace fs = std::filesystem;

// The scratch folders `paths::Scratch` makes, by prefix.
constexpr std::string_view scratch_prefixes[] = {"probe-", "markers-"};
constexpr std::string_view socket_prefix = "cm-";

std::optional<std::string> comm_of(const std::string& pid) {
  auto comm = io::read_file(fmt::format("/proc/{}/comm", pid));
  if (!comm) {
    return std::nullopt;
  }
  return std::string(text::trim(*comm));
}

const std::optional<std::string>& own_comm() {
  static const std::optional<std::string> comm = comm_of("self");
  return comm;
}

bool gone(std::string_view name, std::string_view prefix) {
  const auto pid = owner_pid(name, prefix);
  return pid && !running_instance(*pid);
}

// The entries of an open folder; none when it could not be opened or read.
std::vector<io::DirEntry> entries_of(const io::Fd& dir) {
  if (!dir) {
    return {};
  }
  auto entries = io::read_dir(dir.get());
  return entries ? std::move(*entries) : std::vector<io::DirEntry>{};
}

// Removes the leftovers of processes gone from one folder of ours: scratch folders and
// sockets (ssh's temporary names for them too), nothing of any other kind.
void clear_folder(const fs::path& dir) {
  const io::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (const auto& entry : entries_of(fd)) {
    if (entry.directory) {
      const bool scratch =
          std::any_of(std::begin(scratch_prefixes), std::end(scratch_prefixes),
                      [&](std::string_view prefix) { return gone(entry.name, prefix); });
      if (scratch) {
        (void)io::remove_tree(fd.get(), entry.name);
      }
      continue;
    }
    struct stat st {};
    if (gone(entry.name, socket_prefix) &&
        ::fstatat(fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode)) {
      ::unlinkat(fd.get(), entry.name.c_str(), 0);
    }
  }
}

// Our socket folders in /tmp: made by mkdtemp, ours, and of a process gone.
void clear_tmp() {
  const io::Fd fd(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& entry : entries_of(fd)) {
    struct stat st {};
    if (!entry.directory || !gone(entry.name, tmp_dir_prefix) ||
        ::fstatat(fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    (void)io::remove_tree(fd.get(), entry.name);
  }
}

} // namespace

bool running_instance(long pid) {
  if (pid == static_cast<long>(::getpid())) {
    return true;
  }
  if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
    return false;
  }
  const auto comm = comm_of(std::to_string(pid));
  if (!comm) {
    // It may have ended since; a name that cannot be read otherwise tells nothing.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
  }
  // Every program of ours counts, whatever it is called: the engine also runs inside other
  // binaries (a test runner, a front-end), whose folders a command must not take for a dead
  // one's.
  return !own_comm() || *comm == *own_comm() || comm->starts_with("skarvel");
}

std::vector<long> running_instances() {
  std::vector<long> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
        name.size() > 9) {
      continue;
    }
    const long pid = std::stol(name);
    if (running_instance(pid)) {
      pids.push_back(pid);
    }
  }
  const long self = ::getpid();
  if (std::find(pids.begin(), pids.end(), self) == pids.end()) {
    pids.push_back(self);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<long> owner_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  constexpr std::size_t max_digits = 9;
  if (dash == 0 || dash == std::string_view::npos || dash > max_digits ||
      rest.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stol(std::string(rest.substr(0, dash)));
}

void clear_local() {
  // Every folder `paths::runtime_or_cache_dir` may name: a command run with other variables
  // (from cron, say) left its files in another of them.
  std::vector<fs::path> dirs;
  const auto add = [&](std::optional<std::string> base, std::string_view below) {
    if (base) {
      fs::path dir = fs::path(*base) / below / "skarvel";
      if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
        dirs.push_back(std::move(dir));
      }
    }
  };
  add(paths::env_value("XDG_RUNTIME_DIR"), "");
  add(paths::env_value("XDG_CACHE_HOME"), "");
  add(paths::env_value("HOME"), ".cache");
  for (const auto& dir : dirs) {
    clear_folder(dir);
  }
  clear_tmp();
}

void clear_probe_folders(int dir_fd) {
  const auto entries = io::read_dir(dir_fd);
  for (const auto& entry : entries ? *entries : std::vector<io::DirEntry>{}) {
    if (entry.directory && gone(entry.name, probe::folder_prefix)) {
      (void)io::remove_tree(dir_fd, entry.name);
    }
  }
}

} // namespace skarvel::leftovers
