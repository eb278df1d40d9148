// A local target whose drive goes away while a backup runs: the built binary and the real rsync
// writing to a real tmpfs drive, which the test unmounts lazily (`umount -l`, as a pulled USB
// disk) between the making of the work directory and rsync's start. An rsync that waits before
// it starts (a shim first on PATH that sleeps, then runs the real one) holds that window open.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/paths.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The rsync first on PATH.
fs::path real_rsync() {
  for (const auto& dir : paths::path_dirs()) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "rsync", ec)) {
      return dir / "rsync";
    }
  }
  return "rsync";
}

class UnpluggedDrive : public ::testing::Test {
protected:
  void SetUp() override {
    test::write_file(m_src / "big.bin", test::incompressible(256 * 1024));
    test::write_file(m_src / "notes.txt", "buy milk\n");
  }

  // The environment of a run whose rsync first touches `started`, then sleeps 3 s.
  test::EnvPairs slow_rsync() const {
    const fs::path bin = m_env.dir() / "slow-bin";
    test::write_file(bin / "rsync", fmt::format("#!/bin/sh\n: > '{}'\nsleep 3\nexec '{}' \"$@\"\n",
                                                started().string(), real_rsync().string()));
    fs::permissions(bin / "rsync", fs::perms::owner_all);
    std::string path;
    for (const auto& [name, value] : m_env.env()) {
      if (name == "PATH") {
        path = value;
      }
    }
    return {{"PATH", bin.string() + ":" + path}};
  }

  fs::path started() const { return m_env.dir() / "rsync-started"; }

  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
  fs::path m_mount_point = m_env.dir() / "media" / "usb";
};

// The drive goes between the first run and rsync's start: what was on the mount point's own
// folder before the drive was mounted decides where a careless rsync would write. Either way
// nothing may be published, nor may the system disk get the backup or a target folder that
// later runs would take for the drive.
TEST_F(UnpluggedDrive, GoneBeforeRsyncStartsPublishesNothingOnTheSystemDisk) {
  struct Case {
    const char* name;
    bool folder_beneath; // a `laptop` folder in the mount point, hidden by the drive
  };
  const Case cases[] = {
      {"empty mount point", false},
      {"a target folder beneath the drive", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_mount_point);
    fs::remove(started());
    fs::create_directories(m_mount_point);
    if (c.folder_beneath) {
      fs::create_directories(m_mount_point / "laptop");
    }
    test::Disk drive(m_mount_point, test::Disk::Kind::tmpfs);
    SKARVEL_REQUIRE_SERVICE(drive.ok(), "tmpfs: " + drive.error());
    m_env.save({test::local_target("laptop", m_mount_point, m_src)});
    const auto first = m_env.skarvel({"run"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const std::string one = test::snapshot_of(first.out);
    ASSERT_TRUE(snapshot::is_timestamp(one)) << first.out;
    test::next_second();

    test::BackgroundSkarvel run(m_env.with_config({"run"}), slow_rsync(), m_env.dir());
    ASSERT_TRUE(run.wait_until([&] { return fs::exists(started()); }, 20s)) << run.err();
    ASSERT_TRUE(drive.unplug());
    const auto exit = run.wait(30s);

    EXPECT_EQ(exit.code, 1) << exit.out << exit.err;
    EXPECT_EQ(exit.out.find(" complete, latest updated"), std::string::npos) << exit.out;
    EXPECT_NE(exit.err.find(fmt::format("destination {} is no longer on the file system the "
                                        "backup started on — was the drive unplugged?",
                                        m_mount_point.string())),
              std::string::npos)
        << exit.err;
    // The mount point's own folder holds no more than it did, and no snapshot: at most the
    // unfinished work that rsync wrote into a target folder left there.
    EXPECT_EQ(test::entries_of(m_mount_point), c.folder_beneath ? Lines{"laptop"} : Lines{});
    for (const auto& name : test::entries_of(m_mount_point / "laptop")) {
      EXPECT_TRUE(name.starts_with(snapshot::incomplete_prefix)) << name;
    }
    fs::remove_all(m_mount_point / "laptop");

    // With the drive still away, the next run is refused before anything is written.
    const auto later = m_env.skarvel({"run"});
    EXPECT_EQ(later.code, 1) << later.out;
    EXPECT_NE(later.err.find("is on the system disk, not on a mounted drive"), std::string::npos)
        << later.err;
    EXPECT_EQ(test::entries_of(m_mount_point), Lines{});
  }
}

} // namespace
} // namespace skarvel
