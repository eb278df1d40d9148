/*
 * Holds processes at a chosen point of a run and checks what a fault left behind. The checks see
 * the backups as a user would, through the output of `list`, the history lines and a real restore,
 * and compare the files found with the trees the test expects. Mismatches are reported with
 * EXPECT, so one failure does not hide the following ones.
 */
#include "tests/support/fault_runs.hpp"

#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>

#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/support.hpp"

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
    // A snapshot line is two leading characters and a 19-character timestamp, 21 in all; other
    // lines of the listing are skipped.
    if (line.size() == 21 && snapshot::is_timestamp(line.substr(2))) {
      names.push_back(line.substr(2));
    }
  }
  return names;
}

std::vector<std::string> backup_outcomes(const RunEnv& env) {
  std::vector<std::string> outcomes;
  for (const auto& line : env.history()) {
    // The history is searched as plain text, so these fragments must match its JSON exactly,
    // without spaces. A backup line lacking "ok":true counts as failed.
    if (line.find(R"("op":"backup")") != std::string::npos) {
      outcomes.emplace_back(line.find(R"("ok":true)") != std::string::npos ? "backup ok"
                                                                           : "backup failed");
    }
  }
  return outcomes;
}

std::vector<std::string>
expect_only_complete(const RunEnv& env, const std::map<std::string, Tree>& expected,
                     const Tree& source, const std::function<Tree(const std::string&)>& contents) {
  // A listed name that `expected` does not know is taken for the interrupted run and must hold all
  // of `source`, so a partial snapshot shows up as a difference.
  const auto wanted = [&](const std::string& name) -> const Tree& {
    const auto it = expected.find(name);
    return it != expected.end() ? it->second : source;
  };
  const auto names = listed_snapshots(env);
  for (const auto& [name, files] : expected) {
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(contents(name), wanted(name));
  }
  // The restore names no snapshot and is compared with the first of the list, the newest. Without
  // any snapshot there is nothing to restore, and the loop above has already failed each one that
  // was expected.
  if (!names.empty()) {
    const auto to = env.dir() / "restored";
    const auto restored = env.skarvel({"restore", "-t", "box", "--to", to.string()});
    EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
    EXPECT_EQ(tree_of(to / "Documents"), wanted(names.front()));
  }
  return names;
}

} // namespace skarvel::test
