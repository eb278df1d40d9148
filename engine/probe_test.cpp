/*
 * Checks the probe's test folder names, the printed findings with their verdict, and the wording
 * of free space, all without a destination.
 */
#include "engine/probe.hpp"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "engine/store.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/findings.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

using probe::Finding;
using probe::Level;

TEST(ProbeFolder, NameIsNeitherASnapshotNorAWorkDirectory) {
  const std::string name = probe::folder_name();
  EXPECT_TRUE(name.starts_with(probe::folder_prefix)) << name;
  EXPECT_FALSE(snapshot::is_timestamp(name));
  EXPECT_FALSE(name.starts_with(snapshot::incomplete_prefix));
  // Both names carry the same pid, so only the random part can tell them apart.
  EXPECT_NE(name, probe::folder_name());
}

TEST(ProbeReport, LinesAndVerdict) {
  test::Recorder console;
  EXPECT_TRUE(store::report(console, probe::findings({{Level::works, "a"}, {Level::costs, "b"}})));
  // The failure comes first on purpose: "d" must still be printed, and its success must not
  // restore the verdict.
  EXPECT_FALSE(store::report(console, probe::findings({{Level::fails, "c"}, {Level::works, "d"}})));
  EXPECT_EQ(console.out_lines(), (std::vector<std::string>{"  ✓ a", "  ⚠ b", "  ✗ c", "  ✓ d"}));
}

TEST(ProbeSpace, FreeSpace) {
  // 20 shifted by 30 is 21474836480 bytes, too large for a 32-bit int, hence ULL.
  EXPECT_EQ(probe::free_space_finding(20ULL << 30, "/mnt/usb").text, "20.0 GiB free at /mnt/usb");
}

} // namespace
} // namespace skarvel
