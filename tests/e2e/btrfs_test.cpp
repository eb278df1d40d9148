// Copy-on-write snapshots of local targets on a real btrfs file system (a loop image mounted for
// the test, with and without user_subvol_rm_allowed), run by root and by a login that is not
// root: every snapshot a read-only subvolume made from the previous one, changes reaching only
// the new one, pruning, restoring, a destination that held hard-link snapshots before, the
// choice of the way and its refusal where btrfs is asked for and cannot be had.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;

// The inode number of the top folder of every btrfs subvolume.
constexpr ino_t subvolume_top = 256;

bool is_subvolume(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == subvolume_top;
}

// The errno of creating a file in `dir` (0 when that worked; the file is removed again).
int write_error(const fs::path& dir) {
  const fs::path file = dir / "written-later";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errno;
  }
  ::close(fd);
  fs::remove(file);
  return 0;
}

// The snapshot names a `list` printed, in its order.
std::vector<std::string> listed(const std::string& out) {
  std::vector<std::string> names;
  for (const auto& line : lines_of(out)) {
    const std::string name(text::trim(line));
    if (snapshot::is_timestamp(name)) {
      names.push_back(name);
    }
  }
  return names;
}

// Everything in the snapshot root but the snapshots and `latest`: work or deletions left over.
std::vector<std::string> leftovers_in(const fs::path& root) {
  std::vector<std::string> left;
  for (const auto& name : test::entries_of(root)) {
    if (name != "latest" && !snapshot::is_timestamp(name)) {
      left.push_back(name);
    }
  }
  return left;
}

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
  EXPECT_EQ(test::entries_of(root()), (std::vector<std::string>{second, "latest"}));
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
  EXPECT_EQ(test::entries_of(root()), (std::vector<std::string>{cow, "latest"}));
  EXPECT_EQ(test::tree_of(root() / cow / "src").size(), 3U);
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
  EXPECT_EQ(test::entries_of(disk.path() / "box").size(), 2U); // one snapshot and `latest`
}

} // namespace
} // namespace skarvel
