#include "tests/support/fault_runs.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"

namespace skarvel::test {

void Stopped::stop(pid_t pid) {
  ::kill(pid, SIGSTOP);
  m_pids.push_back(pid);
}

void Stopped::go_on() {
  for (const pid_t pid : m_pids) {
    ::kill(pid, SIGCONT);
  }
  m_pids.clear();
}

void Stopped::kill_all() {
  for (const pid_t pid : m_pids) {
    ::kill(pid, SIGKILL);
  }
  m_pids.clear();
}

std::vector<std::string> listed_snapshots(const RunEnv& env) {
  const auto exit = env.skarvel({"list"});
  EXPECT_EQ(exit.code, 0) << exit.err;
  std::vector<std::string> names;
  for (const auto& line : lines_of(exit.out)) {
    if (line.size() == 21 && snapshot::is_timestamp(line.substr(2))) {
      names.push_back(line.substr(2));
    }
  }
  return names;
}

std::vector<std::string> backup_outcomes(const RunEnv& env) {
  std::vector<std::string> outcomes;
  for (const auto& line : env.history()) {
    if (line.find(R"("op":"backup")") != std::string::npos) {
      outcomes.emplace_back(line.find(R"("ok":true)") != std::string::npos ? "backup ok"
                                                                           : "backup failed");
    }
  }
  return outcomes;
}

} // namespace skarvel::test
