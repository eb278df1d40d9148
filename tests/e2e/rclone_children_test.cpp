// How many rclone processes a command starts, counted by strace over the built binary against
// real rclone on a local path: one listing serves the whole run, and a prune of many snapshots
// deletes them in one call.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_trace.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::snapshot_of;

class RcloneChildren : public ::testing::Test {
protected:
  void SetUp() override {
    test::write_file(m_src / "a.txt", "alpha\n");
    test::write_file(m_src / "sub" / "b.txt", "beta\n");
    fs::create_directories(m_dest);
  }

  void save(std::uint32_t keep_last) const {
    Target t;
    t.name = "usb";
    t.backend = Backend::rclone;
    t.dest = m_dest.string();
    t.sources = {m_src.string()};
    t.retention = Retention{.keep_last = keep_last};
    Config config;
    config.targets = {t};
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // Runs the binary under strace: its exit and the rclone subcommands it started.
  std::pair<process::Exit, std::vector<std::string>>
  traced(const std::vector<std::string>& args) const {
    return test::traced_skarvel(m_env, args, m_env.dir() / fmt::format("trace.{}", ++m_traces));
  }

  fs::path root() const { return m_dest / "usb"; }

  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
  fs::path m_dest = m_env.dir() / "dest";
  mutable int m_traces = 0;
};

TEST_F(RcloneChildren, RunOfOneSourceStartsFourRclones) {
  save(5);
  using Starts = std::vector<std::string>;
  // The listing shows the owner file the first run wrote, which is read before anything is
  // written.
  const Starts transfer{"lsf", "cat", "touch", "copy", "deletefile"};
  // A new target's first run also looks at the destination folder once (the encryption
  // check); from then on the listing of the root settles that too.
  const auto first = m_env.skarvel({"run"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  test::next_second();
  // A run with a previous snapshot: the listing serves the choice of the previous snapshot, the
  // cleanup and the prune plan.
  const auto [second, second_starts] = traced({"run"});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_EQ(second_starts, transfer);
  EXPECT_NE(second.out.find("  prune: nothing to delete (2 kept)"), std::string::npos)
      << second.out;
  test::next_second();

  // An interrupted run's marker and part of its folder go before the transfer, from that same
  // listing, though this target would not prune anything.
  test::write_file(root() / "2020-01-01T00-00-00" / "src" / "a.txt", "partial");
  test::write_file(root() / "2020-01-01T00-00-00.incomplete", "");
  const auto [run, starts] = traced({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(starts, (Starts{"lsf", "cat", "purge", "deletefile", "touch", "copy", "deletefile"}));
  const auto out = lines_of(run.out);
  ASSERT_GE(out.size(), 3U);
  EXPECT_EQ(out[1], "  removed 1 interrupted snapshot(s)");
  EXPECT_TRUE(out[2].starts_with("$ rclone touch ")) << out[2];
  EXPECT_FALSE(fs::exists(root() / "2020-01-01T00-00-00"));
  EXPECT_FALSE(fs::exists(root() / "2020-01-01T00-00-00.incomplete"));
  EXPECT_EQ(test::read_file(root() / snapshot_of(run.out) / "src" / "sub" / "b.txt"), "beta\n");
}

TEST_F(RcloneChildren, PruneOfManySnapshotsDeletesThemAllInOneBatch) {
  save(2);
  std::vector<std::string> names;
  for (int day = 1; day <= 30; ++day) {
    names.push_back(fmt::format("2024-04-{:02}T12-00-00", day));
    test::write_file(root() / names.back() / "src" / "a.txt", names.back());
    fs::create_directories(root() / names.back() / "src" / "empty");
  }
  const auto [prune, starts] = traced({"prune"});
  ASSERT_EQ(prune.code, 0) << prune.out << prune.err;
  // The prune command still clears interrupted work first: its own listing, then the plan's;
  // then the batch: its markers written in one call, its folders deleted in one, its markers
  // removed in one.
  EXPECT_EQ(starts, (std::vector<std::string>{"lsf", "lsf", "copy", "delete", "delete"}));
  std::vector<std::string> expected{fmt::format("== usb (rclone {}) ==", root().string()),
                                    "  prune: deleting 28 of 30 snapshot(s), keeping 2"};
  for (auto it = names.rbegin() + 2; it != names.rend(); ++it) {
    expected.push_back("    - " + *it);
  }
  expected.emplace_back("  prune: done");
  EXPECT_EQ(lines_of(prune.out), expected);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{names[28], names[29]}));
  // The kept snapshots are whole, their empty folders too.
  EXPECT_EQ(test::read_file(root() / names[29] / "src" / "a.txt"), names[29]);
  EXPECT_TRUE(fs::is_directory(root() / names[28] / "src" / "empty"));
}

} // namespace
} // namespace skarvel
