// The pings to a monitoring service, as a recording HTTP server on loopback sees them: the
// built binary, real rsync to a small tmpfs drive, real curl. The opt-in start ping, the reason
// of a failure as the body of the failure ping, and a service that answers 404 or not at all.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test::lines_of;

class Monitoring : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_http.started(), "HTTP server for pings");
    SKARVEL_REQUIRE_SERVICE(m_drive.ok(), m_drive.error());
    fs::create_directories(m_drive.path() / "laptop");
    test::write_file(m_src / "report.txt", "quarterly numbers\n");
  }

  void save(bool start) const {
    Target t = test::local_target("laptop", m_drive.path(), m_src);
    t.healthcheck = m_http.url("/ping/laptop");
    t.healthcheck_start = start;
    m_env.save({t});
  }

  // "{method} {target}" of each request from `first` on.
  Lines requests(std::size_t first = 0) const {
    Lines out;
    const auto all = m_http.requests();
    for (std::size_t i = first; i < all.size(); ++i) {
      out.push_back(all[i].method + " " + all[i].target);
    }
    return out;
  }

  // The lines of standard error that are warnings of ours.
  static Lines warnings(const std::string& err) {
    Lines out;
    for (const auto& line : lines_of(err)) {
      if (line.starts_with("  warning: ")) {
        out.push_back(line);
      }
    }
    return out;
  }

  std::vector<nlohmann::json> history() const {
    std::vector<nlohmann::json> entries;
    for (const auto& line : lines_of(test::read_file(m_env.history_file()))) {
      entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
  }

  std::string shown() const { return fmt::format("http://127.0.0.1:{}/…", m_http.port()); }

  test::RunEnv m_env;
  test::HttpServer m_http;
  test::Disk m_drive{m_env.dir() / "drive", "5m"};
  fs::path m_src = m_env.dir() / "src";
};

// Without the key the pings are what they always were; with it a start ping comes first. A
// failure sends its reason, as the history keeps it, and rsync's last lines after it.
TEST_F(Monitoring, StartPingWhenAskedAndTheReasonOfAFailureAsItsBody) {
  struct Case {
    const char* name;
    bool start;
    Lines pings;
  };
  const Case cases[] = {
      {"default", false, {"GET /ping/laptop"}},
      {"healthcheck_start", true, {"GET /ping/laptop/start", "GET /ping/laptop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.start);
    const std::size_t before = m_http.requests().size();
    const auto run = m_env.skarvel({"run"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(warnings(run.err), Lines{});
    EXPECT_EQ(requests(before), c.pings);
    test::next_second();
  }

  save(true);
  test::write_file(m_src / "big.bin", test::incompressible(8 * 1024 * 1024));
  const std::size_t before = m_http.requests().size();
  const auto full = m_env.skarvel({"run"});
  EXPECT_EQ(full.code, 1) << full.out << full.err;
  EXPECT_EQ(requests(before), (Lines{"GET /ping/laptop/start", "POST /ping/laptop/fail"}));
  const auto entries = history();
  ASSERT_FALSE(entries.empty());
  const std::string detail = entries.back()["detail"];
  EXPECT_NE(detail.find("No space left on device"), std::string::npos) << detail;
  const std::string body = m_http.requests().back().body;
  EXPECT_TRUE(body.starts_with(detail + "\n\n")) << body;
  EXPECT_TRUE(body.ends_with("\n")) << body;
  const Lines sent = lines_of(body);
  EXPECT_NE(std::find_if(sent.begin(), sent.end(),
                         [](const std::string& line) {
                           return line.starts_with("rsync error: error in file IO (code 11)");
                         }),
            sent.end())
      << body;
  EXPECT_EQ(warnings(full.err), Lines{});
}

// A check that answers 404 (a typo in its id) is named without its secret path, on standard
// error and in the history, each time a ping is refused; the backup itself is unaffected.
TEST_F(Monitoring, APingTheServiceRefusesIsAWarningAndAHistoryNote) {
  m_http.set_status(404);
  save(true);
  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  const std::string said = fmt::format("health check {} answered 404", shown());
  EXPECT_EQ(warnings(run.err), (Lines{"  warning: " + said, "  warning: " + said}));
  EXPECT_EQ(run.err.find("/ping/laptop"), std::string::npos) << run.err;
  EXPECT_EQ(requests(), (Lines{"GET /ping/laptop/start", "GET /ping/laptop"}));

  const auto entries = history();
  ASSERT_EQ(entries.size(), 3U);
  for (const std::size_t i : {0U, 2U}) {
    EXPECT_EQ(entries[i]["op"], "healthcheck");
    EXPECT_EQ(entries[i]["target"], "laptop");
    EXPECT_EQ(entries[i]["ok"], false);
    EXPECT_EQ(entries[i]["detail"], said);
  }
  EXPECT_EQ(entries[1]["op"], "backup");
  EXPECT_EQ(entries[1]["ok"], true);

  const auto log = m_env.skarvel({"log"});
  EXPECT_EQ(log.code, 0) << log.err;
  EXPECT_NE(log.out.find(said), std::string::npos) << log.out;
}

// A service that takes the connection and never answers: curl's time limit (10 s, two retries)
// ends the ping, and the run with it, with a warning.
TEST_F(Monitoring, AServiceThatNeverAnswersKeepsTheRunBounded) {
  m_http.set_hang(true);
  save(false);
  const auto began = std::chrono::steady_clock::now();
  const auto run = m_env.skarvel({"run"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  const Lines said = warnings(run.err);
  ASSERT_EQ(said.size(), 1U) << run.err;
  EXPECT_TRUE(said[0].starts_with(fmt::format(
      "  warning: health check {} did not answer: Operation timed out after ", shown())))
      << said[0];
  const auto entries = history();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()["op"], "healthcheck");
  EXPECT_EQ("  warning: " + entries.back()["detail"].get<std::string>(), said[0]);
}

} // namespace
} // namespace skarvel
