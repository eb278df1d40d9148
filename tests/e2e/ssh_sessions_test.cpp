// How many ssh processes and logins each kind of command costs an SSH target, with the shared
// connection and without it: the steps that can go in one remote command do, and the deletions
// of a prune go to the shell of the step before them. The built binary under strace against a
// private sshd, whose log counts the logins.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/rclone_trace.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

class SshSessions : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_sshd.ok(), m_sshd.error());
    test::write_file(m_src / "a.txt", "alpha\n");
  }

  // A target of its own destination `dest`, keeping the last `keep_last` snapshots.
  void use(const std::string& dest, bool sharing, std::uint32_t keep_last) {
    m_root = m_env.dir() / dest / "nas";
    Target t = m_sshd.target("nas", (m_env.dir() / dest).string());
    t.sources = {m_src.string()};
    t.ssh_multiplex = sharing;
    t.retention = Retention{.keep_last = keep_last};
    m_env.save({t});
  }

  // The snapshots in the root, oldest first.
  std::vector<std::string> snapshots() const {
    std::vector<std::string> found;
    for (const auto& name : test::entries_of(m_root)) {
      if (snapshot::is_timestamp(name)) {
        found.push_back(name);
      }
    }
    return found;
  }

  test::Sshd m_sshd;
  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
  fs::path m_root;
};

// Each command after a run from here that ended well (or, for "first run", on a new
// destination): the ssh processes it starts (the master, rsync's ssh and each remote step) and
// the logins the server accepts. A run that prunes takes no step more than one that does not,
// whether its output goes to the terminal, to nothing (-q, as from cron) or to JSON lines.
TEST_F(SshSessions, EachCommandTakesTheFewestSessions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool first;              // on a destination that was never backed up
    std::uint32_t keep_last; // 1: the command deletes the snapshot made before it
    std::size_t shared_ssh, shared_logins, own_ssh, own_logins;
    std::size_t snapshots_after;
  };
  const std::vector<Case> cases = {
      // The clearing of what an earlier run may have left, the transfer and the finalize.
      {"first run", {"run"}, true, 10, 4, 1, 3, 3, 1},
      {"run", {"run"}, false, 10, 3, 1, 2, 2, 2},
      {"run that prunes", {"run"}, false, 1, 3, 1, 2, 2, 1},
      {"quiet run that prunes", {"-q", "run"}, false, 1, 3, 1, 2, 2, 1},
      {"run with JSON lines that prunes", {"run", "--json"}, false, 1, 3, 1, 2, 2, 1},
      // One remote command clears, lists and reads `latest`; its shell deletes.
      {"prune", {"prune"}, false, 1, 2, 1, 1, 1, 1},
      {"list", {"list"}, false, 10, 2, 1, 1, 1, 1},
  };
  int serial = 0;
  for (const bool sharing : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, sharing {}", c.name, sharing ? "on" : "off"));
      use(fmt::format("dest-{}", serial++), sharing, c.keep_last);
      if (!c.first) {
        const auto before = m_env.skarvel({"run"});
        ASSERT_EQ(before.code, 0) << before.out << before.err;
        test::next_second();
      }
      const std::size_t logins_before = m_sshd.accepted_logins();
      const fs::path trace = m_env.dir() / fmt::format("trace-{}", serial);
      const auto [exit, rclone] = test::traced_skarvel(m_env, c.args, trace);
      ASSERT_EQ(exit.code, 0) << exit.out << exit.err;
      EXPECT_EQ(test::starts_of(trace, "ssh"), sharing ? c.shared_ssh : c.own_ssh)
          << test::read_file(trace);
      EXPECT_EQ(m_sshd.accepted_logins() - logins_before, sharing ? c.shared_logins : c.own_logins);
      EXPECT_EQ(snapshots().size(), c.snapshots_after);
      // Nothing of the work is left, and the newest snapshot is whole.
      for (const auto& name : test::entries_of(m_root)) {
        EXPECT_FALSE(name.starts_with(snapshot::incomplete_prefix)) << name;
      }
      EXPECT_EQ(test::read_file(m_root / "latest" / "src" / "a.txt"), "alpha\n");
      test::next_second();
    }
  }
}

} // namespace
} // namespace skarvel
