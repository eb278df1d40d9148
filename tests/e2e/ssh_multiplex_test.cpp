// One SSH connection per target per command: the built binary against a private sshd whose
// log counts the logins, with the master connection's socket and process looked for after each
// command, whatever way it ended.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::lines_of;
using test::snapshot_of;

// The lines of `text` that are ours: ssh's note on a first contact with a host left out.
std::vector<std::string> ours(const std::string& text) {
  std::vector<std::string> kept;
  for (const auto& line : lines_of(text)) {
    if (!line.starts_with("Warning: Permanently added ")) {
      kept.push_back(line);
    }
  }
  return kept;
}

class SshMultiplex : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_sshd.ok(), m_sshd.error());
    test::write_file(m_src / "a.txt", "alpha\n");
    fs::create_directories(m_dest);
    fs::create_directories(m_runtime);
    fs::permissions(m_runtime, fs::perms::owner_all);
    m_env.set("XDG_RUNTIME_DIR", m_runtime.string());
  }

  Target target(bool multiplex = true) const {
    Target t = m_sshd.target("nas", m_dest.string());
    t.sources = {m_src.string()};
    t.ssh_multiplex = multiplex;
    t.retention = Retention{.keep_last = 1};
    return t;
  }

  void save(const Target& target) const {
    Config config;
    config.targets = {target};
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // Where the sockets of the master connections go: the runtime folder of the runs.
  fs::path socket_dir() const { return m_runtime / "skarvel"; }

  // What a command left of its master connection: sockets, and processes naming one.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(socket_dir(), ec)) {
      if (entry.path().filename().string().starts_with("cm-")) {
        left.push_back("socket " + entry.path().string());
      }
    }
    for (const auto& line : test::all_command_lines()) {
      if (line.find(socket_dir().string() + "/cm-") != std::string::npos) {
        left.push_back("process " + line);
      }
    }
    return left;
  }

  // Runs the binary and returns its exit and how many logins the server accepted meanwhile.
  std::pair<process::Exit, std::size_t> counted(const std::vector<std::string>& args,
                                                const test::EnvPairs& extra = {}) const {
    const std::size_t before = m_sshd.accepted_logins();
    auto exit = m_env.skarvel(args, extra);
    return {std::move(exit), m_sshd.accepted_logins() - before};
  }

  // A first snapshot, and a clock one second on, so the next run makes another.
  std::string first_snapshot() const {
    const auto first = m_env.skarvel({"run"});
    EXPECT_EQ(first.code, 0) << first.out << first.err;
    test::next_second();
    return snapshot_of(first.out);
  }

  test::Sshd m_sshd;
  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
  fs::path m_dest = m_env.dir() / "backups";
  fs::path m_runtime = m_env.dir() / "runtime";
};

TEST_F(SshMultiplex, EachCommandLogsInOnceAndLeavesNoMaster) {
  save(target());
  const std::string old = first_snapshot();

  // The run transfers, finalizes and prunes the old snapshot through one login.
  const auto [run, run_logins] = counted({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run_logins, 1U) << run.out << run.err;
  EXPECT_EQ(ours(run.err), std::vector<std::string>{});
  const std::string snap = snapshot_of(run.out);
  const auto out = lines_of(run.out);
  ASSERT_GE(out.size(), 2U) << run.out;
  // The shown line is the one that ran: its transport goes through the shared connection.
  EXPECT_TRUE(out[1].starts_with("$ rsync ")) << out[1];
  EXPECT_NE(out[1].find(" -S " + socket_dir().string() + "/cm-"), std::string::npos) << out[1];
  EXPECT_NE(out[1].find(" -o ControlMaster=no"), std::string::npos) << out[1];
  const auto complete =
      std::find(out.begin(), out.end(), fmt::format("snapshot {} complete, latest updated", snap));
  ASSERT_LE(complete + 4, out.end()) << run.out;
  const std::vector<std::string> tail(complete, complete + 4);
  EXPECT_EQ(tail,
            (std::vector<std::string>{fmt::format("snapshot {} complete, latest updated", snap),
                                      "  prune: deleting 1 of 2 snapshot(s), keeping 1",
                                      "    - " + old, "  prune: done"}));
  EXPECT_FALSE(fs::exists(m_dest / "nas" / old));
  EXPECT_TRUE(fs::exists(m_dest / "nas" / snap / "src" / "a.txt"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  const fs::path restored = m_env.dir() / "restored";
  const struct {
    const char* label;
    std::vector<std::string> args;
  } commands[] = {
      {"list", {"list"}},     {"check", {"check", "-t", "nas"}},
      {"verify", {"verify"}}, {"verify --probe", {"verify", "--probe"}},
      {"prune", {"prune"}},   {"restore", {"restore", "-t", "nas", "--to", restored.string()}},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.label);
    const auto [exit, logins] = counted(c.args);
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    EXPECT_EQ(logins, 1U) << exit.out << exit.err;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  EXPECT_EQ(test::read_file(restored / "src" / "a.txt"), "alpha\n");
}

TEST_F(SshMultiplex, FailedCommandLeavesNoMaster) {
  // The destination's parent is a file: the transfer fails after the master logged in.
  test::write_file(m_env.dir() / "blocker", "");
  Target t = target();
  t.dest = (m_env.dir() / "blocker").string();
  save(t);
  const auto [run, logins] = counted({"run"});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_EQ(logins, 1U) << run.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SshMultiplex, TurnedOffEveryStepLogsInOnItsOwn) {
  save(target(false));
  EXPECT_NE(test::read_file(m_env.config()).find("ssh_multiplex = false"), std::string::npos);
  const std::string old = first_snapshot();
  const auto [run, logins] = counted({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // Transfer and finalize (which lists for the prune, and whose shell then takes the
  // deletion): the first run left no work to clear.
  EXPECT_EQ(logins, 2U) << run.out << run.err;
  EXPECT_EQ(run.out.find("ControlMaster"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(m_dest / "nas" / old));
  EXPECT_EQ(ours(run.err), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The socket of the shared connection goes where sockets go, however long the path of the home
// or the cache folder: without a runtime folder, to a private folder of its own in /tmp.
TEST_F(SshMultiplex, LongHomeWithoutRuntimeFolderStillLogsInOnce) {
  const fs::path home = m_env.dir() / std::string(100 - m_env.dir().string().size() - 1, 'h');
  ASSERT_EQ(home.string().size(), 100U);
  fs::create_directories(home);
  m_env.set("HOME", home.string());
  m_env.set("XDG_CACHE_HOME", "");
  m_env.set("XDG_RUNTIME_DIR", "");
  save(target());
  const std::string old = first_snapshot();

  const auto [run, run_logins] = counted({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run_logins, 1U) << run.out << run.err;
  EXPECT_EQ(ours(run.err), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(m_dest / "nas" / old));
  // "-S /tmp/skarvel-{pid}-XXXXXX/cm-{pid}-0": a folder made for it, gone with it.
  const std::string shown = lines_of(run.out).at(1);
  const auto at = shown.find(" -S /tmp/skarvel-");
  ASSERT_NE(at, std::string::npos) << shown;
  const fs::path socket = shown.substr(at + 4, shown.find(' ', at + 4) - at - 4);
  EXPECT_TRUE(socket.filename().string().starts_with("cm-")) << shown;
  EXPECT_FALSE(fs::exists(socket.parent_path())) << socket;

  const fs::path restored = m_env.dir() / "restored";
  const struct {
    const char* label;
    std::vector<std::string> args;
  } commands[] = {
      {"list", {"list"}},
      {"check", {"check", "-t", "nas"}},
      {"verify", {"verify"}},
      {"prune", {"prune"}},
      {"restore", {"restore", "-t", "nas", "--to", restored.string()}},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.label);
    const auto [exit, logins] = counted(c.args);
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    EXPECT_EQ(logins, 1U) << exit.out << exit.err;
    EXPECT_EQ(ours(exit.err), std::vector<std::string>{});
  }
  EXPECT_EQ(test::read_file(restored / "src" / "a.txt"), "alpha\n");
}

TEST_F(SshMultiplex, PassphraseKeyIsAskedForOnce) {
  Target t = target();
  t.key = m_sshd.passphrase_key().string();
  t.password = "env:SKARVEL_TEST_PASSPHRASE";
  save(t);
  const test::EnvPairs passphrase{{"SKARVEL_TEST_PASSPHRASE", test::Sshd::passphrase}};
  const auto [first, first_logins] = counted({"run"}, passphrase);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(first_logins, 1U) << first.err;
  test::next_second();
  const auto [second, second_logins] = counted({"run"}, passphrase);
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_EQ(second_logins, 1U) << second.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SshMultiplex, SignalsLeaveNoMaster) {
  // With the failure ping hanging, a second signal meets the interrupted run still there.
  test::HttpServer http;
  SKARVEL_REQUIRE_SERVICE(http.started(), "HTTP server for pings");
  test::write_file(m_src / "big.bin", test::incompressible(768 * 1024));
  Target t = target();
  t.bwlimit = "64k";
  t.healthcheck = http.url("/ping/nas");
  save(t);
  const struct {
    const char* label;
    int signal;
    int count; // a second signal ends the run at once, by that signal
  } cases[] = {
      {"SIGINT", SIGINT, 1},
      {"SIGTERM", SIGTERM, 1},
      {"SIGTERM twice", SIGTERM, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(m_dest / "nas");
    http.set_hang(c.count == 2);
    test::BackgroundSkarvel run(m_env.with_config({"run"}), m_env.env(), m_env.dir());
    ASSERT_TRUE(run.started());
    // The master is up and rsync is writing through it.
    ASSERT_TRUE(run.wait_until(
        [&] {
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator(m_dest / "nas", ec)) {
            if (entry.path().filename().string().starts_with(".incomplete-")) {
              return true;
            }
          }
          return false;
        },
        15s))
        << run.out() << run.err();
    ASSERT_FALSE(leftovers().empty());
    const std::size_t pings = http.requests().size();
    run.signal(c.signal);
    if (c.count == 2) {
      ASSERT_TRUE(http.wait_for_requests(pings + 1, 10s));
      run.signal(c.signal);
    }
    const auto exit = run.wait(20s);
    if (c.count == 1) {
      EXPECT_EQ(exit.code, 1) << exit.err;
      EXPECT_TRUE(exit.err.ends_with("  interrupted\nerror: interrupted\n")) << exit.err;
      // Reaped before the run ended.
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(exit.signal, c.signal);
      // The run could not wait for it, but the master had the first signal and is going.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!leftovers().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
  }
}

} // namespace
} // namespace skarvel
