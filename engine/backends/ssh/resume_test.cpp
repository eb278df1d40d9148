// The remote lines that read `latest` and clear interrupted work before a transfer, run in a
// real shell against a local tree the way the remote host runs them.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/backends/ssh/remote.hpp"
#include "engine/process.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/support.hpp"

namespace skarvel::ssh {
namespace {

namespace fs = std::filesystem;
using snapshot::latest_name;
using Names = std::vector<std::string>;

using test::sh;

Names entries_of(const fs::path& dir) {
  Names names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ResumeTree : public ::testing::Test {
protected:
  test::TempDir m_dir;
  Target m_target = [this] {
    Target t;
    t.name = "it's laptop";
    t.dest = m_dir.path().string() + "/";
    return t;
  }();
  fs::path m_root = m_dir.path() / "it's laptop";
  const std::string m_name = "2024-03-07T21-05-09";
};

// The newest work directory named after a snapshot stays; everything else that interrupted runs
// left goes, the current run's own name included, and nothing else in the root is touched.
TEST_F(ResumeTree, KeepsTheNewestWorkDirectoryAndRemovesTheRest) {
  for (const char* dir : {"2024-03-01T00-00-00", ".incomplete-2024-03-02T00-00-00",
                          ".incomplete-2024-03-05T00-00-00", ".incomplete-2024-03-07T21-05-09",
                          ".incomplete-not-a-snapshot", ".incomplete-2024-13-99T99-99-99x"}) {
    test::write_file(m_root / dir / "a.txt", dir);
  }
  // Newer by name but not a directory of its own: never a base to link from.
  fs::create_directory_symlink("2024-03-01T00-00-00", m_root / ".incomplete-2024-03-06T00-00-00");
  test::write_file(m_root / ".incomplete-2024-03-06T12-00-00", "a file");
  fs::create_directory_symlink("2024-03-01T00-00-00", m_root / "latest");

  const auto exit = sh(resume_cmd(m_target, m_name));
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_EQ(exit.out, ".incomplete-2024-03-05T00-00-00\n");
  EXPECT_EQ(read_resumed(exit.out), "2024-03-05T00-00-00");
  EXPECT_EQ(entries_of(m_root),
            (Names{".incomplete-2024-03-05T00-00-00", "2024-03-01T00-00-00", "latest"}));
  EXPECT_EQ(test::read_file(m_root / "2024-03-01T00-00-00" / "a.txt"), "2024-03-01T00-00-00");
  EXPECT_EQ(test::read_file(m_root / ".incomplete-2024-03-05T00-00-00" / "a.txt"),
            ".incomplete-2024-03-05T00-00-00");
}

TEST_F(ResumeTree, NothingToKeepAndNoRootYet) {
  fs::create_directories(m_root / "2024-03-01T00-00-00");
  fs::create_directories(m_root / ".incomplete-other");
  auto exit = sh(resume_cmd(m_target, m_name));
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_EQ(exit.out, "\n");
  EXPECT_EQ(read_resumed(exit.out), std::nullopt);
  EXPECT_EQ(entries_of(m_root), Names{"2024-03-01T00-00-00"});

  fs::remove_all(m_root);
  exit = sh(resume_cmd(m_target, m_name));
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err, "");
  EXPECT_FALSE(fs::exists(m_root));
}

TEST_F(ResumeTree, LatestNamesTheLinkTargetOrNothing) {
  EXPECT_EQ(sh(latest_cmd(m_target)).out, "");
  fs::create_directories(m_root / "2024-03-01T00-00-00");
  EXPECT_EQ(sh(latest_cmd(m_target)).code, 0);
  EXPECT_EQ(sh(latest_cmd(m_target)).out, "");
  fs::create_directory_symlink("2024-03-01T00-00-00", m_root / "latest");
  const auto exit = sh(latest_cmd(m_target));
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(latest_name(exit.out), "2024-03-01T00-00-00");
}

TEST(ResumeReaders, ReadWhatTheToolsPrint) {
  EXPECT_EQ(read_resumed(".incomplete-2024-03-05T00-00-00\r\n"), "2024-03-05T00-00-00");
  for (const char* out : {"", "\n", ".incomplete-x\n", "2024-03-05T00-00-00\n",
                          ".incomplete-2024-03-05T00-00-00/../x\n"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(read_resumed(out), std::nullopt);
  }
  EXPECT_EQ(latest_name("2024-03-05T00-00-00\n"), "2024-03-05T00-00-00");
  EXPECT_EQ(latest_name("2024-03-05T00-00-00/"), "2024-03-05T00-00-00");
  EXPECT_EQ(latest_name("/srv/b/laptop/2024-03-05T00-00-00\n"), "2024-03-05T00-00-00");
  EXPECT_EQ(latest_name(" \n"), std::nullopt);
}

} // namespace
} // namespace skarvel::ssh
