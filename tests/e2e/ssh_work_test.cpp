// The work folders of an SSH target: what interrupted runs leave is cleared before a transfer
// only when this machine's last run may have left some, a prune hides its whole batch in one
// folder before removing it, and each command takes as few ssh processes and logins as its steps
// allow. The built binary against a private sshd, mostly with connection sharing off so that the
// server's log counts every step; strace counts the ssh processes.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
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
using namespace std::chrono_literals;
using test::lines_of;

// The pid of a living process whose command line (arguments joined by spaces) starts with
// `head` and holds `word`.
std::optional<pid_t> pid_with(const std::string& head, const std::string& word) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string line = test::read_file(entry.path() / "cmdline");
    for (char& c : line) {
      c = c == '\0' ? ' ' : c;
    }
    if (line.starts_with(head) && line.find(word) != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

bool has_line_starting(const std::string& text, const std::string& start) {
  for (const auto& line : lines_of(text)) {
    if (line.starts_with(start)) {
      return true;
    }
  }
  return false;
}

class SshWork : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_sshd.ok(), m_sshd.error());
    test::write_file(m_src / "a.txt", "alpha\n");
  }

  // A target of its own destination for each case: the note of a clean destination is kept
  // per destination.
  void use(const std::string& dest, std::uint32_t keep_last, const std::string& bwlimit = "",
           bool sharing = false) {
    m_root = m_env.dir() / dest / "nas";
    Target t = m_sshd.target("nas", (m_env.dir() / dest).string());
    t.sources = {m_src.string()};
    t.ssh_multiplex = sharing;
    t.retention = Retention{.keep_last = keep_last};
    t.bwlimit = bwlimit;
    Config config;
    config.targets = {t};
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // Runs the binary and returns its exit and how many logins the server accepted meanwhile.
  std::pair<process::Exit, std::size_t> counted(const std::vector<std::string>& args) const {
    const std::size_t before = m_sshd.accepted_logins();
    auto exit = m_env.skarvel(args);
    return {std::move(exit), m_sshd.accepted_logins() - before};
  }

  void ok(const std::vector<std::string>& args) const {
    const auto exit = m_env.skarvel(args);
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    test::next_second();
  }

  // The entries of the snapshot root whose names start with ".incomplete-".
  std::vector<std::string> work_folders() const {
    std::vector<std::string> found;
    for (const auto& name : test::entries_of(m_root)) {
      if (name.starts_with(snapshot::incomplete_prefix)) {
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

// Kills a run of `skarvel run` (its whole group) once its transfer has written into the work
// folder; the bandwidth limit keeps that transfer going long enough.
void kill_in_transfer(const test::RunEnv& env, const fs::path& root) {
  test::BackgroundSkarvel run(env.with_config({"run"}), env.env(), env.dir());
  ASSERT_TRUE(run.started());
  const bool writing = run.wait_until(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root, ec)) {
          if (entry.path().filename().string().starts_with(snapshot::incomplete_prefix) &&
              fs::exists(entry.path() / "src" / "a.txt")) {
            return true;
          }
        }
        return false;
      },
      60s);
  ASSERT_TRUE(writing) << run.out() << run.err();
  run.signal(SIGKILL, true);
  EXPECT_EQ(run.wait(30s).signal, SIGKILL);
}

// The clearing before a transfer is a login of its own. After a run, dry run or prune from
// here that ended well it has nothing to do and is left out; after a run cut short it comes
// back, and resumes from what that run sent.
TEST_F(SshWork, ClearingRunsOnlyAfterWorkMayHaveBeenLeft) {
  struct Case {
    const char* name;
    const char* dest;
    std::function<void()> before;
    std::size_t logins; // of the run that follows
    bool resumes;
  };
  const Case cases[] = {
      {"first run", "first", [] {}, 3, false},
      {"after a run", "after-run", [&] { ok({"run"}); }, 2, false},
      {"after a run and a dry run", "after-dry-run",
       [&] {
         ok({"run"});
         ok({"run", "--dry-run"});
       },
       2, false},
      {"after a run and a prune", "after-prune",
       [&] {
         ok({"run"});
         ok({"prune"});
       },
       2, false},
      {"after a run and one cut short in its transfer", "cut-short",
       [&] {
         ok({"run"});
         use("cut-short", 10, "64");
         test::write_file(m_src / "slow.bin", test::incompressible(256 * 1024));
         kill_in_transfer(m_env, m_root);
         use("cut-short", 10);
         test::next_second();
       },
       3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.dest, 10);
    c.before();
    const auto [run, logins] = counted({"run"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(logins, c.logins) << run.out << run.err;
    EXPECT_EQ(has_line_starting(run.out, "  resuming from interrupted snapshot "), c.resumes)
        << run.out;
    EXPECT_EQ(work_folders(), std::vector<std::string>{});
    EXPECT_EQ(test::read_file(m_root / "latest" / "src" / "a.txt"), "alpha\n");
    test::next_second();
  }
}

// A prune moves the snapshots it deletes into one hidden folder before it removes them: while
// the removal goes, no deleted snapshot is listed and nothing of one is left in the root. One
// that finishes leaves the kept snapshots alone; one cut short there leaves only the hidden
// folder, which the next run clears before its transfer.
TEST_F(SshWork, PruneHidesItsBatchInOneFolder) {
  for (const bool cut_short : {false, true}) {
    SCOPED_TRACE(cut_short ? "cut short" : "finished");
    use(cut_short ? "prune-cut" : "prune-done", 2);
    // Old snapshots a minute apart, a day ago; many files each, so the removal takes a while.
    const std::time_t base = std::time(nullptr) - 86400;
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
      names.push_back(snapshot::timestamp_at(base - 60 * (30 - i)));
      for (int f = 0; f < 400; ++f) {
        test::write_file(m_root / names.back() / "src" / fmt::format("{:03}.txt", f), "x");
      }
    }
    fs::create_directory_symlink(names.back(), m_root / "latest");
    const std::vector<std::string> kept(names.end() - 2, names.end());

    const std::size_t logins_before = m_sshd.accepted_logins();
    test::BackgroundSkarvel prune(m_env.with_config({"prune"}), m_env.env(), m_env.dir());
    ASSERT_TRUE(prune.started());
    const std::string hidden_prefix = (m_root / std::string(snapshot::deleting_prefix)).string();
    std::optional<pid_t> removing;
    ASSERT_TRUE(prune.wait_until(
        [&] {
          removing = pid_with("rm -rf -- ", hidden_prefix);
          if (removing) {
            ::kill(*removing, SIGSTOP);
          }
          return removing.has_value();
        },
        60s))
        << prune.out() << prune.err();

    std::vector<std::string> expected_root = kept;
    expected_root.emplace_back("latest");
    std::vector<std::string> root_now;
    std::vector<std::string> hidden;
    for (const auto& name : test::entries_of(m_root)) {
      if (name.starts_with(snapshot::deleting_prefix)) {
        hidden.push_back(name);
      } else {
        root_now.push_back(name);
      }
    }
    EXPECT_EQ(root_now, expected_root);
    ASSERT_EQ(hidden.size(), 1U) << fmt::format("{}", fmt::join(hidden, " "));
    EXPECT_TRUE(snapshot::is_timestamp(hidden[0].substr(snapshot::deleting_prefix.size())))
        << hidden[0];
    const auto inside = test::entries_of(m_root / hidden[0]);
    EXPECT_FALSE(inside.empty());
    for (const auto& name : inside) {
      EXPECT_TRUE(std::find(names.begin(), names.end() - 2, name) != names.end() - 2) << name;
    }

    if (cut_short) {
      prune.signal(SIGKILL, true);
      ::kill(*removing, SIGKILL);
      EXPECT_EQ(prune.wait(30s).signal, SIGKILL);
      const auto listed = m_env.skarvel({"list"});
      EXPECT_EQ(listed.code, 0) << listed.err;
      EXPECT_EQ(listed.out.find(names.front()), std::string::npos) << listed.out;
      test::next_second();
      // The clearing, the transfer and the finalize, whose shell then deletes the oldest kept
      // snapshot.
      const auto [run, logins] = counted({"run"});
      ASSERT_EQ(run.code, 0) << run.out << run.err;
      EXPECT_EQ(logins, 3U) << run.out << run.err;
      EXPECT_EQ(work_folders(), std::vector<std::string>{});
    } else {
      ::kill(*removing, SIGCONT);
      const auto done = prune.wait(60s);
      ASSERT_EQ(done.code, 0) << done.out << done.err;
      EXPECT_TRUE(has_line_starting(done.out, "  prune: deleting 28 of 30 snapshot(s), keeping 2"))
          << done.out;
      EXPECT_TRUE(has_line_starting(done.out, "  prune: done")) << done.out;
      EXPECT_EQ(test::entries_of(m_root), expected_root);
      // One for the clearing of interrupted work, the listing and the look at `latest`, whose
      // shell then takes the deletion.
      EXPECT_EQ(m_sshd.accepted_logins() - logins_before, 1U);
    }
  }
}

// A finalize that fails on the server ends the run with the server's reason, whether the tools'
// output reaches the terminal or not, and a prune does not follow it.
TEST_F(SshWork, AFailedFinalizeSaysWhy) {
  for (const bool quiet : {false, true}) {
    for (const bool sharing : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, sharing {}", quiet ? "quiet" : "terminal", sharing));
      use(fmt::format("finalize-{}-{}", quiet, sharing), 1, "", sharing);
      ok({"run"});
      // `latest` cannot be replaced: the snapshot is renamed, and the link step fails.
      fs::remove(m_root / "latest");
      test::write_file(m_root / "latest", "");
      const std::string latest = (m_root / "latest").string();
      const auto chattr = [&](const char* flag) {
        const auto done = process::run({.argv = {"chattr", flag, latest}});
        return done && done->code == 0;
      };
      ASSERT_TRUE(chattr("+i"));
      const auto run = m_env.skarvel(quiet ? std::vector<std::string>{"-q", "run"}
                                           : std::vector<std::string>{"run"});
      ASSERT_TRUE(chattr("-i"));
      EXPECT_EQ(run.code, 1) << run.out << run.err;
      EXPECT_NE(run.err.find(fmt::format(
                    "ln: failed to create symbolic link '{}': Operation not permitted", latest)),
                std::string::npos)
          << run.err;
      // The snapshot itself was made: the error says so, and it is listed.
      EXPECT_NE(run.err.find("is complete, but `latest` could not be pointed at it: "),
                std::string::npos)
          << run.err;
      EXPECT_EQ(run.err.find("will not be listed"), std::string::npos) << run.err;
      std::vector<std::string> made;
      for (const auto& name : test::entries_of(m_root)) {
        if (snapshot::is_timestamp(name)) {
          made.push_back(name);
        }
      }
      EXPECT_EQ(made.size(), 2U);
      const auto list = m_env.skarvel({"list"});
      for (const auto& name : made) {
        EXPECT_NE(list.out.find(name), std::string::npos) << list.out;
      }
      EXPECT_EQ(run.out.find("prune:"), std::string::npos) << run.out;
      test::next_second();
    }
  }
}

// Each command after a run from here that ended well (or, for "first run", on a new
// destination): the ssh processes it starts (the master, rsync's ssh and each remote step) and
// the logins the server accepts. A run that prunes takes no step more than one that does not,
// whether its output goes to the terminal, to nothing (-q, as from cron) or to JSON lines.
TEST_F(SshWork, EachCommandTakesTheFewestSessions) {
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
      use(fmt::format("sessions-{}", serial++), c.keep_last, "", sharing);
      if (!c.first) {
        ok({"run"});
      }
      const std::size_t logins_before = m_sshd.accepted_logins();
      const fs::path trace = m_env.dir() / fmt::format("trace-{}", serial);
      const auto [exit, rclone] = test::traced_skarvel(m_env, c.args, trace);
      ASSERT_EQ(exit.code, 0) << exit.out << exit.err;
      EXPECT_EQ(test::starts_of(trace, "ssh"), sharing ? c.shared_ssh : c.own_ssh)
          << test::read_file(trace);
      EXPECT_EQ(m_sshd.accepted_logins() - logins_before, sharing ? c.shared_logins : c.own_logins);
      const auto entries = test::entries_of(m_root);
      EXPECT_EQ(static_cast<std::size_t>(std::ranges::count_if(
                    entries, [](const std::string& name) { return snapshot::is_timestamp(name); })),
                c.snapshots_after);
      // Nothing of the work is left, and the newest snapshot is whole.
      EXPECT_EQ(work_folders(), std::vector<std::string>{});
      EXPECT_EQ(test::read_file(m_root / "latest" / "src" / "a.txt"), "alpha\n");
      test::next_second();
    }
  }
}

} // namespace
} // namespace skarvel
