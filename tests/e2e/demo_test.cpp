// The demo of the setup command, scripts/demo.sh, run with the built program: two backups of its
// sample folder to a folder of this machine's disk, the second of them hard links to the first,
// and `stats` saying so.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

TEST(Demo, SecondSnapshotIsHardLinksToTheFirst) {
  test::TempDir dir;
  const fs::path demo = dir / "demo";
  const auto ran = process::run(
      {.argv = {"bash", (test::source_dir() / "scripts/demo.sh").string(), test::skarvel_binary()},
       .env = {{"SKARVEL_DEMO_DIR", demo.string()}, {"HOME", (dir / "home").string()}}});
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(ran->code, 0) << ran->out << ran->err;

  // Two complete snapshots, each file of the second the same inode as the one in the first.
  const fs::path root = demo / "backups/demo";
  EXPECT_EQ(test::mode_of(root), 0700U);
  std::vector<std::string> snapshots;
  for (const auto& name : test::entries_of(root)) {
    if (name.size() == 19 && name[4] == '-' && name[10] == 'T') {
      snapshots.push_back(name);
    }
  }
  ASSERT_EQ(snapshots.size(), 2U) << fmt::format("{}", fmt::join(test::entries_of(root), " "));
  for (const char* file :
       {"sample/readme.txt", "sample/notes/first.txt", "sample/notes/document.txt"}) {
    SCOPED_TRACE(file);
    struct stat first {};
    struct stat second {};
    ASSERT_EQ(::stat((root / snapshots[0] / file).c_str(), &first), 0);
    ASSERT_EQ(::stat((root / snapshots[1] / file).c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(test::read_file(root / snapshots[1] / file), test::read_file(demo / fs::path(file)));
  }

  // What it printed last: the table of `stats`, then what it means.
  const auto lines = test::lines_of(ran->out);
  const auto row = [](const std::string& name, const std::string& size, const std::string& own) {
    return fmt::format("  {:<19}  {:>10}  {:>10}", name, size, own);
  };
  const auto header = std::ranges::find(lines, row("SNAPSHOT", "SIZE", "OWN"));
  ASSERT_NE(header, lines.end()) << ran->out;
  const std::vector<std::string> table(header, lines.end());
  EXPECT_EQ(table, (std::vector<std::string>{
                       row("SNAPSHOT", "SIZE", "OWN"),
                       row(snapshots[1], "985.3 KiB", "0 B"),
                       row(snapshots[0], "985.3 KiB", "0 B"),
                       "",
                       "total on the destination: 985.3 KiB in 2 snapshot(s)",
                       "OWN: the files no other snapshot shares (hard links); deleting the "
                       "snapshot frees this much",
                       "",
                       fmt::format("Backed up {}/sample to {}/backups/demo twice. The second "
                                   "snapshot is complete, yet",
                                   demo.string(), demo.string()),
                       "its unchanged files are hard links to the first: the total counts each "
                       "file once.",
                   }));
}

} // namespace
} // namespace skarvel
