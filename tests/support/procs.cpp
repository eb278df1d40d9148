/*
 * Answers questions about running processes from /proc. proc() parses one process; processes()
 * applies it to every numeric directory, descendants() searches that list by parent pid, and
 * child_with() applies it to one parent's children. Nothing is cached between calls, so an answer
 * may be out of date as soon as it is returned.
 */
#include "tests/support/procs.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tests/support/console.hpp"
#include "tests/support/support.hpp"

namespace skarvel::test {

namespace fs = std::filesystem;

std::optional<Proc> proc(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  // The name in parentheses may itself hold spaces or ')', so fields are counted from the last
  // one: in "42 (a) b) S 7 1" the state S stands two past it and the parent pid 7 four past it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) {
    return std::nullopt;
  }
  Proc p;
  p.pid = pid;
  p.state = stat[close + 2];
  p.ppid = static_cast<pid_t>(std::stol(stat.substr(close + 4)));
  p.cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
  for (char& c : p.cmdline) {
    c = c == '\0' ? ' ' : c;
  }
  return p;
}

std::vector<Proc> processes() {
  std::vector<Proc> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      if (auto p = proc(static_cast<pid_t>(std::stol(name)))) {
        all.push_back(std::move(*p));
      }
    }
  }
  return all;
}

std::vector<Proc> descendants(pid_t root) {
  const auto all = processes();
  std::vector<Proc> found;
  // Parents still to be searched, all against the one listing above; `root` itself is not part of
  // the result.
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& p : all) {
      if (p.ppid == parent && p.state != 'Z') {
        found.push_back(p);
        parents.push_back(p.pid);
      }
    }
  }
  return found;
}

bool alive(pid_t pid) {
  const auto p = proc(pid);
  return p && p->state != 'Z' && p->state != 'X';
}

bool dying(pid_t pid) {
  for (const auto& line : lines_of(read_file(fmt::format("/proc/{}/status", pid)))) {
    if (line.starts_with("SigPnd:\t") || line.starts_with("ShdPnd:\t")) {
      // Signal n is bit n-1 of the hexadecimal mask, so SIGKILL (9) is 0x100. Both labels are 8
      // characters long, tab included.
      if ((std::stoull(line.substr(8), nullptr, 16) & (1ULL << (SIGKILL - 1))) != 0) {
        return true;
      }
    }
  }
  return false;
}

bool holds(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_ec;
    // Compares the link's text, so `file` must be the absolute, symlink-free path the kernel
    // reports.
    if (fs::read_symlink(fd.path(), link_ec) == file) {
      return true;
    }
  }
  return false;
}

std::optional<Proc> child_with(pid_t root, const std::vector<std::string>& words) {
  std::vector<Proc> children;
  const std::string listed = read_file(fmt::format("/proc/{}/task/{}/children", root, root));
  for (std::size_t at = 0; at < listed.size();) {
    const std::size_t end = listed.find(' ', at);
    const std::string word = listed.substr(at, end - at);
    if (!word.empty()) {
      if (auto p = proc(static_cast<pid_t>(std::stol(word))); p && p->state != 'Z') {
        children.push_back(std::move(*p));
      }
    }
    // With "12 15 " `at` goes 0, 3, 6 and the loop ends at the size.
    at = end == std::string::npos ? listed.size() : end + 1;
  }
  for (const auto& p : children) {
    bool all = true;
    for (const auto& word : words) {
      all = all && p.cmdline.find(word) != std::string::npos;
    }
    if (all) {
      return p;
    }
  }
  return std::nullopt;
}

void reap_orphans() {
  for (const auto& p : processes()) {
    // Takes any ended child, adopted or not; a later wait for it finds no exit status.
    if (p.ppid == ::getpid() && p.state == 'Z') {
      siginfo_t info{};
      (void)::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG);
    }
  }
}

} // namespace skarvel::test
