// rclone targets backing up sources that their owner cannot read, run by that (normal) user —
// root reads every file, so the program runs as a throwaway account. With on_unreadable =
// "keep" the snapshot of the rest is finalized, listed and reported as partial (exit 3); by
// default the target fails and nothing is listed; once the permission is fixed, the next run
// is whole. The real rclone over a local path and `rclone serve webdav`.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/support.hpp"
#include "tests/support/user_home.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class RclonePartial : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_user.ok(), m_user.error());
    fs::create_directories(home() / "backup");
    m_user.own(home());
  }

  fs::path home() const { return m_user.home(); }
  fs::path docs() const { return m_user.docs(); }

  // The target "laptop" on `host` (blank: a local path) at `dest`, with `setting`.
  void save(const std::string& host, const std::string& dest, const std::string& setting) const {
    m_user.write_config(fmt::format(R"([[target]]
name = "laptop"
backend = "rclone"
host = "{}"
dest = "{}"
sources = ["~/Documents"]
{}
)",
                                    host, dest, setting));
  }

  void lock(bool locked) const { m_user.lock(locked); }

  process::Exit skarvel(const Lines& args) const { return m_user.skarvel(args, m_remote); }

  Lines listed() const {
    const auto list = skarvel({"list", "--json"});
    EXPECT_EQ(list.code, 0) << list.out << list.err;
    Lines names;
    for (const auto& line : test::lines_of(list.out)) {
      for (std::size_t at = line.find("\"20"); at != std::string::npos;
           at = line.find("\"20", at + 1)) {
        names.push_back(line.substr(at + 1, line.find('"', at + 1) - at - 1));
      }
    }
    return names;
  }

  // With `on_unreadable = "keep"` at `host`/`dest`, whose snapshots are in `stored`: two
  // partial runs, then a whole one once the permissions are back.
  void expect_partial_then_whole(const std::string& host, const std::string& dest,
                                 const fs::path& stored) {
    save(host, dest, "on_unreadable = \"keep\"");
    lock(true);
    const std::string secret = (docs() / "secret.txt").string();
    const std::string folder = (docs() / "locked").string();
    // rclone reads folders side by side: either may be named first.
    const Lines named[] = {{secret, folder}, {folder, secret}};
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const auto run = skarvel({"run"});
      EXPECT_EQ(run.code, 3) << run.out << run.err;
      const std::string name = test::snapshot_of(run.out);
      EXPECT_NE(
          run.out.find(fmt::format("snapshot {} complete — 2 file(s) could not be read\n", name)),
          std::string::npos)
          << run.out;
      EXPECT_TRUE(std::ranges::any_of(named, [&](const Lines& order) {
        return run.err.ends_with(
            fmt::format("  warning: not in the snapshot: {}, {}\n", order[0], order[1]));
      })) << run.err;
      EXPECT_EQ(test::read_file(stored / name / "Documents/a.txt"), "alpha");
      EXPECT_FALSE(fs::exists(stored / name / "Documents/secret.txt"));
      const auto log = skarvel({"log", "-n", "1"});
      EXPECT_TRUE(std::ranges::any_of(named, [&](const Lines& order) {
        return log.out.find(fmt::format("backup  yes  partial: 2 file(s) could not be read: {}\n",
                                        order[0])) != std::string::npos;
      })) << log.out;
      EXPECT_EQ(listed().size(), static_cast<std::size_t>(round + 1));
      test::next_second();
    }

    lock(false);
    const auto fixed = skarvel({"run"});
    EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
    const std::string name = test::snapshot_of(fixed.out);
    EXPECT_EQ(test::read_file(stored / name / "Documents/secret.txt"), "secret");
    EXPECT_EQ(test::read_file(stored / name / "Documents/locked/inner.txt"), "inner");
    EXPECT_EQ(listed().size(), 3U);
    test::next_second();

    // By default the target fails, nothing more is listed, and the fixed run after it is whole.
    save(host, dest, "");
    lock(true);
    const auto failed = skarvel({"run"});
    EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
    EXPECT_NE(failed.err.find("permission denied"), std::string::npos) << failed.err;
    EXPECT_TRUE(failed.err.ends_with("error: 1 target(s) failed\n")) << failed.err;
    EXPECT_EQ(listed().size(), 3U);
    lock(false);
    test::next_second();
    const auto after = skarvel({"run"});
    EXPECT_EQ(after.code, 0) << after.out << after.err;
    EXPECT_EQ(listed().size(), 4U);
  }

  test::UserHome m_user;
  std::vector<std::pair<std::string, std::string>> m_remote;
};

TEST_F(RclonePartial, LocalPath) {
  const fs::path dest = home() / "backup";
  expect_partial_then_whole("", dest.string(), dest / "laptop");
}

TEST_F(RclonePartial, WebDav) {
  const test::TempDir served;
  fs::create_directories(served.path() / "backups");
  const test::WebDavServer server(served.path(), served.path());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "rclone serve webdav: " + server.log());
  m_remote = server.remote_env();
  expect_partial_then_whole("dav", "backups", served.path() / "backups/laptop");
}

} // namespace
} // namespace skarvel
