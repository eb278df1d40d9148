/*
 * Exercises the nmcli wrappers at two levels. The table tests pass in a fake runner with a
 * prepared answer, then compare both the wrapper's result and the single command it recorded. The
 * fixture tests leave the runner argument out, so the default runner looks nmcli up on PATH and
 * finds a shim steered by environment variables, which logs its arguments.
 */
#include "engine/vpn.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/fake_runner.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::vpn {
namespace {

void expect_captured_without_stdin(const process::Command& command) {
  EXPECT_TRUE(command.env.empty());
  EXPECT_EQ(command.in, process::In::null);
  EXPECT_EQ(command.out, process::Out::capture);
  EXPECT_EQ(command.err, process::Out::capture);
}

TEST(VpnIsActive, ReadsGeneralState) {
  struct Case {
    const char* label;
    // Holds an exit or a start error, so one table reaches both halves of the check `!exit ||
    // exit->code != 0`.
    Result<process::Exit> answer;
    bool active;
  };
  // "activating" rules out a prefix match. The signalled row prints "activated" and still expects
  // false, because the exit code -1 has to be rejected before the output is considered.
  const Case cases[] = {
      {"activated", process::Exit{0, 0, "activated\n", ""}, true},
      {"upper case", process::Exit{0, 0, "ACTIVATED\n", ""}, true},
      {"blanks around", process::Exit{0, 0, "  Activated \r\n", ""}, true},
      {"activating", process::Exit{0, 0, "activating\n", ""}, false},
      {"inactive prints nothing", process::Exit{0, 0, "\n", ""}, false},
      {"unknown connection",
       process::Exit{10, 0, "", "Error: work - no such connection profile.\n"}, false},
      {"signalled", process::Exit{-1, 9, "activated\n", ""}, false},
      {"not installed", Error::from_errno(ENOENT).context("could not start nmcli"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::FakeRunner nmcli(c.answer);
    EXPECT_EQ(is_active("work vpn", nmcli.runner()), c.active);
    // Fatal on purpose: calls[0] below would index an empty vector if nothing had been run.
    ASSERT_EQ(nmcli.calls.size(), 1U);
    EXPECT_EQ(nmcli.calls[0].argv,
              (std::vector<std::string>{"nmcli", "-g", "GENERAL.STATE", "connection", "show", "id",
                                        "work vpn"}));
    expect_captured_without_stdin(nmcli.calls[0]);
  }
}

TEST(VpnUp, SucceedsOrNamesTheProblem) {
  struct Case {
    const char* label;
    Result<process::Exit> answer;
    std::string error; // empty: success
  };
  // The signalled row has no stderr, so its message ends right after the colon and space. In the
  // last row the innermost cause, ENOENT's text, survives while "could not start nmcli" is
  // dropped.
  const Case cases[] = {
      {"up", process::Exit{0, 0, "Connection successfully activated\n", ""}, ""},
      {"refused", process::Exit{4, 0, "", "Error: Connection activation failed: timeout.\n"},
       "could not bring up VPN \" work \": Error: Connection activation failed: timeout."},
      {"signalled", process::Exit{-1, 15, "", ""}, "could not bring up VPN \" work \": "},
      {"not installed", Error::from_errno(ENOENT).context("could not start nmcli"),
       "could not run nmcli (is NetworkManager installed?): No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::FakeRunner nmcli(c.answer);
    // The name reaches nmcli exactly as configured, blanks included.
    auto result = up(" work ", nmcli.runner());
    // Success maps to the empty string, so one comparison serves both outcomes and an unexpected
    // failure shows its message.
    EXPECT_EQ(result ? std::string() : result.error().message(), c.error);
    ASSERT_EQ(nmcli.calls.size(), 1U);
    EXPECT_EQ(nmcli.calls[0].argv,
              (std::vector<std::string>{"nmcli", "connection", "up", "id", " work "}));
    expect_captured_without_stdin(nmcli.calls[0]);
  }
}

TEST(VpnDown, IgnoresEveryOutcome) {
  test::FakeRunner nmcli(process::Exit{10, 0, "", "Error: not active\n"});
  // There is no result to inspect; exit code 10 must simply pass without effect, leaving the
  // recorded command to check.
  down("work", nmcli.runner());
  ASSERT_EQ(nmcli.calls.size(), 1U);
  EXPECT_EQ(nmcli.calls[0].argv,
            (std::vector<std::string>{"nmcli", "connection", "down", "id", "work"}));
  expect_captured_without_stdin(nmcli.calls[0]);
}

// The real runner against the nmcli shim, and against a PATH without nmcli.
class VpnWithShim : public ::testing::Test {
protected:
  VpnWithShim() {
    m_env.set("SKARVEL_SHIM_LOG", m_log.string());
    // Replaces PATH instead of extending it, so an nmcli installed on the machine cannot be picked
    // up.
    m_env.set("PATH", (test::source_dir() / "tests" / "shims").string());
    m_env.set("SKARVEL_NMCLI_KNOWN", "work vpn");
  }

  // Must stay above m_log, whose initializer uses it: members are initialized in declaration
  // order.
  test::TempDir m_dir;
  std::filesystem::path m_log = m_dir / "calls.log";
  test::ScopedEnv m_env;
};

TEST_F(VpnWithShim, KnownConnectionComesUpAndGoesDown) {
  m_env.set("SKARVEL_NMCLI_STATE", "ACTIVATED");
  EXPECT_TRUE(is_active("work vpn"));
  m_env.unset("SKARVEL_NMCLI_STATE");
  EXPECT_FALSE(is_active("work vpn"));
  EXPECT_TRUE(up("work vpn"));
  down("work vpn");
  // Comparing the whole log fixes the number and order of calls, and the brackets show that "work
  // vpn" stayed one argument.
  EXPECT_EQ(test::read_file(m_log),
            "nmcli [-g] [GENERAL.STATE] [connection] [show] [id] [work vpn]\n"
            "nmcli [-g] [GENERAL.STATE] [connection] [show] [id] [work vpn]\n"
            "nmcli [connection] [up] [id] [work vpn]\n"
            "nmcli [connection] [down] [id] [work vpn]\n");
}

TEST_F(VpnWithShim, UnknownConnectionIsInactiveAndFailsToComeUp) {
  EXPECT_FALSE(is_active("nope"));
  auto result = up("nope");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "could not bring up VPN \"nope\": Error: unknown connection 'nope'.");
}

TEST_F(VpnWithShim, MissingNmcliReadsInactiveAndFailsToComeUp) {
  // This directory is not created here, so the lookup fails with ENOENT.
  m_env.set("PATH", (m_dir / "empty").string());
  EXPECT_FALSE(is_active("work vpn"));
  auto result = up("work vpn");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "could not run nmcli (is NetworkManager installed?): No such file or directory");
  // Passes by returning normally although nmcli cannot be started.
  down("work vpn");
}

} // namespace
} // namespace skarvel::vpn
