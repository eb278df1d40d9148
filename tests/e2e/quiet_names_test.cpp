// `-q` leaves out the `== {name} … ==` headers, so each line that tells of a target's failure
// or warning names the target itself; without `-q` the header does, and the lines stay short.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

class QuietNames : public ::testing::Test {
protected:
  void SetUp() override { test::write_file(m_env.home() / "Documents/a.txt", "alpha"); }

  Target folder(std::string name) const {
    Target t;
    t.name = std::move(name);
    t.backend = Backend::rclone;
    t.port = 0;
    t.dest = (m_env.dir() / "dest").string();
    t.sources = {"~/Documents"};
    return t;
  }

  test::RunEnv m_env;
};

TEST_F(QuietNames, EveryFailureAndWarningLineOfEachCommandNamesItsTarget) {
  Target good = folder("good");
  Target lost = folder("lost");
  lost.sources = {"~/missing-dir"};
  Target nowhere = folder("nowhere");
  nowhere.backend = Backend::local;
  nowhere.dest = (m_env.dir() / "unplugged").string();
  m_env.save({good, lost, nowhere});
  ASSERT_EQ(m_env.skarvel({"run", "-t", "good"}).code, 0);
  test::next_second();
  // The snapshot no longer matches the sources: `check` warns.
  test::write_file(m_env.home() / "Documents/a.txt", "changed");

  const std::string unplugged =
      fmt::format("destination {} does not exist — is the disk mounted?", nowhere.dest);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> quiet; // standard error under -q, line by line
  };
  const std::vector<Case> cases = {
      {{"run", "--dry-run"},
       1,
       {"  target 'lost': rclone failed (exit 3): Failed to copy: directory not found",
        "  target 'nowhere': " + unplugged, "error: 2 target(s) failed"}},
      {{"check"},
       1,
       {"  target 'good': warning: 1 path(s) differ from the current sources (expected if the "
        "sources changed since this snapshot was made)",
        "  target 'nowhere': " + unplugged, "error: 1 target(s) could not be verified"}},
      {{"verify"},
       1,
       {fmt::format("  target 'lost': source {}", (m_env.home() / "missing-dir").string()),
        "  target 'nowhere': " + unplugged, "error: some checks failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::vector<std::string> quiet_args = c.args;
    quiet_args.insert(quiet_args.begin(), "-q");
    const auto quiet = m_env.skarvel(quiet_args);
    EXPECT_EQ(quiet.code, c.code);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(test::lines_of(quiet.err), c.quiet) << quiet.err;

    // Without -q the header names the target, and the lines are as they always were.
    const auto loud = m_env.skarvel(c.args);
    EXPECT_EQ(loud.code, c.code);
    EXPECT_EQ(loud.err.find("target '"), std::string::npos) << loud.err;
    EXPECT_NE(loud.out.find("== nowhere "), std::string::npos) << loud.out;
  }
}

} // namespace
} // namespace skarvel
