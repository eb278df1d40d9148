#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/run_env.hpp"

// What the fault tests share about the runs they interrupt.
namespace skarvel::test {

// Processes stopped (SIGSTOP) at a point of a run until the test lets them go on.
class Stopped {
public:
  void stop(pid_t pid);
  // SIGCONT to each, and forgets them.
  void go_on();
  // SIGKILL to each (a stopped process dies of it too), and forgets them.
  void kill_all();

private:
  std::vector<pid_t> m_pids;
};

// The snapshots `skarvel list` shows in `env`, newest first; a failed listing fails the test.
std::vector<std::string> listed_snapshots(const RunEnv& env);

// "backup ok" or "backup failed" for each backup the history of `env` recorded, in order.
std::vector<std::string> backup_outcomes(const RunEnv& env);

// A snapshot's files by path, with their contents.
using Tree = std::map<std::string, std::string>;

// After a fault: every snapshot of `expected` is listed, and every listed one holds what
// `expected` says of it, or `source` (the run the fault struck, made complete after all); the
// newest restores (`restore -t box` into `env`'s "restored") to the same. `contents` reads a
// snapshot's Documents folder at the destination. The names listed, newest first.
std::vector<std::string>
expect_only_complete(const RunEnv& env, const std::map<std::string, Tree>& expected,
                     const Tree& source, const std::function<Tree(const std::string&)>& contents);

} // namespace skarvel::test
