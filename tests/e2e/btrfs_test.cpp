// Copy-on-write snapshots of local targets on a real btrfs file system (a loop image mounted for
// the test, with and without user_subvol_rm_allowed), run by root and by a login that is not
// root: every snapshot a read-only subvolume made from the previous one, changes reaching only
// the new one, pruning, restoring, a destination that held hard-link snapshots before, the
// choice of the way and its refusal where btrfs is asked for and cannot be had.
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
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "engine/owner.hpp"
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

// Who runs the backups, on which mount.
struct Case {
  std::string name;
  test::Disk::Kind kind;
  bool as_user; // a throwaway login that owns the destination, else root
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A btrfs disk, the sources and a configuration, all owned by whoever runs skarvel.
class BtrfsLocal : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    if (GetParam().as_user) {
      m_user.emplace();
      SKARVEL_REQUIRE_SERVICE(m_user->ok(), m_user->error());
      m_base = m_user->home();
    } else {
      m_base = m_env.dir();
    }
    m_disk.emplace(m_base / "disk", GetParam().kind);
    SKARVEL_REQUIRE_SERVICE(m_disk->ok(), m_disk->error());
    test::write_file(m_base / "src/report.txt", "first numbers\n");
    test::write_file(m_base / "src/notes/shopping.txt", "buy milk\n");
    test::write_file(m_base / "src/big.bin", test::incompressible(3 * 1024 * 1024));
    test::write_file(m_base / "src/medium.bin", test::incompressible(1024 * 1024));
    fs::permissions(m_base / "src/notes/shopping.txt", fs::perms(0644));
    save({});
    if (m_user) {
      own(m_base / "src");
      own(m_disk->path());
    }
  }

  // Gives `path` and all below it to the case's login.
  void own(const fs::path& path) const {
    const auto owned =
        process::run(process::captured("chown", {"-R", m_user->name() + ":", path.string()}));
    ASSERT_TRUE(owned && owned->code == 0) << path;
  }

  // The configuration of the one target "box", with `retention` and `snapshots`.
  void save(std::optional<Retention> retention, Snapshots snapshots = Snapshots::automatic) {
    Target t = test::local_target("box", m_disk->path(), m_base / "src");
    t.retention = retention;
    t.snapshots = snapshots;
    m_env.save({t});
    if (m_user) {
      fs::copy_file(m_env.config(), config(), fs::copy_options::overwrite_existing);
      own(config());
    }
  }

  fs::path config() const { return m_user ? m_base / "skarvel.toml" : m_env.config(); }
  fs::path root() const { return m_disk->path() / "box"; }
  std::string user() const { return m_user ? m_user->name() : "root"; }

  // `skarvel -c {config} {args}`, as the login of the case.
  process::Exit skarvel(const std::vector<std::string>& args) const {
    if (!m_user) {
      return m_env.skarvel(args);
    }
    std::vector<std::string> argv = {"runuser",
                                     "-u",
                                     m_user->name(),
                                     "--",
                                     "env",
                                     "-C",
                                     m_base.string(),
                                     "HOME=" + m_base.string(),
                                     "XDG_CONFIG_HOME=",
                                     "XDG_STATE_HOME=",
                                     "XDG_RUNTIME_DIR=",
                                     "SKARVEL_CONFIG=",
                                     test::skarvel_binary(),
                                     "-c",
                                     config().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto exit = process::run(process::captured(argv[0], {argv.begin() + 1, argv.end()}));
    EXPECT_TRUE(exit) << exit.error().message();
    return exit ? *exit : process::Exit{};
  }

  // A run that must succeed; the name of its snapshot.
  std::string good_run() {
    test::next_second();
    const auto exit = skarvel({"run"});
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    return test::snapshot_of(exit.out);
  }

  test::RunEnv m_env;
  std::optional<test::ThrowawayUser> m_user;
  fs::path m_base;
  std::optional<test::Disk> m_disk;
};

TEST_P(BtrfsLocal, SnapshotsAreReadOnlySubvolumesThatOnlyTheirOwnRunChanges) {
  const bool fast_delete = !m_user || GetParam().kind == test::Disk::Kind::btrfs_user_rm;
  const auto probe = skarvel({"verify", "--probe"});
  EXPECT_EQ(probe.code, 0) << probe.out << probe.err;
  EXPECT_NE(probe.out.find("  ✓ btrfs: snapshots are subvolumes (copy-on-write, read-only)\n"),
            std::string::npos)
      << probe.out;
  const std::string slow_note =
      fmt::format("  · btrfs: {} deletes a snapshot file by file — mount with "
                  "user_subvol_rm_allowed to delete it at once\n",
                  user());
  EXPECT_EQ(probe.out.find(slow_note) != std::string::npos, !fast_delete) << probe.out;
  // The probe's subvolumes are gone with its test folder.
  EXPECT_EQ(test::entries_of(m_disk->path()), std::vector<std::string>{});

  const std::string first = good_run();
  ASSERT_FALSE(first.empty());
  // A change of content, of mode alone and of modification time alone.
  test::write_file(m_base / "src/report.txt", "second numbers, longer\n");
  std::string medium = test::incompressible(1024 * 1024);
  std::reverse(medium.begin(), medium.end());
  test::write_file(m_base / "src/medium.bin", medium);
  fs::permissions(m_base / "src/notes/shopping.txt", fs::perms(0600));
  fs::last_write_time(m_base / "src/big.bin",
                      fs::last_write_time(m_base / "src/big.bin") - std::chrono::hours(30));
  const std::string second = good_run();
  ASSERT_FALSE(second.empty());

  EXPECT_EQ(listed(skarvel({"list"}).out), (std::vector<std::string>{second, first}));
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

  // The big file's blocks are shared, not copied: each snapshot's size counts them, its own
  // bytes do not, and the destination holds them once. The medium file, rewritten in place, is
  // the same inode in both, but each holds its own blocks of it.
  const auto stats = skarvel({"stats", "-t", "box", "--json"});
  ASSERT_EQ(stats.code, 0) << stats.out << stats.err;
  const auto usage = nlohmann::json::parse(stats.out);
  constexpr std::uint64_t big = 3 * 1024 * 1024;
  ASSERT_EQ(usage["snapshots"].size(), 2U) << stats.out;
  for (const auto& one : usage["snapshots"]) {
    EXPECT_GE(one["size"].get<std::uint64_t>(), big + medium.size()) << stats.out;
    EXPECT_GE(one["own"].get<std::uint64_t>(), medium.size()) << stats.out;
    EXPECT_LT(one["own"].get<std::uint64_t>(), medium.size() + big / 4) << stats.out;
  }
  EXPECT_GE(usage["total"].get<std::uint64_t>(), big + 2 * medium.size()) << stats.out;
  EXPECT_LT(usage["total"].get<std::uint64_t>(), big + 2 * medium.size() + big / 4) << stats.out;

  // The older snapshot comes back byte for byte.
  const fs::path back = m_base / "back";
  const auto restored = skarvel({"restore", "-t", "box", "-s", first, "--to", back.string()});
  EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
  EXPECT_EQ(test::tree_of(back / "src"), test::tree_of(root() / first / "src"));
  EXPECT_EQ(test::read_file(back / "src/big.bin"), test::read_file(m_base / "src/big.bin"));

  // Prune deletes the read-only subvolume, whoever runs it, and leaves nothing half-deleted; the
  // next run snapshots what is left.
  save(Retention{.keep_last = 1});
  const auto pruned = skarvel({"prune"});
  EXPECT_EQ(pruned.code, 0) << pruned.out << pruned.err;
  EXPECT_EQ(listed(skarvel({"list"}).out), std::vector<std::string>{second});
  EXPECT_EQ(test::entries_of(root()),
            (std::vector<std::string>{second, "latest", "skarvel-owner"}));
  test::write_file(m_base / "src/report.txt", "third\n");
  const std::string third = good_run();
  EXPECT_TRUE(is_subvolume(root() / third));
  EXPECT_EQ(test::read_file(root() / third / "src/report.txt"), "third\n");
  EXPECT_EQ(test::read_file(root() / third / "src/big.bin"),
            test::read_file(m_base / "src/big.bin"));
  EXPECT_EQ(listed(skarvel({"list"}).out), std::vector<std::string>{third});
}

TEST_P(BtrfsLocal, HardLinkSnapshotsBeforeAreFollowedBySubvolumes) {
  save({}, Snapshots::hardlinks);
  const auto probe = skarvel({"verify", "--probe"});
  EXPECT_EQ(probe.out.find("btrfs:"), std::string::npos) << probe.out;
  const std::string linked = good_run();
  ASSERT_FALSE(linked.empty());
  EXPECT_FALSE(is_subvolume(root() / linked));

  save({});
  test::write_file(m_base / "src/report.txt", "after the switch\n");
  const std::string cow = good_run();
  ASSERT_FALSE(cow.empty());
  EXPECT_TRUE(is_subvolume(root() / cow));
  EXPECT_EQ(write_error(root() / cow), EROFS);
  EXPECT_EQ(test::read_file(root() / cow / "src/report.txt"), "after the switch\n");
  EXPECT_EQ(test::read_file(root() / linked / "src/report.txt"), "first numbers\n");
  EXPECT_EQ(listed(skarvel({"list"}).out), (std::vector<std::string>{cow, linked}));

  // The hard-link snapshot goes like any other; the subvolume stays whole.
  save(Retention{.keep_last = 1});
  const auto pruned = skarvel({"prune"});
  EXPECT_EQ(pruned.code, 0) << pruned.out << pruned.err;
  EXPECT_EQ(test::entries_of(root()), (std::vector<std::string>{cow, "latest", "skarvel-owner"}));
  EXPECT_EQ(test::tree_of(root() / cow / "src").size(), 4U);
}

std::vector<Case> cases() {
  return {
      {"root", test::Disk::Kind::btrfs, false},
      {"root_user_subvol_rm_allowed", test::Disk::Kind::btrfs_user_rm, false},
      {"user", test::Disk::Kind::btrfs, true},
      {"user_user_subvol_rm_allowed", test::Disk::Kind::btrfs_user_rm, true},
  };
}

INSTANTIATE_TEST_SUITE_P(BtrfsLocal, BtrfsLocal, ::testing::ValuesIn(cases()),
                         [](const auto& param) { return param.param.name; });

// Where btrfs cannot be had: `auto` makes hard-link snapshots and says nothing about btrfs,
// `btrfs` refuses the run with the reason and fails the probe.
TEST(BtrfsChoice, OffBtrfsAutoUsesHardLinksAndBtrfsRefuses) {
  test::RunEnv env;
  test::Disk disk(env.dir() / "disk", test::Disk::Kind::tmpfs);
  SKARVEL_REQUIRE_SERVICE(disk.ok(), disk.error());
  test::write_file(env.dir() / "src/a.txt", "alpha\n");
  Target t = test::local_target("box", disk.path(), env.dir() / "src");

  env.save({t});
  auto probe = env.skarvel({"verify", "--probe"});
  EXPECT_EQ(probe.code, 0) << probe.out << probe.err;
  EXPECT_EQ(probe.out.find("btrfs"), std::string::npos) << probe.out;
  const auto made = env.skarvel({"run"});
  EXPECT_EQ(made.code, 0) << made.out << made.err;
  EXPECT_EQ(made.out.find("--inplace"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("--link-dest=../latest"), std::string::npos) << made.out;

  t.snapshots = Snapshots::btrfs;
  env.save({t});
  probe = env.skarvel({"verify", "--probe"});
  EXPECT_EQ(probe.code, 1);
  EXPECT_NE(probe.out.find("  ✗ btrfs: the destination is not on a btrfs file system — every "
                           "backup will fail\n"),
            std::string::npos)
      << probe.out;
  test::next_second();
  const auto refused = env.skarvel({"run"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            fmt::format("  snapshots = \"btrfs\", but {} is not on a btrfs file system\nerror: 1 "
                        "target(s) failed\n",
                        (disk.path() / "box").string()));
  EXPECT_EQ(test::entries_of(disk.path() / "box").size(), 3U); // a snapshot, `latest`, the owner
}

} // namespace
} // namespace skarvel

namespace skarvel {
namespace {

using Point = test::CutPoint;

struct FaultCase {
  std::string name;
  Point point;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The whole process group of a run killed at each point: only complete snapshots are listed,
// each holding what it held, and the next run succeeds, seals and cleans up.
class BtrfsFaults : public ::testing::TestWithParam<FaultCase> {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_disk.ok(), m_disk.error());
    test::write_file(m_src / "a.txt", "alpha");
    test::write_file(m_src / "big.bin", test::incompressible(1024 * 1024));
    // A btrfs that waits, where told, before it does its step: the kill then finds it there.
    const fs::path shims = m_env.dir() / "slow";
    test::write_file(shims / "btrfs",
                     "#!/bin/sh\n"
                     "[ -n \"$SLOW_BTRFS\" ] && case \"$*\" in *\"$SLOW_BTRFS\"*)\n"
                     "  case \"$*\" in *\"${FAST_BTRFS:-:none:}\"*) ;;\n"
                     "  *) : > \"$SLOW_BTRFS_MARK\"; sleep 60 ;; esac ;;\n"
                     "esac\n"
                     "exec /usr/bin/btrfs \"$@\"\n");
    fs::permissions(shims / "btrfs", fs::perms(0755));
    for (const auto& [name, value] : m_env.env()) {
      if (name == "PATH") {
        m_env.set("PATH", shims.string() + ":" + value);
        break;
      }
    }
  }

  void save(const std::string& bwlimit, std::uint32_t keep_last = 0) {
    Target t = test::local_target("box", m_disk.path(), m_src);
    t.bwlimit = bwlimit;
    t.retention = Retention{.keep_last = keep_last};
    m_env.save({t});
  }

  std::string good_run() {
    test::next_second();
    const auto exit = m_env.skarvel({"run"});
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    return test::snapshot_of(exit.out);
  }

  fs::path root() const { return m_disk.path() / "box"; }
  fs::path mark() const { return m_env.dir() / "btrfs-waits"; }

  test::RunEnv m_env;
  test::Disk m_disk{m_env.dir() / "disk", test::Disk::Kind::btrfs};
  fs::path m_src = m_env.dir() / "src";
};

TEST_P(BtrfsFaults, OnlyCompleteSnapshotsAreListedAndTheNextRunSealsAndCleansUp) {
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

  test::EnvPairs env = m_env.env();
  env.emplace_back("SLOW_BTRFS_MARK", mark().string());
  if (point == Point::publish) {
    // The seal of the new snapshot; the previous one is sealed again before its snapshot.
    env.emplace_back("SLOW_BTRFS", "ro true");
    env.emplace_back("FAST_BTRFS", first);
  } else if (point == Point::deletion) {
    env.emplace_back("SLOW_BTRFS", "subvolume delete");
  }
  test::next_second();
  const std::vector<std::string> command = point == Point::deletion
                                               ? std::vector<std::string>{"prune"}
                                               : std::vector<std::string>{"run"};
  test::BackgroundSkarvel run(m_env.with_config(command), env, m_env.dir());
  ASSERT_TRUE(run.started());
  test::wait_for(
      point, run,
      [&] {
        // The snapshot, `latest`, the owner file, and now the work.
        return fs::exists(root() / "latest") && test::entries_of(root()).size() > 3;
      },
      mark());
  if (::testing::Test::HasFatalFailure()) {
    return;
  }
  run.signal(SIGKILL, true);
  run.wait();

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

  // The next run (a prune, after a cut deletion) goes through and leaves only sealed snapshots.
  save("", point == Point::deletion ? 1U : 0U);
  const std::string next = good_run();
  ASSERT_FALSE(next.empty());
  if (point == Point::deletion) {
    EXPECT_EQ(m_env.skarvel({"prune"}).code, 0);
  }
  test::expect_sealed_and_clean(root(), next, m_src);
}

INSTANTIATE_TEST_SUITE_P(BtrfsFaults, BtrfsFaults,
                         ::testing::Values(FaultCase{"transfer", Point::transfer},
                                           FaultCase{"after_transfer", Point::after_transfer},
                                           FaultCase{"publish", Point::publish},
                                           FaultCase{"deletion", Point::deletion}),
                         [](const auto& param) { return param.param.name; });

} // namespace
} // namespace skarvel
