// What an rclone remote reports about itself (`rclone backend features`) is asked once and kept
// beside the history; a cache that is old, unreadable or made for another setup of the remote
// never decides anything.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

bool asked_features(const Starts& starts) {
  return std::ranges::find(starts, "backend") != starts.end();
}

class RcloneFeaturesCache : public ::testing::Test {
protected:
  void SetUp() override {
    test::write_file(m_src / "a.txt", "alpha\n");
    fs::create_directories(m_served);
    Target t = test::WebDavServer::target("cloud");
    t.sources = {m_src.string()};
    Config config;
    config.targets = {t};
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // A traced run against the server with `extra` for the remote; its exit must be 0.
  std::pair<process::Exit, Starts> run(const test::EnvPairs& extra) {
    test::next_second();
    auto result = test::traced_skarvel(m_env, {"run"},
                                       m_env.dir() / fmt::format("trace.{}", ++m_traces), extra);
    EXPECT_EQ(result.first.code, 0) << result.first.out << result.first.err;
    return result;
  }

  static bool copies_on_server(const process::Exit& exit) {
    return exit.out.find("--copy-dest") != std::string::npos;
  }

  fs::path cache() const { return m_env.dir() / "rclone-features.json"; }

  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
  fs::path m_served = m_env.dir() / "dav";
  int m_traces = 0;
};

TEST_F(RcloneFeaturesCache, AskedOncePerSetupOfTheRemote) {
  const test::WebDavServer server(m_served, m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "rclone serve webdav: " + server.log());
  // This vendor keeps modification times: snapshots after the first copy on the server.
  test::EnvPairs owncloud = server.remote_env();
  owncloud.emplace_back("RCLONE_CONFIG_DAV_VENDOR", "owncloud");

  const auto [first, first_starts] = run(owncloud);
  // Nothing to copy from yet, so nothing is asked.
  EXPECT_FALSE(asked_features(first_starts));
  EXPECT_FALSE(fs::exists(cache()));

  const auto [second, second_starts] = run(owncloud);
  EXPECT_TRUE(asked_features(second_starts));
  EXPECT_TRUE(copies_on_server(second)) << second.out;
  ASSERT_TRUE(fs::exists(cache()));
  EXPECT_EQ(fs::status(cache()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto [third, third_starts] = run(owncloud);
  // The owner file the first run wrote is read before anything is written.
  EXPECT_EQ(third_starts, (Starts{"lsf", "cat", "touch", "copy", "deletefile"}));
  EXPECT_TRUE(copies_on_server(third)) << third.out;

  // The same remote set up without modification times is asked again, and then no longer
  // copies on the server: the answer kept for the other setup does not count.
  const auto [plain, plain_starts] = run(server.remote_env());
  EXPECT_TRUE(asked_features(plain_starts));
  EXPECT_FALSE(copies_on_server(plain)) << plain.out;
  const auto [again, again_starts] = run(server.remote_env());
  EXPECT_FALSE(asked_features(again_starts));
  EXPECT_FALSE(copies_on_server(again)) << again.out;
}

TEST_F(RcloneFeaturesCache, OldOrDamagedAnswersAreAskedAgain) {
  const test::WebDavServer server(m_served, m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "rclone serve webdav: " + server.log());
  // Plain WebDAV keeps no modification times, so copies from the previous snapshot would
  // carry the old bytes of a same-size change: it must never copy on the server.
  const test::EnvPairs env = server.remote_env();
  run(env);
  run(env);
  ASSERT_TRUE(fs::exists(cache()));
  const std::string good = test::read_file(cache());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();

  // The kept answer, changed to claim what the remote cannot do, and dated `asked`.
  const auto lying = [&](long long asked) {
    auto doc = nlohmann::json::parse(good);
    for (auto& entry : doc["entries"]) {
      entry["copy"] = true;
      entry["mod_times"] = true;
      entry["asked"] = asked;
    }
    return doc.dump();
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases{
      {"older_than_a_day", lying(now - 2 * 24 * 60 * 60)},
      {"from_a_clock_that_went_back", lying(now + 3600)},
      {"cut_short", good.substr(0, good.size() / 2)},
      {"not_an_answer", R"({"entries":[{"remote":"dav:","copy":"yes"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(cache(), c.text);
    const auto [exit, starts] = run(env);
    EXPECT_TRUE(asked_features(starts));
    EXPECT_FALSE(copies_on_server(exit)) << exit.out;
    // Asked again, the answer is kept afresh.
    EXPECT_EQ(nlohmann::json::parse(test::read_file(cache()), nullptr, false)["entries"].size(),
              1U);
  }
}

} // namespace
} // namespace skarvel
