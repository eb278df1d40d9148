/*
 * Inspects snapshot roots and running processes for tests that kill a run midway. wait_for brings
 * a run to the chosen cut point by polling /proc or a marker file; the two expect functions then
 * compare what is on disk with what should have survived or been cleaned up. Process states are
 * read from /proc, so the answers hold only for the moment of the look.
 */
#include "tests/support/snapshot_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/owner.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"
#include "tests/support/console.hpp"
#include "tests/support/support.hpp"

namespace skarvel::test {

namespace fs = std::filesystem;

bool is_subvolume(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == 256;
}

int write_error(const fs::path& dir) {
  const fs::path file = dir / "written-later";
  // O_EXCL makes a file that is already there an error (EEXIST), so 0 means a new file really was
  // created. On a read-only snapshot the result is EROFS.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errno;
  }
  ::close(fd);
  fs::remove(file);
  return 0;
}

std::vector<std::string> listed(const std::string& out) {
  std::vector<std::string> names;
  for (const auto& line : lines_of(out)) {
    const std::string name(text::trim(line));
    if (snapshot::is_timestamp(name)) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> leftovers_in(const fs::path& root) {
  std::vector<std::string> left;
  for (const auto& name : entries_of(root)) {
    if (name != "latest" && name != owner::file_name && !snapshot::is_timestamp(name)) {
      left.push_back(name);
    }
  }
  return left;
}

std::optional<pid_t> child_with(pid_t parent, const std::string& word) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = read_file(entry.path() / "stat");
    // The stat line reads like "4321 (rsync) S 4300 ...". The name may itself hold spaces or
    // parentheses, so the last ')' is the fixed point: two characters on is the state, four on the
    // parent's pid, where stol stops at the next space. Zombies are passed over.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size() || stat[close + 2] == 'Z' ||
        std::stol(stat.substr(close + 4)) != parent) {
      continue;
    }
    std::string cmdline = read_file(entry.path() / "cmdline");
    // Arguments are separated by NULs; as spaces they let a word such as "rsync " match a whole
    // program name followed by its arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(word) != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

bool zombie_or_gone(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  // A text without ')' is taken to mean that the process is gone.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  // The condition is checked before the clock, so it is asked at least once even with no time to
  // wait. The short sleep is there to catch states that last only briefly.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

void expect_listed_as_before(const fs::path& root, const Trees& expected,
                             const std::string& list_out) {
  std::vector<std::string> names;
  for (const auto& [name, tree] : expected) {
    // The map runs in ascending name order, which for timestamps is oldest first; inserting at the
    // front turns it into newest first.
    names.insert(names.begin(), name);
    EXPECT_EQ(tree_of(root / name), tree) << name;
  }
  EXPECT_EQ(listed(list_out), names) << list_out;
}

void expect_sealed_and_clean(const fs::path& root, const std::string& next, const fs::path& src) {
  EXPECT_EQ(leftovers_in(root), std::vector<std::string>{});
  for (const auto& name : entries_of(root)) {
    if (name != "latest" && name != owner::file_name) {
      EXPECT_TRUE(is_subvolume(root / name)) << name;
      EXPECT_EQ(write_error(root / name), EROFS) << name;
    }
  }
  // The source's folder name is part of the path: a `src` of /x/data is compared with
  // root/next/data.
  EXPECT_EQ(tree_of(root / next / src.filename()), tree_of(src));
}

void wait_for(CutPoint point, BackgroundSkarvel& run, const std::function<bool()>& copying,
              const fs::path& mark) {
  switch (point) {
  case CutPoint::transfer:
    ASSERT_TRUE(poll_until([&] { return child_with(run.pid(), "rsync ") && copying(); }))
        << run.out() << run.err();
    // The pause lets rsync get further into the copy before the caller strikes.
    std::this_thread::sleep_for(300ms);
    break;
  case CutPoint::after_transfer: {
    std::optional<pid_t> rsync;
    ASSERT_TRUE(poll_until([&] { return (rsync = child_with(run.pid(), "rsync ")).has_value(); }))
        << run.out() << run.err();
    ::kill(run.pid(), SIGSTOP);
    // Only the run was stopped, so rsync goes on to its end. Its stopped parent cannot collect it,
    // which leaves a zombie, and cannot take the next step either; the run is still stopped when
    // this returns.
    ASSERT_TRUE(poll_until([&] { return zombie_or_gone(*rsync); }));
    break;
  }
  case CutPoint::publish:
  case CutPoint::deletion:
    ASSERT_TRUE(poll_until([&] { return fs::exists(mark); })) << run.out() << run.err();
    break;
  }
}

} // namespace skarvel::test
