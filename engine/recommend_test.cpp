/*
 * Checks `scan` against real files in a temporary home, and `suggested_target` on hand-written
 * entries. The fixture swaps HOME before each test body and restores it afterwards, because `scan`
 * resolves "~" at the time of the call. Tests that need places on disk therefore build them under
 * `home()` first and scan second. HOME belongs to the whole process, so these tests must not run
 * beside others in parallel threads.
 */
#include "engine/recommend.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace skarvel::recommend {
namespace {

// Points HOME at a fresh directory for one test and puts the old value back afterwards.
class PrivateHome : public testing::Test {
protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME"); home != nullptr) {
      // Copied into a string, since the pointer from getenv may not survive the setenv below.
      m_saved = home;
    }
    ::setenv("HOME", m_home.path().c_str(), 1);
  }
  void TearDown() override {
    // A HOME that was unset is put back as unset, not as an empty value.
    if (m_saved) {
      ::setenv("HOME", m_saved->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  const std::filesystem::path& home() const { return m_home.path(); }

private:
  test::TempDir m_home;
  std::optional<std::string> m_saved;
};

// The "~" spelling keeps the expected lists independent of the temporary directory's name.
std::vector<std::string> paths_of(const std::vector<Found>& found) {
  std::vector<std::string> paths;
  for (const Found& entry : found) {
    paths.emplace_back(entry.candidate.path);
  }
  return paths;
}

TEST_F(PrivateHome, ScanFindsExistingPlacesInTableOrder) {
  namespace fs = std::filesystem;
  fs::create_directories(home() / ".thunderbird");
  fs::create_directories(home() / ".ssh");
  test::write_file(home() / ".gitconfig", "[user]\n");
  fs::create_directories(home() / "real-docs");
  // The link's target exists, so the link counts as present; its expanded path stays that of the
  // link, not of real-docs.
  fs::create_symlink(home() / "real-docs", home() / "Documents");
  fs::create_symlink(home() / "gone", home() / "Pictures"); // dangling: not there

  const std::vector<Found> found = scan();
  // The places were created in another order (mail, keys, Git config, documents) but come back in
  // table order.
  EXPECT_EQ(paths_of(found),
            (std::vector<std::string>{"~/Documents", "~/.thunderbird", "~/.gitconfig", "~/.ssh"}));
  ASSERT_EQ(found.size(), 4U);
  EXPECT_EQ(found[0].expanded, home() / "Documents");
  EXPECT_EQ(found[3].expanded, home() / ".ssh");
  EXPECT_TRUE(has_sensitive(found));
  // Only the fourth entry, ~/.ssh, is sensitive, so the first three alone give false.
  EXPECT_FALSE(has_sensitive(std::span(found).first(3)));
}

TEST_F(PrivateHome, EmptyHomeFindsNothing) {
  EXPECT_TRUE(scan().empty());
  EXPECT_FALSE(has_sensitive({}));
}

// The table is seen through `scan` in a home that has every place.
class RecommendTable : public PrivateHome {};

TEST_F(RecommendTable, GroupsAndSensitivePlaces) {
  std::vector<std::string> headings;
  for (const Group group : groups()) {
    headings.emplace_back(heading(group));
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"Documents & media", "Application settings",
                                                "Developer & keys", "Mail"}));
  // `scan` asks only whether a path exists, so a directory can stand in even for .gitconfig.
  for (const char* place : {"Documents", "Desktop", "Pictures", "Music", "Videos", ".config",
                            ".mozilla", ".thunderbird", ".gitconfig", ".ssh", ".gnupg"}) {
    std::filesystem::create_directories(home() / place);
  }
  const std::vector<Found> found = scan();
  std::vector<std::string> sensitive;
  for (const Found& entry : found) {
    if (entry.candidate.sensitive) {
      sensitive.emplace_back(entry.candidate.path);
    }
  }
  EXPECT_EQ(sensitive, (std::vector<std::string>{"~/.ssh", "~/.gnupg"}));
  EXPECT_EQ(found.size(), 11U);
}

TEST(SuggestedTarget, FillsTheFixedFields) {
  // These paths need not exist: `suggested_target` copies from the entries and never looks at the
  // disk.
  const std::vector<Found> found = {
      {{"Documents", "~/Documents", Group::documents, false}, "/home/u/Documents"},
      {{"SSH keys", "~/.ssh", Group::developer, true}, "/home/u/.ssh"},
  };
  const Target target = suggested_target("essentials", found);
  Target expected;
  expected.name = "essentials";
  expected.backend = Backend::ssh;
  expected.port = 22;
  expected.dest = "/backups";
  expected.sources = {"~/Documents", "~/.ssh"};
  expected.exclude = {".cache",      "Cache", "Caches", "CachedData", "node_modules", "target",
                      "__pycache__", ".venv", "*.tmp",  "*.swp",      ".DS_Store",    "Thumbs.db"};
  EXPECT_EQ(target, expected);
}

} // namespace
} // namespace skarvel::recommend
