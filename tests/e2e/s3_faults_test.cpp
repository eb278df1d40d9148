// Faults in the middle of a backup or a prune on an S3 bucket of a private Ceph gateway, plain
// and encrypted: the skarvel process killed alone (the OOM killer, `kill -9 PID`) or with its
// whole process group, at a point chosen by watching /proc for the rclone call that marks it.
// After each fault every complete snapshot is still listed and intact, nothing unfinished or
// half-deleted is listed or restored by default, the lock is held exactly as long as a tool of
// the dead run lives, and the next run succeeds and leaves nothing but snapshots in the bucket.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/backends/rclone/key_check.hpp"
#include "engine/config.hpp"
#include "engine/lock.hpp"
#include "engine/owner.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"
#include "tests/support/ceph.hpp"
#include "tests/support/console.hpp"
#include "tests/support/fault_runs.hpp"
#include "tests/support/procs.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::alive;
using test::child_with;
using test::lines_of;
using test::poll_for;
using test::Proc;
using test::tree_of;

// Where the fault strikes: while the upload runs; after it ended, before the marker goes; while
// the marker is removed; while prune deletes a snapshot (after it was hidden).
enum class Point { transfer, after_transfer, finalize, prune };
enum class Fault { kill, kill_group };

struct Case {
  std::string name;
  bool encrypted;
  Point point;
  Fault fault;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// So many files in the snapshot a prune deletes that the deletion is seen under way.
constexpr int many = 2000;

class S3Faults : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    // Orphans of a killed run come to us, so we can see them live and wait for their end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    m_gateway.emplace();
    SKARVEL_REQUIRE_SERVICE(m_gateway->ready(), m_gateway->log());
    m_env.set("S3_SECRET", test::CephGateway::secret_key);
    m_env.set("S3_CRYPT", "a passphrase of the tests");
    m_remote_env = m_gateway->rclone_env();
    m_remote_env.emplace_back("RCLONE_CONFIG", (m_env.dir() / "rclone-none.conf").string());
    if (GetParam().encrypted) {
      // The test reads the bucket through a crypt remote of its own with the same passphrase.
      process::Command obscure = process::captured("rclone", {"obscure", "-"}, m_remote_env);
      obscure.in = process::In::data;
      obscure.input = "a passphrase of the tests";
      const auto obscured = process::run(obscure);
      ASSERT_TRUE(obscured && obscured->code == 0);
      m_remote_env.emplace_back("RCLONE_CONFIG_TCRYPT_TYPE", "crypt");
      m_remote_env.emplace_back("RCLONE_CONFIG_TCRYPT_REMOTE", ":s3:" + bucket() + "/backups");
      m_remote_env.emplace_back("RCLONE_CONFIG_TCRYPT_PASSWORD",
                                std::string(text::trim(obscured->out)));
    }
    test::write_file(m_home / "Documents/a.txt", "alpha content");
    test::write_file(m_home / "Documents/sub/b.txt", "unchanged bytes");
    test::write_file(m_home / "Documents/big.bin", test::incompressible(2 * 1024 * 1024));
    m_source = tree_of(m_home / "Documents");
  }

  void TearDown() override {
    m_stopped.kill_all();
    test::reap_orphans();
  }

  std::string bucket() const { return GetParam().encrypted ? "faults-crypt" : "faults-plain"; }

  void save(const std::string& bwlimit, std::uint32_t keep_last = 0) {
    m_target = m_gateway->target("box", bucket() + "/backups", "env:S3_SECRET");
    m_target.sources = {"~/Documents"};
    m_target.retention = Retention{.keep_last = keep_last};
    m_target.bwlimit = bwlimit;
    if (GetParam().encrypted) {
      m_target.crypt_password = "env:S3_CRYPT";
    }
    m_env.save({m_target});
  }

  // The target's folder as the test's own rclone reaches it, in the clear.
  std::string root() const {
    return GetParam().encrypted ? "tcrypt:box" : ":s3:" + bucket() + "/backups/box";
  }

  process::Exit rclone(const std::vector<std::string>& args) const {
    auto exit = process::run(process::captured("rclone", args, m_remote_env));
    return exit ? *exit : process::Exit{};
  }

  // The files under `path` of the target's folder.
  std::size_t stored_files(const std::string& path) const {
    return lines_of(rclone({"lsf", "-R", "--files-only", root() + "/" + path}).out).size();
  }

  // What one snapshot holds of the Documents folder, fetched with the test's rclone.
  std::map<std::string, std::string> snapshot_tree(const std::string& name) const {
    const fs::path to = m_env.dir() / "fetched" / name;
    const auto fetched = rclone({"copy", root() + "/" + name + "/Documents", to.string()});
    EXPECT_EQ(fetched.code, 0) << fetched.err;
    return tree_of(to);
  }

  // The snapshots `skarvel list` shows.
  std::vector<std::string> listed() const { return test::listed_snapshots(m_env); }

  // The entries of the target's folder (folders end in '/').
  std::vector<std::string> root_entries() const {
    const auto exit = rclone({"lsf", root()});
    EXPECT_EQ(exit.code, 0) << exit.err;
    return lines_of(exit.out);
  }

  // What the target's folder holds besides the listed snapshots and the encryption check file:
  // the markers and folders of interrupted runs and deletions.
  std::vector<std::string> leftovers() const {
    const auto names = listed();
    std::vector<std::string> found;
    for (const auto& entry : root_entries()) {
      const bool snapshot =
          entry.ends_with('/') &&
          std::ranges::find(names, entry.substr(0, entry.size() - 1)) != names.end();
      if (!snapshot && entry != key_check::check_file && entry != owner::file_name) {
        found.push_back(entry);
      }
    }
    return found;
  }

  // A whole backup, the way a healthy run makes it.
  std::string good_run() {
    test::next_second();
    const auto exit = m_env.skarvel({"run"});
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    m_last_out = exit.out + exit.err;
    return test::snapshot_of(exit.out);
  }

  std::optional<test::CephGateway> m_gateway;
  test::RunEnv m_env;
  fs::path m_home = m_env.home();
  std::vector<std::pair<std::string, std::string>> m_remote_env;
  std::map<std::string, std::string> m_source;
  Target m_target;
  test::Stopped m_stopped;
  std::string m_last_out;
};

TEST_P(S3Faults, OnlyCompleteSnapshotsAreListedAndTheNextRunCleansUp) {
  const Case& c = GetParam();
  save("");
  // What each complete snapshot must hold.
  std::map<std::string, std::map<std::string, std::string>> expected;
  const std::string first = good_run();
  ASSERT_FALSE(first.empty()) << m_last_out;
  expected[first] = m_source;
  std::vector<std::string> history = {"backup ok"};
  if (c.point == Point::prune) {
    expected[good_run()] = m_source;
    history.emplace_back("backup ok");
    // The oldest snapshot gets many files, so its deletion takes a while.
    const fs::path planted = m_env.dir() / "planted";
    for (int i = 0; i < many; ++i) {
      test::write_file(planted / fmt::format("{:05}", i), "x");
    }
    const auto planting = rclone(
        {"copy", planted.string(), root() + "/" + first + "/Documents/many", "--transfers=32"});
    ASSERT_EQ(planting.code, 0) << planting.err;
    expected[first] = snapshot_tree(first);
    ASSERT_EQ(expected[first].size(), m_source.size() + many);
  }
  const std::size_t first_files = expected[first].size();
  // New data, so that the upload has something to send; slowly enough to be caught in the
  // middle, or to be seen before its end. Prune keeps only the newest.
  test::write_file(m_home / "Documents/new.bin", test::incompressible(1024 * 1024 + 7));
  m_source = tree_of(m_home / "Documents");
  save(c.point == Point::transfer ? "64k" : "1024", c.point == Point::prune ? 1U : 0U);

  test::next_second();
  test::BackgroundSkarvel run(m_env.with_config({c.point == Point::prune ? "prune" : "run"}),
                              m_env.env(), m_env.dir());
  ASSERT_TRUE(run.started());
  const pid_t pid = run.pid();
  // "rclone " with its space: a child not yet replaced by the tool still shows our own command
  // line.
  const auto in_copy = [&] { return child_with(pid, {"rclone ", " copy "}); };

  // Reaches the point with the tools concerned stopped, so the fault finds them there.
  switch (c.point) {
  case Point::transfer: {
    // Under way once the unchanged files are in the new snapshot (copied on the server) and
    // the new one is still being uploaded.
    const auto copying = poll_for(in_copy);
    ASSERT_TRUE(copying) << run.out() << run.err();
    ASSERT_TRUE(poll_for(
        [&] {
          return std::ranges::count_if(root_entries(), [](const std::string& entry) {
                   return entry.ends_with('/');
                 }) == 2;
        },
        30s))
        << run.out() << run.err();
    for (const auto& p : test::descendants(pid)) {
      m_stopped.stop(p.pid);
    }
    break;
  }
  case Point::after_transfer: {
    // skarvel stopped at the end of its upload: the tool it waits for stays a zombie until then.
    const auto copying = poll_for(in_copy);
    ASSERT_TRUE(copying) << "no copy seen: " << run.out() << run.err();
    m_stopped.stop(pid);
    ASSERT_TRUE(poll_for([&] { return !alive(copying->pid); }));
    break;
  }
  case Point::finalize: {
    const auto unmarking = poll_for([&] { return child_with(pid, {"rclone ", " deletefile "}); });
    ASSERT_TRUE(unmarking) << run.out() << run.err();
    m_stopped.stop(unmarking->pid);
    break;
  }
  case Point::prune: {
    const auto deleting = poll_for([&]() -> std::optional<Proc> {
      const auto tool = child_with(pid, {"rclone ", first});
      return tool && (tool->cmdline.find(" purge ") != std::string::npos ||
                      tool->cmdline.find(" --rmdirs") != std::string::npos)
                 ? tool
                 : std::nullopt;
    });
    ASSERT_TRUE(deleting) << run.out() << run.err();
    // Part of the snapshot is gone when the fault comes.
    ASSERT_TRUE(poll_for([&] { return stored_files(first) < first_files; }, 30s));
    ASSERT_TRUE(alive(deleting->pid)) << "the deletion ended before the fault";
    m_stopped.stop(deleting->pid);
    expected.erase(first); // it may be gone, and must not be listed half-deleted
    break;
  }
  }

  // The fault.
  const auto tree = test::descendants(pid);
  run.signal(SIGKILL, c.fault == Fault::kill_group);
  const auto ended = run.wait(300s);
  EXPECT_EQ(ended.signal, SIGKILL) << ended.out << ended.err;

  // What is left of the run holds the lock while it lives.
  const fs::path lock_file = m_env.home() / ".cache/skarvel" / lock::file_name(m_target);
  bool survived = false;
  for (const auto& p : tree) {
    if (alive(p.pid) && !test::dying(p.pid)) {
      survived = true;
      EXPECT_TRUE(test::holds(p.pid, lock_file)) << p.cmdline;
    }
  }
  // A run while one lives is refused.
  if (survived) {
    test::next_second();
    const auto meanwhile = m_env.skarvel({"run"});
    EXPECT_EQ(meanwhile.code, 1) << meanwhile.out;
    EXPECT_NE(meanwhile.err.find("is busy"), std::string::npos) << meanwhile.err;
    history.emplace_back("backup failed");
  }
  m_stopped.go_on();
  for (const auto& p : tree) {
    EXPECT_TRUE(poll_for([&] { return !alive(p.pid); })) << p.cmdline;
  }
  test::reap_orphans();
  save("", c.point == Point::prune ? 1U : 0U);

  // Only complete snapshots: the old ones, and the new one where a surviving tool finished
  // making it complete.
  test::expect_only_complete(m_env, expected, m_source,
                             [&](const auto& name) { return snapshot_tree(name); });

  // The next run succeeds and leaves nothing unfinished behind.
  const std::string next = good_run();
  EXPECT_FALSE(next.empty());
  history.emplace_back("backup ok");
  EXPECT_EQ(leftovers(), std::vector<std::string>{}) << m_last_out;
  const auto after = listed();
  EXPECT_NE(std::ranges::find(after, next), after.end());
  for (const auto& name : after) {
    SCOPED_TRACE(name);
    EXPECT_EQ(snapshot_tree(name), expected.contains(name) ? expected[name] : m_source);
  }

  // A history line for every run that got as far as recording it.
  EXPECT_EQ(test::backup_outcomes(m_env), history);
}

std::vector<Case> cases() {
  const std::map<Point, const char*> points = {{Point::transfer, "transfer"},
                                               {Point::after_transfer, "after_transfer"},
                                               {Point::finalize, "finalize"},
                                               {Point::prune, "prune"}};
  std::vector<Case> all;
  for (const bool encrypted : {false, true}) {
    for (const auto& [point, point_name] : points) {
      for (const Fault fault : {Fault::kill, Fault::kill_group}) {
        all.push_back({fmt::format("{}_{}_{}", encrypted ? "crypt" : "plain", point_name,
                                   fault == Fault::kill ? "kill" : "kill_group"),
                       encrypted, point, fault});
      }
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(S3Faults, S3Faults, ::testing::ValuesIn(cases()),
                         [](const auto& param) { return param.param.name; });

} // namespace
} // namespace skarvel
