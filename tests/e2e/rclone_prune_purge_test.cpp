// How a prune removes snapshots from a real WebDAV server, which removes a folder whole in one
// request: one purge per snapshot, not a deletion that sends a request for every file.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/rclone_trace.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Starts = std::vector<std::string>;
using test::lines_of;

TEST(RclonePrunePurge, WebDavSnapshotsGoOnePurgeEach) {
  test::RunEnv env;
  const fs::path served = env.dir() / "dav";
  fs::create_directories(served);
  const test::WebDavServer server(served, env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "rclone serve webdav: " + server.log());
  const fs::path src = env.dir() / "src";
  for (int i = 0; i < 20; ++i) {
    test::write_file(src / fmt::format("d{}", i % 3) / fmt::format("f{}.txt", i), "data\n");
  }
  Target t = test::WebDavServer::target("cloud");
  t.sources = {src.string()};
  Config config;
  config.targets = {t};
  ASSERT_TRUE(config.save(env.config()));
  const fs::path root = served / "backups" / "cloud";

  std::vector<std::string> made;
  for (int run = 0; run < 3; ++run) {
    test::next_second();
    const auto done = env.skarvel({"run"}, server.remote_env());
    ASSERT_EQ(done.code, 0) << done.out << done.err;
    made.push_back(test::snapshot_of(done.out));
  }
  std::sort(made.begin(), made.end());
  config.targets[0].retention = Retention{.keep_last = 1};
  ASSERT_TRUE(config.save(env.config()));

  const auto [prune, starts] =
      test::traced_skarvel(env, {"prune"}, env.dir() / "trace", server.remote_env());
  ASSERT_EQ(prune.code, 0) << prune.out << prune.err;
  // The cleanup's listing (and the owner file it shows) and the plan's; what the remote can do
  // was kept by the runs before; the markers written in one call, each folder purged, the
  // markers removed in one call.
  EXPECT_EQ(starts, (Starts{"lsf", "cat", "lsf", "copy", "purge", "purge", "delete"}));
  EXPECT_EQ(lines_of(prune.out),
            (std::vector<std::string>{"== cloud (rclone dav:backups/cloud) ==",
                                      "  prune: deleting 2 of 3 snapshot(s), keeping 1",
                                      "    - " + made[1], "    - " + made[0], "  prune: done"}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{made[2], "skarvel-owner"}));
  EXPECT_EQ(test::read_file(root / made[2] / "src" / "d2" / "f5.txt"), "data\n");
}

} // namespace
} // namespace skarvel
