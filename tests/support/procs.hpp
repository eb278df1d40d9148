#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace skarvel::test {

// One process as /proc shows it.
struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string cmdline; // arguments joined by spaces
};

// The process `pid`; nothing once it is gone.
std::optional<Proc> proc(pid_t pid);
// Every process on the machine.
std::vector<Proc> processes();
// Every living descendant of `root`.
std::vector<Proc> descendants(pid_t root);
// True while the process has not ended (a zombie has).
bool alive(pid_t pid);
// True when a SIGKILL waits for the process: it is as good as gone.
bool dying(pid_t pid);
// True when the process has the file open.
bool holds(pid_t pid, const std::filesystem::path& file);
// The first living child of `root` whose command line holds every one of `words`. Only the
// children are read (skarvel has one thread), not all of /proc: a tool that marks a point may do
// its work within milliseconds of its start.
std::optional<Proc> child_with(pid_t root, const std::vector<std::string>& words);
// Reaps the orphans that came to this process (a child subreaper) and have ended.
void reap_orphans();

// Polls until `found` gives a value; nothing when `time` ran out. The process is watched, not
// waited for: the tool that marks a point may start and end within a few milliseconds.
template <typename F>
auto poll_for(F found, std::chrono::milliseconds time = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + time;
  for (;;) {
    auto value = found();
    if (value || std::chrono::steady_clock::now() > end) {
      return value;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

} // namespace skarvel::test
