#include "engine/healthcheck.hpp"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/fake_runner.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"

namespace skarvel::healthcheck {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(HealthcheckUrl, TrimsAndAppendsFailSuffix) {
  struct Case {
    const char* label;
    std::string url;
    bool success;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"success as given", "https://hc.example/ping/abc", true, "https://hc.example/ping/abc"},
      {"blanks around", " \thttps://hc.example/ping/abc\n ", true, "https://hc.example/ping/abc"},
      {"unicode blanks", "\u00a0https://hc.example/p\u3000", true, "https://hc.example/p"},
      {"failure suffix", "https://hc.example/ping/abc", false, "https://hc.example/ping/abc/fail"},
      {"failure drops trailing slashes", " https://hc.example/ping/abc/// ", false,
       "https://hc.example/ping/abc/fail"},
      {"success keeps trailing slash", "https://hc.example/ping/abc/", true,
       "https://hc.example/ping/abc/"},
      {"empty", "", true, std::nullopt},
      {"blank failure", " \t ", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ping_url(c.url, c.success), c.expected);
  }
}

TEST(HealthcheckUrl, CurlConfigQuotesEveryByte) {
  EXPECT_EQ(curl_config("https://hc.example/p?a=1&b=2"),
            "url = \"https://hc.example/p?a=1&b=2\"\n");
  EXPECT_EQ(curl_config(R"(http://h/a"b\c)"), R"(url = "http://h/a\"b\\c")"
                                              "\n");
  // A line break cannot start a config line of its own (an option such as -o).
  EXPECT_EQ(curl_config("http://h/x\n-o /tmp/y\r\t\v"), R"(url = "http://h/x\n-o /tmp/y\r\t\v")"
                                                        "\n");
}

TEST(HealthcheckPing, GivesTheUrlOnStdinNotInArguments) {
  test::FakeRunner curl(Error("could not start curl")); // ignored
  const std::vector<process::Command>& calls = curl.calls;
  ping(" https://hc.example/ping/abc/ ", false, curl.runner());
  ping("  ", false, curl.runner());
  ping("", true, curl.runner());
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"curl", "-fsS", "-m", "10", "--retry", "2", "-K", "-"}));
  EXPECT_TRUE(calls[0].env.empty());
  EXPECT_EQ(calls[0].in, process::In::data);
  EXPECT_EQ(calls[0].input, "url = \"https://hc.example/ping/abc/fail\"\n");
  EXPECT_EQ(calls[0].out, process::Out::discard);
  EXPECT_EQ(calls[0].err, process::Out::discard);
}

// Real curl against a server on loopback.
class HealthcheckCurl : public ::testing::Test {
protected:
  void SetUp() override { SKARVEL_REQUIRE_SERVICE(m_server.started(), "loopback HTTP server"); }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : m_server.requests()) {
      out.push_back(request.method + " " + request.target);
    }
    return out;
  }

  test::HttpServer m_server;
};

TEST_F(HealthcheckCurl, PingsSuccessAndFailurePaths) {
  ping(fmt::format(" {} ", m_server.url("/ping/abc")), true);
  ping(m_server.url("/ping/abc/"), false);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /ping/abc", "GET /ping/abc/fail"}));
}

TEST_F(HealthcheckCurl, QuoteAndBackslashArriveIntact) {
  ping(m_server.url(R"(/ping/a"b\c?k=x&v=1)"), true);
  EXPECT_EQ(targets(), (std::vector<std::string>{R"(GET /ping/a"b\c?k=x&v=1)"}));
}

TEST_F(HealthcheckCurl, ServerErrorIsRetriedTwiceAndIgnored) {
  m_server.set_status(500);
  ping(m_server.url("/ping/abc"), true);
  EXPECT_EQ(targets(), (std::vector<std::string>(3, "GET /ping/abc")));
}

TEST_F(HealthcheckCurl, UnreachableServerReturnsPromptly) {
  const int closed_port = test::free_port();
  const auto start = steady_clock::now();
  ping("http://127.0.0.1:" + std::to_string(closed_port) + "/ping/abc", false);
  EXPECT_LT(steady_clock::now() - start, seconds(10));
}

// A server that never answers: each attempt ends at the 10 s limit, two retries follow, and
// then the ping gives up without failing the caller.
TEST_F(HealthcheckCurl, SilentServerIsGivenUpAfterTimeLimitAndRetries) {
  m_server.set_hang(true);
  const auto start = steady_clock::now();
  ping(m_server.url("/ping/abc"), true);
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, seconds(30));
  EXPECT_LT(took, seconds(45));
  EXPECT_EQ(targets(), (std::vector<std::string>(3, "GET /ping/abc")));
}

} // namespace
} // namespace skarvel::healthcheck
