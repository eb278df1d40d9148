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
  // The no-break space U+00A0 and the ideographic space U+3000 take several bytes in UTF-8, so
  // trimming by single ASCII characters would miss them.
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
  std::vector<process::Command> calls;
  const process::Runner record = [&](const process::Command& command) -> Result<process::Exit> {
    calls.push_back(command);
    return Error("could not start curl"); // ignored
  };
  ping(" https://hc.example/ping/abc/ ", false, record);
  ping("  ", false, record);
  ping("", true, record);
  ping(" https://hc.example/ping/abc/ ", false, record, "rsync failed (exit 11): @/etc/passwd\n");
  (void)start("https://hc.example/ping/abc/", record);
  ASSERT_EQ(calls.size(), 3U);
  for (const auto& call : calls) {
    EXPECT_EQ(call.argv,
              (std::vector<std::string>{"curl", "-fsS", "-m", "10", "--retry", "2", "-K", "-"}));
    EXPECT_TRUE(call.env.empty());
    EXPECT_EQ(call.in, process::In::data);
    EXPECT_EQ(call.out, process::Out::capture);
  }
  const std::string answer = "output = \"/dev/null\"\nwrite-out = \"%{http_code}\"\n";
  EXPECT_EQ(calls[0].input, "url = \"https://hc.example/ping/abc/fail\"\n" + answer);
  // The body too goes on standard input, as raw data: no '@' makes curl read a file.
  EXPECT_EQ(calls[1].input, "url = \"https://hc.example/ping/abc/fail\"\n" + answer +
                                "header = \"Content-Type: text/plain; charset=utf-8\"\n"
                                "data-raw = \"rsync failed (exit 11): @/etc/passwd\\n\"\n");
  EXPECT_EQ(calls[2].input, "url = \"https://hc.example/ping/abc/start\"\n" + answer);
}

TEST(HealthcheckUrl, StartPingAndTheUrlAsShown) {
  EXPECT_EQ(start_url(" https://hc.example/ping/abc// "), "https://hc.example/ping/abc/start");
  EXPECT_EQ(start_url(" "), std::nullopt);
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"https://hc-ping.com/5d1c2f7e-4b1a-4c55-9f61-0e2b3c4d5e6f", "https://hc-ping.com/…"},
      {"https://hc-ping.com/ping-key/backup-laptop", "https://hc-ping.com/…"},
      {" http://127.0.0.1:8000/ping/abc ", "http://127.0.0.1:8000/…"},
      {"https://user:secret@hc.example:8443/ping/abc?create=1", "https://hc.example:8443/…"},
      {"https://hc.example?key=abc", "https://hc.example/…"},
      {"https://hc.example", "https://hc.example"},
      {"hc.example/ping/abc", "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(shown_url(c.url), c.shown);
  }
}

TEST(HealthcheckBody, DetailThenTheNewestLinesThatFit) {
  EXPECT_EQ(failure_body("rsync failed (exit 11): no space", {}),
            "rsync failed (exit 11): no space\n");
  EXPECT_EQ(failure_body("rsync failed", {"one", "two"}), "rsync failed\n\none\ntwo\n");

  // Many lines: the oldest go, the newest stay whole, the total stays within the limit.
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) {
    many.push_back(fmt::format("line {:03} {}", i, std::string(40, 'x')));
  }
  const std::string body = failure_body("rsync failed", many);
  EXPECT_LE(body.size(), max_body);
  EXPECT_GT(body.size(), max_body - 60);
  EXPECT_TRUE(body.starts_with("rsync failed\n\nline ")) << body.substr(0, 40);
  EXPECT_TRUE(body.ends_with(many.back() + "\n"));

  // A detail longer than the limit is cut before a character, not inside it.
  std::string wide;
  for (int i = 0; i < 6000; ++i) {
    wide += "ö";
  }
  const std::string cut = failure_body(wide, {"line"});
  EXPECT_LE(cut.size(), max_body);
  EXPECT_EQ((cut.size() - 1) % 2, 0U); // whole "ö"s, then the newline
  EXPECT_TRUE(cut.ends_with("ö\n"));
  EXPECT_EQ(cut.find("line"), std::string::npos);
}

TEST(HealthcheckPing, WhatCameBackIsTheWarning) {
  struct Case {
    const char* label;
    Result<process::Exit> exit;
    std::optional<std::string> warning;
  };
  const auto exited = [](int code, std::string out, std::string err) -> Result<process::Exit> {
    process::Exit exit;
    exit.code = code;
    exit.out = std::move(out);
    exit.err = std::move(err);
    return exit;
  };
  const std::vector<Case> cases{
      {"ok", exited(0, "200", ""), std::nullopt},
      {"no content", exited(0, "204", ""), std::nullopt},
      {"not found", exited(22, "404", "curl: (22) The requested URL returned error: 404\n"),
       "health check https://hc.example/… answered 404"},
      {"redirect", exited(0, "301", ""), "health check https://hc.example/… answered 301"},
      {"refused",
       exited(7, "000",
              "curl: (7) Failed to connect to hc.example port 443 after 0 ms: Couldn't connect "
              "to server\n"),
       "health check https://hc.example/… did not answer: Failed to connect to hc.example port "
       "443 after 0 ms: Couldn't connect to server"},
      {"silent", exited(28, "000", ""),
       "health check https://hc.example/… did not answer: curl "
       "exit 28"},
      {"no curl", Error("could not start curl"),
       "health check https://hc.example/… not sent: could not start curl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const process::Runner runner = [&](const process::Command&) { return c.exit; };
    EXPECT_EQ(ping("https://hc.example/ping/abc", true, runner), c.warning);
  }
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

  // GoogleTest builds a new fixture object for each test, so recorded requests and a status or
  // hang set in one test do not reach the next.
  test::HttpServer m_server;
};

TEST_F(HealthcheckCurl, PingsSuccessAndFailurePaths) {
  EXPECT_EQ(ping(fmt::format(" {} ", m_server.url("/ping/abc")), true), std::nullopt);
  EXPECT_EQ(ping(m_server.url("/ping/abc/"), false), std::nullopt);
  EXPECT_EQ(start(m_server.url("/ping/abc/")), std::nullopt);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /ping/abc", "GET /ping/abc/fail",
                                                 "GET /ping/abc/start"}));
}

// The failure's reason arrives whole as the POST body, with every byte that needs escaping.
TEST_F(HealthcheckCurl, FailureBodyArrivesAsText) {
  const std::string body = failure_body(
      R"(rsync failed (exit 11): rsync: [receiver] write failed on "/a\b": No space left on device (28))",
      {"@/etc/passwd", "tab\there", "rsync error: error in file IO (code 11)"});
  EXPECT_EQ(ping(m_server.url("/ping/abc"), false, process::default_runner(), body), std::nullopt);
  const auto requests = m_server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/ping/abc/fail");
  EXPECT_EQ(requests[0].body, body);
  bool text_plain = false;
  for (const auto& [name, value] : requests[0].headers) {
    text_plain = text_plain || value == "text/plain; charset=utf-8";
  }
  EXPECT_TRUE(text_plain);
}

TEST_F(HealthcheckCurl, NotFoundIsAWarningWithoutTheSecretPath) {
  m_server.set_status(404);
  EXPECT_EQ(ping(m_server.url("/ping/abc"), true),
            fmt::format("health check http://127.0.0.1:{}/… answered 404", m_server.port()));
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /ping/abc"}));
}

TEST_F(HealthcheckCurl, QuoteAndBackslashArriveIntact) {
  // The quote and backslash are escaped by `curl_config` and unescaped by curl, so the server must
  // see the original bytes.
  ping(m_server.url(R"(/ping/a"b\c?k=x&v=1)"), true);
  EXPECT_EQ(targets(), (std::vector<std::string>{R"(GET /ping/a"b\c?k=x&v=1)"}));
}

TEST_F(HealthcheckCurl, ServerErrorIsRetriedTwiceAndIgnored) {
  m_server.set_status(500);
  EXPECT_EQ(ping(m_server.url("/ping/abc"), true),
            fmt::format("health check http://127.0.0.1:{}/… answered 500", m_server.port()));
  EXPECT_EQ(targets(), (std::vector<std::string>(3, "GET /ping/abc")));
}

TEST_F(HealthcheckCurl, UnreachableServerReturnsPromptly) {
  const int closed_port = test::free_port();
  const auto start = steady_clock::now();
  const auto warning = ping("http://127.0.0.1:" + std::to_string(closed_port) + "/ping/abc", false);
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  EXPECT_TRUE(warning.value_or("").starts_with(
      fmt::format("health check http://127.0.0.1:{}/… did not answer: Failed to connect to "
                  "127.0.0.1 port {} after ",
                  closed_port, closed_port)))
      << warning.value_or("");
}

// A server that never answers: each attempt ends at the 10 s limit, two retries follow, and
// then the ping gives up without failing the caller.
TEST_F(HealthcheckCurl, SilentServerIsGivenUpAfterTimeLimitAndRetries) {
  m_server.set_hang(true);
  const auto start = steady_clock::now();
  const auto warning = ping(m_server.url("/ping/abc"), true);
  const auto took = steady_clock::now() - start;
  EXPECT_TRUE(warning.value_or("").starts_with(
      fmt::format("health check http://127.0.0.1:{}/… did not answer: Operation timed out after ",
                  m_server.port())))
      << warning.value_or("");
  EXPECT_GE(took, seconds(30));
  EXPECT_LT(took, seconds(45));
  EXPECT_EQ(targets(), (std::vector<std::string>(3, "GET /ping/abc")));
}

} // namespace
} // namespace skarvel::healthcheck
