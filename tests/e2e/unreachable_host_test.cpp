// An SSH host that cannot be reached: one that accepts the connection and never says a word,
// and a port where nothing listens. Every command fails soon, with ssh's reason, and tries
// the host no more often than it has steps that log in on their own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/planting.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Accepts every connection, writes a line for it to the file named second, holds it open and
// never sends anything.
constexpr const char* silent_server = R"(import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    with open(sys.argv[2], "a") as f:
        f.write("accepted\n")
)";

class UnreachableHost : public ::testing::Test {
protected:
  UnreachableHost()
      : m_port(test::free_port()),
        m_silent({"/usr/bin/python3", "-c", silent_server, std::to_string(m_port),
                  (m_env.dir() / "accepted").string()},
                 m_port, m_env.dir() / "silent.log") {}

  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_silent.ready(), "silent TCP server: " + m_silent.log());
    test::write_file(m_src / "a.txt", "alpha\n");
  }

  void save(int port, bool multiplex) const {
    Target t;
    t.name = "nas";
    t.host = "127.0.0.1";
    t.user = "backup";
    t.port = static_cast<std::uint16_t>(port);
    t.dest = (m_env.dir() / "backups").string();
    t.sources = {m_src.string()};
    t.ssh_multiplex = multiplex;
    t.retention = Retention{.keep_last = 1};
    m_env.save({t});
  }

  std::size_t accepted() const {
    return test::lines_of(test::read_file(m_env.dir() / "accepted")).size();
  }

  // The connections accepted once those a command made are all written down: the kernel takes
  // a connection before the server's accept() gets to it, which on a loaded machine can be
  // after the command has ended. Waits (a while at most) for `expected`, then a moment longer
  // for any beyond it.
  std::size_t settled_accepted(std::size_t expected) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (accepted() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);
    return accepted();
  }

  // Each command against the silent host: it fails within `limit`, after `connections`
  // attempts, saying that ssh timed out; `check` looks at the rest.
  struct Case {
    const char* label;
    Lines args;
    std::size_t connections;
  };
  void expect_quick_failures(bool multiplex, const std::vector<Case>& cases) {
    save(m_silent.port(), multiplex);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      const std::size_t before = settled_accepted(0);
      const auto started = std::chrono::steady_clock::now();
      const auto exit = m_env.skarvel(c.args);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(exit.code, 1) << exit.out << exit.err;
      // ssh's own limit is 8 s for each attempt.
      EXPECT_LT(took, c.connections * 8s + 10s) << exit.out << exit.err;
      EXPECT_EQ(settled_accepted(before + c.connections) - before, c.connections)
          << exit.out << exit.err;
      EXPECT_NE((exit.out + exit.err).find("Connection timed out during banner exchange"),
                std::string::npos)
          << exit.out << exit.err;
      EXPECT_EQ(exit.err.find("could not share one SSH connection"), std::string::npos) << exit.err;
      if (c.args.front() == "run") {
        EXPECT_FALSE(fs::exists(m_env.dir() / "backups" / "nas"));
        const auto shown = exit.out.find("$ rsync ");
        if (multiplex) {
          // Nothing is sent to a host that could not be reached.
          EXPECT_EQ(shown, std::string::npos) << exit.out;
        } else {
          ASSERT_NE(shown, std::string::npos) << exit.out;
          const std::string line = exit.out.substr(shown, exit.out.find('\n', shown) - shown);
          EXPECT_NE(line.find(" -e 'ssh -p " + std::to_string(m_silent.port()) +
                              " -o StrictHostKeyChecking=accept-new -o ServerAliveInterval=15 -o "
                              "ConnectTimeout=8'"),
                    std::string::npos)
              << line;
        }
      }
    }
  }

  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
  int m_port;
  test::BackgroundServer m_silent;
};

TEST_F(UnreachableHost, SharedConnectionFailsEachCommandOnItsFirstAttempt) {
  expect_quick_failures(true, {{"list", {"list"}, 1},
                               {"verify", {"verify"}, 1},
                               {"run", {"run"}, 1},
                               {"prune", {"prune"}, 1},
                               {"check", {"check", "-t", "nas"}, 1}});
}

TEST_F(UnreachableHost, SeparateLoginsEachGiveUpInTime) {
  // The clearing of earlier work and the transfer log in on their own.
  expect_quick_failures(false,
                        {{"list", {"list"}, 1}, {"verify", {"verify"}, 1}, {"run", {"run"}, 2}});
}

TEST_F(UnreachableHost, RefusedConnectionIsTheReason) {
  // Bound and released: nothing listens there.
  const int closed = test::free_port();
  save(closed, true);
  const std::string refused =
      fmt::format("ssh: connect to host 127.0.0.1 port {}: Connection refused", closed);
  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(test::lines_of(run.out), Lines{"== nas (backup@127.0.0.1) =="});
  EXPECT_EQ(test::lines_of(run.err),
            (Lines{"  ssh failed (exit 255): " + refused, "error: 1 target(s) failed"}));
  const auto verify = m_env.skarvel({"verify"});
  EXPECT_EQ(verify.code, 1);
  EXPECT_NE(verify.out.find("  ✗ SSH connection: " + refused + "\n"), std::string::npos)
      << verify.out;
  const auto list = m_env.skarvel({"list"});
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(test::lines_of(list.err), (Lines{"  ssh failed (exit 255): " + refused,
                                             "error: 1 target(s) could not be listed"}));
}

} // namespace
} // namespace skarvel
