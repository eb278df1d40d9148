// The remote shell that stays for the steps after the first, driven as the SSH store drives it,
// with a real shell over a local tree in place of ssh.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/backends/ssh/remote.hpp"
#include "engine/process.hpp"
#include "tests/support/support.hpp"

namespace skarvel::ssh {
namespace {

namespace fs = std::filesystem;

// What a step printed before its end line, and its status (nothing when the session ended first).
struct Answer {
  std::vector<std::string> lines;
  std::optional<int> status;
};

Answer answer_of(process::Session& session) {
  Answer answer;
  while (auto line = session.line()) {
    if (auto status = read_step_end(*line)) {
      answer.status = status;
      return answer;
    }
    answer.lines.push_back(std::move(*line));
  }
  return answer;
}

process::Session shell_of(const std::string& first) {
  process::Command command = process::captured("sh", {"-c", session_cmd(first)});
  auto session = process::talk(command);
  EXPECT_TRUE(session) << session.error().message();
  return session ? std::move(*session) : process::Session{};
}

class RemoteSession : public ::testing::Test {
protected:
  test::TempDir m_dir;
  Target m_target = [this] {
    Target target;
    target.name = "it's laptop";
    target.dest = m_dir.path().string();
    return target;
  }();
  fs::path m_root = m_dir.path() / "it's laptop";
};

// The finalize answers with its listing and status while its shell waits; each deletion sent
// after it runs there, an `exit` or a failure in a step ends that step alone, what a step says
// on stderr comes back with its answer, and the shell ends with its input.
TEST_F(RemoteSession, StepsAfterTheFinalizeRunInItsShell) {
  test::write_file(m_root / "2024-01-01T00-00-00" / "a.txt", "old");
  test::write_file(m_root / "2024-01-02T00-00-00" / "a.txt", "kept");
  test::write_file(m_root / ".incomplete-2024-01-03T00-00-00" / "a.txt", "new");
  process::Session shell = shell_of(finalize_listing_cmd(m_target, "2024-01-03T00-00-00"));

  const Answer finalized = answer_of(shell);
  ASSERT_EQ(finalized.status, 0);
  std::string out;
  for (const auto& line : finalized.lines) {
    out += line + "\n";
  }
  EXPECT_EQ(read_finalize_listing(out),
            (std::vector<std::string>{"2024-01-03T00-00-00", "2024-01-02T00-00-00",
                                      "2024-01-01T00-00-00"}));
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), "2024-01-03T00-00-00");

  const auto lines = prune_cmds(m_target, {"2024-01-01T00-00-00"}, "2024-01-03T00-00-01");
  ASSERT_EQ(lines.size(), 1U);
  ASSERT_TRUE(shell.send(session_step(lines[0])));
  EXPECT_EQ(answer_of(shell).status, 0);
  EXPECT_FALSE(fs::exists(m_root / "2024-01-01T00-00-00"));
  EXPECT_EQ(test::read_file(m_root / "2024-01-02T00-00-00" / "a.txt"), "kept");

  const struct {
    const char* line;
    std::vector<std::string> said;
    int status;
  } steps[] = {
      {"exit 3", {}, 3},
      {"echo gone >&2; false", {"gone"}, 1},
      // The steps read nothing of what is sent after them.
      {"cat; echo read", {"read"}, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    ASSERT_TRUE(shell.send(session_step(step.line)));
    const Answer answer = answer_of(shell);
    EXPECT_EQ(answer.lines, step.said);
    EXPECT_EQ(answer.status, step.status);
  }
  const process::Exit ended = shell.finish();
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_FALSE(shell.running());
  EXPECT_FALSE(shell.send(session_step("true")));
}

// A first step that fails ends the session with its status once it has answered: a finalize
// whose name is taken changes nothing and leaves no shell waiting.
TEST_F(RemoteSession, AFailedFirstStepEndsTheSessionWithItsStatus) {
  test::write_file(m_root / "2024-01-03T00-00-00" / "a.txt", "first run");
  test::write_file(m_root / ".incomplete-2024-01-03T00-00-00" / "a.txt", "second run");
  process::Session shell = shell_of(finalize_listing_cmd(m_target, "2024-01-03T00-00-00"));
  EXPECT_EQ(answer_of(shell).status, exists_status);
  EXPECT_EQ(shell.line(), std::nullopt);
  EXPECT_EQ(shell.finish().code, exists_status);
  EXPECT_EQ(test::read_file(m_root / "2024-01-03T00-00-00" / "a.txt"), "first run");
}

TEST(RemoteSessionLines, OnlyTheEndLineWithAStatusEndsAStep) {
  const std::pair<std::string, std::optional<int>> cases[] = {
      {".skarvel-step-end 0", 0},
      {".skarvel-step-end 17", 17},
      {".skarvel-step-end 1\r", 1},
      {".skarvel-step-end", std::nullopt},
      {".skarvel-step-end ", std::nullopt},
      {".skarvel-step-endx 1", std::nullopt},
      {"x.skarvel-step-end 1", std::nullopt},
      {".skarvel-step-end 1a", std::nullopt},
      {"2024-01-01T00-00-00/", std::nullopt},
  };
  for (const auto& [line, status] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(read_step_end(line), status);
  }
  EXPECT_EQ(session_step("rm -rf -- 'a b'"),
            "( rm -rf -- 'a b' ) </dev/null 2>&1; echo .skarvel-step-end $?\n");
  EXPECT_EQ(session_cmd("ls"), "( ls ) </dev/null; s=$?; echo .skarvel-step-end $s; "
                               "[ $s -eq 0 ] || exit $s; exec sh -s");
}

} // namespace
} // namespace skarvel::ssh
