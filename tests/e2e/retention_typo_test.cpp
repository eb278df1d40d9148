// A retention table with a key it does not know prunes nothing: a misspelt tier would let the
// other tiers delete what it was meant to keep. `run` still makes its snapshot; `prune` fails.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/console.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

// The snapshots already on the destination, oldest first; a policy of one would drop two.
const std::vector<std::string> stored = {"2024-01-01T10-00-00", "2024-02-01T10-00-00",
                                         "2024-03-01T10-00-00"};

class RetentionTypo : public ::testing::Test {
protected:
  void SetUp() override {
    test::write_file(m_env.home() / "Documents/a.txt", "alpha");
    for (const auto& name : stored) {
      test::write_file(dest() / name / "Documents/a.txt", "old");
    }
  }

  fs::path dest() const { return m_env.dir() / "dest/laptop"; }

  // A target whose retention table holds `keys` (TOML lines).
  void save(const std::string& keys) const {
    test::write_file(m_env.config(), fmt::format(R"([[target]]
name = "laptop"
backend = "rclone"
host = ""
dest = "{}"
sources = ["~/Documents"]

[target.retention]
{}
)",
                                                 (m_env.dir() / "dest").string(), keys));
    fs::permissions(m_env.config(), fs::perms::owner_read | fs::perms::owner_write);
  }

  std::size_t snapshots() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dest())) {
      count += entry.is_directory() ? 1 : 0;
    }
    return count;
  }

  test::RunEnv m_env;
};

TEST_F(RetentionTypo, AnUnknownKeyBlocksPruningInRunAndPrune) {
  struct Case {
    std::string keys;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"keep_lats = 7\nkeep_daily = 1",
       "target 'laptop': unknown key 'keep_lats' in [target.retention] — nothing is pruned until "
       "it is fixed (did you mean 'keep_last'?)"},
      // Nothing close to a known key: no question; and a table of typos alone still refuses.
      {"forever = true",
       "target 'laptop': unknown key 'forever' in [target.retention] — nothing is pruned until "
       "it is fixed"},
  };
  std::size_t expected = stored.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    save(c.keys);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"prune"}, {"prune", "--dry-run"}, {"-q", "prune"}}) {
      SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
      const auto prune = m_env.skarvel(args);
      EXPECT_EQ(prune.code, 1);
      EXPECT_NE(
          prune.err.find(fmt::format("\n  {}\nerror: 1 target(s) failed to prune\n", c.refusal)),
          std::string::npos)
          << prune.err;
      EXPECT_EQ(prune.out.find("deleting"), std::string::npos) << prune.out;
      EXPECT_EQ(snapshots(), expected);
    }

    const auto run = m_env.skarvel({"run"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("complete\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(fmt::format("\n  {}\nerror: 1 target(s) failed\n", c.refusal)),
              std::string::npos)
        << run.err;
    ++expected;
    EXPECT_EQ(snapshots(), expected);
    test::next_second();
  }

  // Fixed, the same policy prunes again.
  save("keep_last = 1");
  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(snapshots(), 1U);
}

} // namespace
} // namespace skarvel
