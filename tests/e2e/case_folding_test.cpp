// A local target on a disk that takes names that differ only in case for one: a real exFAT file
// system (mkfs.exfat on an image, mounted through FUSE on a loop device; the kernel here has
// neither exFAT nor the Unicode tables that ext4 case folding needs), with the built binary and
// the real rsync, and the private sshd on loopback for an SSH target whose `dest` is on it.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string refused_line =
    "  ✗ the destination's file system treats names that differ only in case as one — use ext4, "
    "xfs or btrfs";

class CaseFolding : public ::testing::Test {
protected:
  void SetUp() override {
    test::write_file(m_src / "Readme.txt", "the short one\n");
    test::write_file(m_src / "README.txt", "THE LOUD ONE\n");
  }

  Target local(const fs::path& dest) const { return test::local_target("usb", dest, m_src); }

  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
};

// exFAT would keep one of the two files and say the snapshot is complete: the run refuses the
// disk before anything is copied.
TEST_F(CaseFolding, ExfatIsRefusedBeforeAnythingIsCopied) {
  test::Disk exfat(m_env.dir() / "exfat", test::Disk::Kind::exfat);
  SKARVEL_REQUIRE_SERVICE(exfat.ok(), "exFAT: " + exfat.error());
  m_env.save({local(exfat.path())});

  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_EQ(test::lines_of(run.err),
            (Lines{fmt::format("  destination {} treats names that differ only in case as one — "
                               "use ext4, xfs or btrfs",
                               exfat.path().string()),
                   "error: 1 target(s) failed"}));
  EXPECT_EQ(run.out.find("$ rsync"), std::string::npos) << run.out;
  // No snapshot, no work left behind, and nothing listed.
  EXPECT_EQ(test::entries_of(exfat.path() / "usb"), Lines{});
  const auto list = m_env.skarvel({"list", "--json"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, R"([{"target":"usb","snapshots":[]}])"
                      "\n");
}

// The probe tells it of a local disk and of a server's, and leaves nothing there.
TEST_F(CaseFolding, TheProbeReportsItForLocalAndSshTargets) {
  const test::Sshd& sshd = test::shared_sshd();
  SKARVEL_REQUIRE_SERVICE(sshd.ok(), sshd.error());
  test::Disk exfat(m_env.dir() / "exfat", test::Disk::Kind::exfat);
  SKARVEL_REQUIRE_SERVICE(exfat.ok(), "exFAT: " + exfat.error());
  Target server = sshd.target("usb", exfat.path().string());
  server.sources = {m_src.string()};
  const struct {
    const char* label;
    Target target;
  } cases[] = {{"local", local(exfat.path())}, {"ssh", server}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    m_env.save({c.target});
    const auto verify = m_env.skarvel({"verify", "--probe"});
    EXPECT_EQ(verify.code, 1) << verify.out << verify.err;
    const auto lines = test::lines_of(verify.out);
    EXPECT_NE(std::ranges::find(lines, refused_line), lines.end()) << verify.out;
    EXPECT_EQ(test::entries_of(exfat.path()), Lines{});
  }
}

} // namespace
} // namespace skarvel
