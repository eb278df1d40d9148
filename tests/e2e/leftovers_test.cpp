// What commands that were killed leave behind — a probe's test folder at the destination, its
// scratch folder and connection sockets on this machine — goes with the next command that holds
// the target's lock, and with the next probe; what running commands still use stays.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/planting.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The names in `dir` that start with `prefix`.
Lines named(const fs::path& dir, const std::string& prefix) {
  Lines found;
  for (const auto& name : test::entries_of(dir)) {
    if (name.starts_with(prefix)) {
      found.push_back(name);
    }
  }
  return found;
}

class Leftovers : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(test::shared_sshd().ok(), test::shared_sshd().error());
    auto sleeper = process::start(process::captured("sleep", {"120"}));
    ASSERT_TRUE(sleeper) << sleeper.error().message();
    m_sleeper = std::move(*sleeper);
    test::write_file(m_src / "a.txt", "alpha\n");
    test::write_file(m_outside / "keep.txt", "not ours\n");
  }

  Target target(Backend backend) const {
    Target t =
        backend == Backend::ssh ? test::shared_sshd().target("nas", m_dest.string()) : Target{};
    if (backend == Backend::local) {
      t.name = "nas";
      t.backend = Backend::local;
      t.dest = m_dest.string();
    }
    t.sources = {m_src.string()};
    t.retention = Retention{.keep_last = 5};
    return t;
  }

  void save(const std::vector<Target>& targets) const { m_env.save(targets); }

  // Probe folders of a process gone and of a pid another program took over, in `dir`; and a
  // link of such a name, which is not ours to follow or remove.
  void plant_probe_folders(const fs::path& dir) const {
    test::write_file(dir / fmt::format(".skarvel-probe-{}-0000abcd", m_dead) / "a", "a");
    test::write_file(dir / fmt::format(".skarvel-probe-{}-0000abcd", m_sleeper.pid()) / "b", "b");
    fs::create_directory_symlink(m_outside, dir / fmt::format(".skarvel-probe-{}-link", m_dead));
  }

  // What killed commands leave on this machine: scratch folders and a socket in the private
  // cache folder of the run, and a socket folder of its own in /tmp.
  void plant_local() {
    test::write_file(m_cache / fmt::format("probe-{}-AbCdEf", m_dead) / "probe-file", "x");
    test::write_file(m_cache / fmt::format("probe-{}-AbCdEf", m_sleeper.pid()) / "probe-file", "x");
    test::write_file(m_cache / "probe-XyZ123" / "probe-file", "not made with a pid");
    test::plant_socket(m_cache / fmt::format("cm-{}-0", m_dead));
    std::string tmp = fmt::format("/tmp/skarvel-{}-XXXXXX", m_dead);
    ASSERT_NE(::mkdtemp(tmp.data()), nullptr);
    m_tmp_folder = tmp;
    test::plant_socket(m_tmp_folder / fmt::format("cm-{}-0", m_dead));
  }

  void expect_local_cleared() const {
    EXPECT_EQ(named(m_cache, "probe-"), Lines{"probe-XyZ123"});
    EXPECT_EQ(named(m_cache, "cm-"), Lines{});
    EXPECT_FALSE(fs::exists(m_tmp_folder)) << m_tmp_folder;
  }

  // Only the link is left of what `plant_probe_folders` made, and what it points to.
  void expect_probe_folders_cleared(const fs::path& dir) const {
    EXPECT_EQ(named(dir, ".skarvel-probe-"), Lines{fmt::format(".skarvel-probe-{}-link", m_dead)})
        << dir;
    EXPECT_EQ(test::read_file(m_outside / "keep.txt"), "not ours\n");
  }

  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
  fs::path m_dest = m_env.dir() / "backups";
  fs::path m_cache = m_env.home() / ".cache" / "skarvel";
  fs::path m_outside = m_env.dir() / "outside";
  fs::path m_tmp_folder;
  long m_dead = test::gone_pid();
  process::Companion m_sleeper;
};

TEST_F(Leftovers, LockedCommandsAndTheProbeRemoveThem) {
  for (const Backend backend : {Backend::ssh, Backend::local}) {
    const bool ssh = backend == Backend::ssh;
    save({target(backend)});
    fs::remove_all(m_dest);
    // A local destination on the system disk is taken once its snapshot root is there.
    fs::create_directories(m_dest / "nas");
    const auto first = m_env.skarvel({"run"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const fs::path root = m_dest / "nas";
    const struct {
      const char* label;
      Lines args;
      bool dest_cleared; // a dry run changes nothing at the destination
    } cases[] = {
        {"run", {"run"}, true},
        {"prune", {"prune"}, true},
        {"restore", {"restore", "-t", "nas", "--to", (m_env.dir() / "restored").string()}, true},
        {"the probe", {"verify", "--probe"}, true},
        {"a dry run", {"run", "--dry-run"}, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.label, ssh ? "ssh" : "local"));
      fs::remove_all(m_env.dir() / "restored");
      // Where a probe makes its folder: on SSH in `dest`, or in the closest existing folder
      // above it while `dest` is still to be made; on a local disk in the snapshot root, or in
      // `dest` before there is one.
      const std::vector<fs::path> places =
          ssh ? std::vector<fs::path>{m_dest, m_env.dir()} : std::vector<fs::path>{m_dest, root};
      for (const auto& place : places) {
        plant_probe_folders(place);
      }
      plant_local();
      test::next_second();
      const auto exit = m_env.skarvel(c.args);
      EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
      expect_local_cleared();
      for (const auto& place : places) {
        if (c.dest_cleared) {
          expect_probe_folders_cleared(place);
        } else {
          EXPECT_EQ(named(place, ".skarvel-probe-").size(), 3U) << place;
        }
        for (const auto& name : named(place, ".skarvel-probe-")) {
          fs::remove_all(place / name);
        }
      }
    }
  }
}

// A probe killed mid-way leaves its folder, which the next probe removes; the folder of a probe
// still running stays through a run.
TEST_F(Leftovers, KilledProbeGoesRunningProbeStays) {
  test::Sshd& sshd = test::shared_sshd();
  fs::create_directories(m_dest);
  Target held = target(Backend::ssh);
  held.name = "held";
  // The quotes are escaped for the authorized_keys line.
  held.key = sshd.forced_command_key(
                     "case $SSH_ORIGINAL_COMMAND in *mkdir*) sh -c \\\"$SSH_ORIGINAL_COMMAND\\\"; "
                     "exec sleep 30;; *) exec sh -c \\\"$SSH_ORIGINAL_COMMAND\\\";; esac")
                 .string();
  ASSERT_FALSE(held.key->empty());
  save({target(Backend::ssh), held});

  test::BackgroundSkarvel killed(m_env.with_config({"verify", "--probe", "-t", "held"}),
                                 m_env.env(), m_env.dir());
  ASSERT_TRUE(killed.wait_until([&] { return !named(m_dest, ".skarvel-probe-").empty(); }, 20s))
      << killed.err();
  const Lines left = named(m_dest, ".skarvel-probe-");
  killed.signal(SIGKILL, true);
  (void)killed.wait(20s);
  EXPECT_EQ(named(m_dest, ".skarvel-probe-"), left);

  test::BackgroundSkarvel running(m_env.with_config({"verify", "--probe", "-t", "held"}),
                                  m_env.env(), m_env.dir());
  ASSERT_TRUE(running.wait_until(
      [&] {
        const Lines now = named(m_dest, ".skarvel-probe-");
        return now.size() == 1 && now != left;
      },
      20s))
      << running.err();
  const Lines kept = named(m_dest, ".skarvel-probe-");

  const auto run = m_env.skarvel({"run", "-t", "nas"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(named(m_dest, ".skarvel-probe-"), kept);
  running.signal(SIGTERM);
  (void)running.wait(20s);
  EXPECT_EQ(named(m_dest, ".skarvel-probe-"), Lines{});
}

} // namespace
} // namespace skarvel
