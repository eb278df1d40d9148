// Optional rclone-based targets whose server is not running: a stopped `rclone serve webdav`
// and a stopped FTP server are skipped like an unplugged drive (exit 0, no failure ping, no
// notification, "skipped" in the history), while a server that answers and refuses still
// fails the target. The built binary, the real rclone, real servers on loopback.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class OptionalRclone : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_http.started(), "HTTP server for pings");
    test::write_file(m_src / "notes.txt", "buy milk\n");
    fs::create_directories(m_served / "backups");
  }

  // `t` with the sources, a health check of its own and `optional` set.
  Target optional(Target t) const {
    t.sources = {m_src.string()};
    t.healthcheck = m_http.url("/ping/" + t.name);
    t.optional = true;
    return t;
  }

  Lines pings() const {
    Lines targets;
    for (const auto& request : m_http.requests()) {
      targets.push_back(request.target);
    }
    return targets;
  }

  std::size_t notifications() const {
    const auto calls = m_env.shim_calls();
    return static_cast<std::size_t>(std::ranges::count_if(
        calls, [](const std::string& call) { return call.starts_with("notify-send"); }));
  }

  // With the server up `t` backs up; once `stop` has stopped it, `run` (and `run -q`) skips
  // it with a reason that names the refused connection, pings nothing and notifies nobody.
  // `pings_before` pings were made before.
  template <typename Stop>
  void expect_skipped_once_stopped(const Target& t, std::size_t pings_before, Stop stop) {
    m_env.save({t});
    const auto up = m_env.skarvel({"run"});
    ASSERT_EQ(up.code, 0) << up.out << up.err;
    ASSERT_TRUE(m_http.wait_for_requests(pings_before + 1, std::chrono::seconds(5)));
    const Lines pinged = pings();
    EXPECT_EQ(pinged.back(), "/ping/" + t.name);
    const std::size_t notified = notifications();
    stop();
    for (const Lines& args : {Lines{"run"}, Lines{"-q", "run"}}) {
      SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
      test::next_second();
      const auto run = m_env.skarvel(args);
      EXPECT_EQ(run.code, 0) << run.out << run.err;
      EXPECT_EQ(run.err, "");
      if (args.front() == "run") {
        const Lines out = test::lines_of(run.out);
        ASSERT_EQ(out.size(), 2U) << run.out;
        EXPECT_TRUE(out[1].starts_with("  skipped: could not list ")) << out[1];
        EXPECT_TRUE(out[1].ends_with(": connect: connection refused")) << out[1];
      } else {
        EXPECT_EQ(run.out, "");
      }
      const std::string last = m_env.history().back();
      EXPECT_NE(last.find("skipped: could not list "), std::string::npos) << last;
    }
    EXPECT_EQ(pings(), pinged);
    EXPECT_EQ(notifications(), notified);
    const auto listed = m_env.skarvel({"list"});
    EXPECT_EQ(listed.code, 1) << listed.out;
  }

  test::RunEnv m_env;
  test::HttpServer m_http;
  fs::path m_src = m_env.dir() / "src";
  fs::path m_served = m_env.dir() / "served";
};

TEST_F(OptionalRclone, AStoppedWebDavServerIsSkipped) {
  auto server = std::make_unique<test::WebDavServer>(m_served, m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server->ready(), "rclone serve webdav: " + server->log());
  for (const auto& [name, value] : server->remote_env()) {
    m_env.set(name, value);
  }
  Target dav = optional(test::WebDavServer::target("dav"));
  // Encrypted, as the remote most such targets are: the crypt remote over it is not reached
  // either.
  dav.crypt_password = "literal:a passphrase";
  expect_skipped_once_stopped(dav, 0, [&] { server.reset(); });
}

TEST_F(OptionalRclone, AStoppedFtpServerIsSkippedAndARefusedLoginFails) {
  auto server = std::make_unique<test::FtpServer>(m_served, "bob", "right", m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server->ready(), "pyftpdlib: " + server->log());

  // A server that is there and refuses the login fails, optional or not.
  Target refused = optional(server->target("refused", "wrong"));
  m_env.save({refused});
  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("530"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("error: 1 target(s) failed\n")) << run.err;
  ASSERT_TRUE(m_http.wait_for_requests(1, std::chrono::seconds(5)));
  EXPECT_EQ(pings(), Lines{"/ping/refused/fail"});
  EXPECT_EQ(notifications(), 1U);

  expect_skipped_once_stopped(optional(server->target("offsite", "right")), 1,
                              [&] { server.reset(); });
}

} // namespace
} // namespace skarvel
