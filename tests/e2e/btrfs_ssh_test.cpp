// Copy-on-write snapshots of SSH targets whose destination is a real btrfs file system (a loop
// image mounted for the test, with and without user_subvol_rm_allowed) on a private sshd,
// logged in as root and as a throwaway login that is not root: read-only subvolume snapshots
// made through the one login of each command, changes reaching only the new one, stats from
// btrfs, restore, prune, the kills of the fault matrix, a destination that is not btrfs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/snapshot_checks.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::is_subvolume;
using test::leftovers_in;
using test::lines_of;
using test::listed;
using test::write_error;

bool has_line(const std::string& text, const std::string& line) {
  const auto all = lines_of(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

bool ran_ok(const std::vector<std::string>& argv) {
  const auto exit = process::run(process::captured(argv[0], {argv.begin() + 1, argv.end()}));
  return exit && exit->code == 0;
}

// Who logs in, on which mount.
struct Case {
  std::string name;
  test::Disk::Kind kind;
  bool as_user; // a throwaway login with a password that owns the destination, else root
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A btrfs disk as the destination of an SSH target, owned by the login of the case; the sources
// and the configuration are this machine's (root's).
class BtrfsSsh : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    if (GetParam().as_user) {
      m_sshd.emplace(test::Sshd::Login::passwords);
      m_user.emplace();
      SKARVEL_REQUIRE_SERVICE(m_user->ok(), m_user->error());
      m_disk.emplace(m_user->home() / "disk", GetParam().kind);
    } else {
      m_sshd.emplace();
      m_disk.emplace(m_env.dir() / "disk", GetParam().kind);
    }
    SKARVEL_REQUIRE_SERVICE(m_sshd->ok(), m_sshd->error());
    SKARVEL_REQUIRE_SERVICE(m_disk->ok(), m_disk->error());
    if (m_user) {
      ASSERT_TRUE(ran_ok({"chown", m_user->name() + ":", m_disk->path().string()}));
    }
    test::write_file(m_src / "report.txt", "first numbers\n");
    test::write_file(m_src / "notes/shopping.txt", "buy milk\n");
    test::write_file(m_src / "big.bin", test::incompressible(3 * 1024 * 1024));
    test::write_file(m_src / "medium.bin", test::incompressible(1024 * 1024));
    fs::permissions(m_src / "notes/shopping.txt", fs::perms(0644));
    save({});
  }

  void save(std::optional<Retention> retention, Snapshots snapshots = Snapshots::automatic) {
    Target t = m_user ? m_user->target(*m_sshd, "box", m_user->password(), m_disk->path().string())
                      : m_sshd->target("box", m_disk->path().string());
    t.sources = {m_src.string()};
    t.retention = retention;
    t.snapshots = snapshots;
    m_env.save({t});
  }

  // Runs the binary; its exit and the logins the server accepted meanwhile.
  std::pair<process::Exit, std::size_t> counted(const std::vector<std::string>& args) const {
    const std::size_t before = m_sshd->accepted_logins();
    auto exit = m_env.skarvel(args);
    return {std::move(exit), m_sshd->accepted_logins() - before};
  }

  // A run that must succeed with one login; the name of its snapshot.
  std::string good_run() {
    test::next_second();
    const auto [exit, logins] = counted({"run"});
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    EXPECT_EQ(logins, 1U) << exit.out << exit.err;
    return test::snapshot_of(exit.out);
  }

  fs::path root() const { return m_disk->path() / "box"; }
  std::string user() const { return m_user ? m_user->name() : "root"; }

  test::RunEnv m_env;
  std::optional<test::Sshd> m_sshd;
  std::optional<test::ThrowawayUser> m_user;
  std::optional<test::Disk> m_disk;
  fs::path m_src = m_env.dir() / "src";
};

TEST_P(BtrfsSsh, SnapshotsAreReadOnlySubvolumesMadeThroughOneLoginPerCommand) {
  const bool fast_delete = !m_user || GetParam().kind == test::Disk::Kind::btrfs_user_rm;
  const auto [probe, probe_logins] = counted({"verify", "--probe"});
  EXPECT_EQ(probe.code, 0) << probe.out << probe.err;
  EXPECT_EQ(probe_logins, 1U);
  EXPECT_TRUE(has_line(probe.out, "  ✓ btrfs: snapshots are subvolumes (copy-on-write, read-only)"))
      << probe.out;
  const std::string slow_note =
      fmt::format("  · btrfs: {} deletes a snapshot file by file — mount with "
                  "user_subvol_rm_allowed to delete it at once",
                  user());
  EXPECT_EQ(has_line(probe.out, slow_note), !fast_delete) << probe.out;
  EXPECT_EQ(test::entries_of(m_disk->path()), std::vector<std::string>{});

  const std::string first = good_run();
  ASSERT_FALSE(first.empty());
  // A change of content, of mode alone and of modification time alone.
  test::write_file(m_src / "report.txt", "second numbers, longer\n");
  std::string medium = test::incompressible(1024 * 1024);
  std::reverse(medium.begin(), medium.end());
  test::write_file(m_src / "medium.bin", medium);
  fs::permissions(m_src / "notes/shopping.txt", fs::perms(0600));
  fs::last_write_time(m_src / "big.bin",
                      fs::last_write_time(m_src / "big.bin") - std::chrono::hours(30));
  const std::string second = good_run();
  ASSERT_FALSE(second.empty());

  EXPECT_EQ(listed(m_env.skarvel({"list"}).out), (std::vector<std::string>{second, first}));
  for (const auto& name : {first, second}) {
    EXPECT_TRUE(is_subvolume(root() / name)) << name;
    EXPECT_EQ(write_error(root() / name), EROFS) << name;
    EXPECT_EQ(write_error(root() / name / "src/notes"), EROFS) << name;
  }
  EXPECT_EQ(fs::read_symlink(root() / "latest"), second);
  EXPECT_EQ(test::read_file(root() / first / "src/report.txt"), "first numbers\n");
  EXPECT_EQ(test::read_file(root() / second / "src/report.txt"), "second numbers, longer\n");
  EXPECT_EQ(test::mode_of(root() / first / "src/notes/shopping.txt"), 0644U);
  EXPECT_EQ(test::mode_of(root() / second / "src/notes/shopping.txt"), 0600U);
  EXPECT_NE(fs::last_write_time(root() / first / "src/big.bin"),
            fs::last_write_time(root() / second / "src/big.bin"));
  EXPECT_EQ(leftovers_in(root()), std::vector<std::string>{});

  // The big file's blocks are shared between the two, the rewritten medium one is not.
  const auto [stats, stats_logins] = counted({"stats", "-t", "box", "--json"});
  ASSERT_EQ(stats.code, 0) << stats.out << stats.err;
  EXPECT_EQ(stats_logins, 1U);
  const auto usage = nlohmann::json::parse(stats.out);
  constexpr std::uint64_t big = 3 * 1024 * 1024;
  ASSERT_EQ(usage["snapshots"].size(), 2U) << stats.out;
  for (const auto& one : usage["snapshots"]) {
    EXPECT_GE(one["size"].get<std::uint64_t>(), big + medium.size()) << stats.out;
    EXPECT_GE(one["own"].get<std::uint64_t>(), medium.size()) << stats.out;
    EXPECT_LT(one["own"].get<std::uint64_t>(), medium.size() + big / 4) << stats.out;
  }
  EXPECT_LT(usage["total"].get<std::uint64_t>(), big + 2 * medium.size() + big / 4) << stats.out;
  const auto footer = m_env.skarvel({"stats", "-t", "box"});
  EXPECT_TRUE(has_line(footer.out, "OWN: the blocks no other snapshot shares (btrfs extents, "
                                   "counted by btrfs filesystem du); deleting the snapshot frees "
                                   "this much"))
      << footer.out;

  const fs::path back = m_env.dir() / "back";
  const auto restored = m_env.skarvel({"restore", "-t", "box", "-s", first, "--to", back.string()});
  EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
  EXPECT_EQ(test::tree_of(back / "src"), test::tree_of(root() / first / "src"));
  EXPECT_EQ(test::read_file(back / "src/big.bin"), test::read_file(m_src / "big.bin"));

  // Prune deletes the read-only subvolume, whoever logs in, leaving nothing half-deleted; the
  // next run snapshots what is left.
  save(Retention{.keep_last = 1});
  const auto [pruned, prune_logins] = counted({"prune"});
  EXPECT_EQ(pruned.code, 0) << pruned.out << pruned.err;
  EXPECT_EQ(prune_logins, 1U);
  EXPECT_EQ(test::entries_of(root()),
            (std::vector<std::string>{second, "latest", "skarvel-owner"}));
  test::write_file(m_src / "report.txt", "third\n");
  const std::string third = good_run();
  EXPECT_TRUE(is_subvolume(root() / third));
  EXPECT_EQ(write_error(root() / third), EROFS);
  EXPECT_EQ(test::read_file(root() / third / "src/report.txt"), "third\n");
  EXPECT_EQ(test::read_file(root() / third / "src/big.bin"), test::read_file(m_src / "big.bin"));
  EXPECT_EQ(listed(m_env.skarvel({"list"}).out), std::vector<std::string>{third});
}

TEST_P(BtrfsSsh, HardLinkSnapshotsBeforeAreFollowedBySubvolumes) {
  save({}, Snapshots::hardlinks);
  const auto probe = m_env.skarvel({"verify", "--probe"});
  EXPECT_EQ(probe.out.find("btrfs:"), std::string::npos) << probe.out;
  const std::string linked = good_run();
  ASSERT_FALSE(linked.empty());
  EXPECT_FALSE(is_subvolume(root() / linked));

  save({});
  test::write_file(m_src / "report.txt", "after the switch\n");
  const std::string cow = good_run();
  ASSERT_FALSE(cow.empty());
  EXPECT_TRUE(is_subvolume(root() / cow));
  EXPECT_EQ(write_error(root() / cow), EROFS);
  EXPECT_EQ(test::read_file(root() / cow / "src/report.txt"), "after the switch\n");
  EXPECT_EQ(test::read_file(root() / linked / "src/report.txt"), "first numbers\n");
  EXPECT_EQ(listed(m_env.skarvel({"list"}).out), (std::vector<std::string>{cow, linked}));

  save(Retention{.keep_last = 1});
  const auto pruned = m_env.skarvel({"prune"});
  EXPECT_EQ(pruned.code, 0) << pruned.out << pruned.err;
  EXPECT_EQ(test::entries_of(root()), (std::vector<std::string>{cow, "latest", "skarvel-owner"}));
  EXPECT_EQ(test::tree_of(root() / cow / "src").size(), 4U);
}

INSTANTIATE_TEST_SUITE_P(
    BtrfsSsh, BtrfsSsh,
    ::testing::Values(Case{"root", test::Disk::Kind::btrfs, false},
                      Case{"root_user_subvol_rm_allowed", test::Disk::Kind::btrfs_user_rm, false},
                      Case{"user", test::Disk::Kind::btrfs, true},
                      Case{"user_user_subvol_rm_allowed", test::Disk::Kind::btrfs_user_rm, true}),
    [](const auto& param) { return param.param.name; });

// An ext4 file system on a loop image, for as long as it lives.
class Ext4 {
public:
  explicit Ext4(fs::path mount_point) : m_mount_point(std::move(mount_point)) {
    m_image = m_mount_point;
    m_image += ".img";
    fs::create_directories(m_mount_point);
    m_mounted = ran_ok({"truncate", "-s", "64M", m_image.string()}) &&
                ran_ok({"mkfs.ext4", "-q", "-F", m_image.string()}) &&
                ran_ok({"mount", "-o", "loop", m_image.string(), m_mount_point.string()});
  }
  ~Ext4() {
    if (m_mounted) {
      (void)ran_ok({"umount", "-l", m_mount_point.string()});
    }
    std::error_code ec;
    fs::remove(m_image, ec);
  }
  Ext4(const Ext4&) = delete;
  Ext4& operator=(const Ext4&) = delete;

  bool ok() const { return m_mounted; }
  const fs::path& path() const { return m_mount_point; }

private:
  fs::path m_mount_point;
  fs::path m_image;
  bool m_mounted = false;
};

// On ext4 `auto` makes hard-link snapshots, and once a run found no btrfs there the next one
// asks nothing more than a run on ext4 did before; `btrfs` refuses the run with the reason and
// fails the probe. Connection sharing off, so the server's log counts every remote step.
TEST(BtrfsSshChoice, OnExt4AutoUsesHardLinksWithoutAnExtraStepAndBtrfsRefuses) {
  test::RunEnv env;
  test::Sshd sshd;
  SKARVEL_REQUIRE_SERVICE(sshd.ok(), sshd.error());
  Ext4 disk(env.dir() / "disk");
  SKARVEL_REQUIRE_SERVICE(disk.ok(), "could not mount an ext4 image");
  test::write_file(env.dir() / "src/a.txt", "alpha\n");
  Target t = sshd.target("box", disk.path().string());
  t.sources = {(env.dir() / "src").string()};
  t.ssh_multiplex = false;
  env.save({t});
  const auto counted = [&](const std::vector<std::string>& args) {
    const std::size_t before = sshd.accepted_logins();
    auto exit = env.skarvel(args);
    return std::pair{std::move(exit), sshd.accepted_logins() - before};
  };

  const auto [probe, probe_logins] = counted({"verify", "--probe"});
  EXPECT_EQ(probe.code, 0) << probe.out << probe.err;
  EXPECT_EQ(probe.out.find("btrfs"), std::string::npos) << probe.out;
  // The clearing, the transfer, the finalize; then, after a clean run, only the last two.
  for (const std::size_t logins : {3U, 2U, 2U}) {
    test::next_second();
    const auto [made, made_logins] = counted({"run"});
    EXPECT_EQ(made.code, 0) << made.out << made.err;
    EXPECT_EQ(made_logins, logins) << made.out << made.err;
    EXPECT_EQ(made.out.find("--inplace"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("--link-dest=../latest"), std::string::npos) << made.out;
  }
  // three snapshots, `latest` and the owner file
  EXPECT_EQ(test::entries_of(disk.path() / "box").size(), 5U);

  t.snapshots = Snapshots::btrfs;
  env.save({t});
  const auto failed_probe = env.skarvel({"verify", "--probe"});
  EXPECT_EQ(failed_probe.code, 1);
  EXPECT_TRUE(has_line(failed_probe.out, "  ✗ btrfs: the destination is not on a btrfs file "
                                         "system — every backup will fail"))
      << failed_probe.out;
  test::next_second();
  const auto refused = env.skarvel({"run"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            fmt::format("  snapshots = \"btrfs\", but {} is not on a btrfs file system\nerror: 1 "
                        "target(s) failed\n",
                        (disk.path() / "box").string()));
  EXPECT_EQ(test::entries_of(disk.path() / "box").size(), 5U);
}

using Point = test::CutPoint;

struct FaultCase {
  std::string name;
  Point point;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The whole process group of a run killed at each point, and with it the remote command that
// was running: only complete snapshots are listed, each holding what it held, and the next run
// succeeds (going on from an interrupted transfer), seals and cleans up. The server's btrfs
// waits where told: the key's forced command puts a slow one first on its PATH.
class BtrfsSshFaults : public ::testing::TestWithParam<FaultCase> {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_sshd.ok(), m_sshd.error());
    SKARVEL_REQUIRE_SERVICE(m_disk.ok(), m_disk.error());
    test::write_file(m_src / "a.txt", "alpha");
    test::write_file(m_src / "big.bin", test::incompressible(1024 * 1024));
    const fs::path shims = m_env.dir() / "slow";
    test::write_file(
        shims / "btrfs",
        "#!/bin/sh\n"
        "[ -n \"$SLOW_BTRFS\" ] && case \"$*\" in *\"$SLOW_BTRFS\"*)\n"
        "  case \"$*\" in *\"${FAST_BTRFS:-:none:}\"*) ;;\n"
        "  *) echo \"$$ $PPID\" > \"$SLOW_BTRFS_MARK.part\"\n"
        "     mv \"$SLOW_BTRFS_MARK.part\" \"$SLOW_BTRFS_MARK\"; exec sleep 60 ;; esac ;;\n"
        "esac\n"
        "exec /usr/bin/btrfs \"$@\"\n");
    fs::permissions(shims / "btrfs", fs::perms(0755));
    const fs::path wrap = m_env.dir() / "wrap.sh";
    test::write_file(wrap, fmt::format("#!/bin/sh\n"
                                       "PATH={0}:$PATH; export PATH\n"
                                       "[ -f {1}/slow ] && SLOW_BTRFS=$(cat {1}/slow)\n"
                                       "[ -f {1}/fast ] && FAST_BTRFS=$(cat {1}/fast)\n"
                                       "SLOW_BTRFS_MARK={2}; export SLOW_BTRFS FAST_BTRFS "
                                       "SLOW_BTRFS_MARK\n"
                                       "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n",
                                       shims.string(), m_control.string(), mark().string()));
    fs::permissions(wrap, fs::perms(0755));
    fs::create_directories(m_control);
    m_key = m_sshd.forced_command_key(wrap.string());
    ASSERT_FALSE(m_key.empty());
  }

  void save(const std::string& bwlimit, std::uint32_t keep_last = 0) {
    Target t = m_sshd.target("box", m_disk.path().string());
    t.key = m_key.string();
    t.sources = {m_src.string()};
    t.bwlimit = bwlimit;
    t.retention = Retention{.keep_last = keep_last};
    m_env.save({t});
  }

  // Where the server's btrfs waits: on a call that holds `slow` and not `fast`.
  void slow_on(const std::string& slow, const std::string& fast = "") const {
    test::write_file(m_control / "slow", slow);
    if (!fast.empty()) {
      test::write_file(m_control / "fast", fast);
    }
  }
  void all_fast() const {
    fs::remove(m_control / "slow");
    fs::remove(m_control / "fast");
  }

  // Ends the waiting btrfs and the remote command that called it.
  void end_remote_wait() const {
    const std::string held = test::read_file(mark());
    const auto space = held.find(' ');
    if (space == std::string::npos) {
      return;
    }
    ::kill(static_cast<pid_t>(std::stol(held.substr(space + 1))), SIGKILL);
    ::kill(static_cast<pid_t>(std::stol(held.substr(0, space))), SIGKILL);
  }

  std::string good_run() {
    test::next_second();
    const auto exit = m_env.skarvel({"run"});
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    m_last_out = exit.out;
    return test::snapshot_of(exit.out);
  }

  fs::path root() const { return m_disk.path() / "box"; }
  fs::path mark() const { return m_env.dir() / "btrfs-waits"; }

  test::RunEnv m_env;
  test::Sshd m_sshd;
  test::Disk m_disk{m_env.dir() / "disk", test::Disk::Kind::btrfs};
  fs::path m_src = m_env.dir() / "src";
  fs::path m_control = m_env.dir() / "control";
  fs::path m_key;
  std::string m_last_out;
};

TEST_P(BtrfsSshFaults, OnlyCompleteSnapshotsAreListedAndTheNextRunSealsAndCleansUp) {
  const Point point = GetParam().point;
  save("");
  test::Trees expected;
  const std::string first = good_run();
  ASSERT_FALSE(first.empty());
  expected[first] = test::tree_of(root() / first);
  if (point == Point::deletion) {
    test::write_file(m_src / "a.txt", "alpha, second");
    const std::string second = good_run();
    expected[second] = test::tree_of(root() / second);
  }
  test::write_file(m_src / "new.bin", test::incompressible(512 * 1024));
  // rsync slow enough to be seen running, and slower still where it is killed.
  save(point == Point::transfer         ? "64k"
       : point == Point::after_transfer ? "512k"
                                        : "",
       point == Point::deletion ? 1U : 0U);
  if (point == Point::publish) {
    // The seal of the new snapshot; the previous one is sealed again before its snapshot.
    slow_on("ro true", first);
  } else if (point == Point::deletion) {
    slow_on("subvolume delete");
  }
  test::next_second();
  const std::vector<std::string> command = point == Point::deletion
                                               ? std::vector<std::string>{"prune"}
                                               : std::vector<std::string>{"run"};
  test::BackgroundSkarvel run(m_env.with_config(command), m_env.env(), m_env.dir());
  ASSERT_TRUE(run.started());
  // The snapshot, `latest`, the owner file, and now the work.
  test::wait_for(
      point, run, [&] { return test::entries_of(root()).size() > 3; }, mark());
  if (::testing::Test::HasFatalFailure()) {
    return;
  }
  run.signal(SIGKILL, true);
  run.wait();
  if (fs::exists(mark())) {
    end_remote_wait();
  }
  all_fast();

  if (point == Point::publish) {
    // Published, not yet read-only: complete, and listed.
    const std::string made = fs::read_symlink(root() / "latest").string();
    ASSERT_NE(made, first);
    EXPECT_EQ(test::tree_of(root() / made / m_src.filename()), test::tree_of(m_src));
    expected[made] = test::tree_of(root() / made);
  }
  if (point == Point::deletion) {
    expected.erase(first);
  }
  test::expect_listed_as_before(root(), expected, m_env.skarvel({"list"}).out);

  save("", point == Point::deletion ? 1U : 0U);
  const std::string next = good_run();
  ASSERT_FALSE(next.empty());
  if (point == Point::transfer) {
    EXPECT_NE(m_last_out.find("  resuming from interrupted snapshot "), std::string::npos)
        << m_last_out;
  }
  if (point == Point::deletion) {
    EXPECT_EQ(m_env.skarvel({"prune"}).code, 0);
  }
  test::expect_sealed_and_clean(root(), next, m_src);
}

INSTANTIATE_TEST_SUITE_P(BtrfsSshFaults, BtrfsSshFaults,
                         ::testing::Values(FaultCase{"transfer", Point::transfer},
                                           FaultCase{"after_transfer", Point::after_transfer},
                                           FaultCase{"publish", Point::publish},
                                           FaultCase{"deletion", Point::deletion}),
                         [](const auto& param) { return param.param.name; });

} // namespace
} // namespace skarvel
