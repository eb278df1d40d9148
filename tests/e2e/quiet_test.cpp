// `-q`: the built binary says nothing on standard output and keeps its warnings and errors;
// rclone, running on our terminal, is not heard there either.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::lines_of;

using test::next_second;

// Each test gets a fresh fixture, and with it its own home, config, history and destination
// folder, so history lines and snapshots can be counted from nothing. A test first writes the
// config with save() and then starts the binary through m_env.
class Quiet : public ::testing::Test {
protected:
  void SetUp() override { test::write_file(m_env.home() / "Documents/a.txt", "alpha"); }

  Target usb() const {
    Target t;
    t.name = "usb";
    t.backend = Backend::rclone;
    t.port = 0;
    t.dest = (m_env.dir() / "dest").string();
    t.sources = {"~/Documents"};
    return t;
  }

  // The ASSERT ends this helper only; a test that calls it goes on after a failed save.
  void save(const std::vector<Target>& targets) const {
    Config config;
    config.targets = targets;
    ASSERT_TRUE(config.save(m_env.config()));
  }

  test::RunEnv m_env;
};

TEST_F(Quiet, AHealthyRunPrintsNothingAtAll) {
  save({usb()});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-q", "run"}, {"run", "--quiet"}, {"run", "-q", "-t", "usb"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const auto before = m_env.history().size();
    const auto run = m_env.skarvel(args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // rclone runs with -v as always, but its lines stay with us.
    EXPECT_EQ(run.err, "");
    // The run itself is unchanged: a snapshot, and its history line.
    EXPECT_EQ(m_env.history().size(), before + 1);
    // Snapshot names go down to the second, so two runs within one second would want the same name
    // and the count of 3 below would not hold.
    next_second();
  }
  // Only folders count as snapshots, as plain files such as the owner file can lie beside them.
  std::size_t snapshots = 0;
  for (const auto& entry : fs::directory_iterator(m_env.dir() / "dest/usb")) {
    snapshots += entry.is_directory() ? 1 : 0;
  }
  EXPECT_EQ(snapshots, 3U);
}

TEST_F(Quiet, AFailingRunStillSaysWhy) {
  Target broken = usb();
  broken.name = "broken";
  broken.sources = {"~/missing-dir"};
  // The healthy target runs in the same command, so the count of 1 in the last line also shows
  // that its success is not reported as a failure.
  save({usb(), broken});
  const auto run = m_env.skarvel({"-q", "run"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.ends_with(
      "  target 'broken': rclone failed (exit 3): Failed to copy: directory not found\n"
      "error: 1 target(s) failed\n"))
      << run.err;
}

TEST_F(Quiet, OtherCommandsPrintNothingButTheirWarnings) {
  save({usb()});
  test::write_file(m_env.config(), "notfy = false\n" + test::read_file(m_env.config()));
  const std::string warning = fmt::format("warning: {}:1: unknown key 'notfy' at the top level "
                                          "(ignored) — did you mean 'notify'?\n",
                                          m_env.config().string());
  // No run came before, so these commands meet a target without snapshots and must still exit with
  // 0. The flag is given both before and after the command, and it silences the `--json` output
  // too.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-q", "list"},
                                               {"list", "--json", "-q"},
                                               {"-q", "check"},
                                               {"-q", "verify"},
                                               {"-q", "secrets", "check"},
                                               {"prune", "-q"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const auto exit = m_env.skarvel(args);
    EXPECT_EQ(exit.code, 0) << exit.err;
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, warning);
  }
  // The misspelt key is still in the config here, yet `log` is expected to give no warning about
  // it.
  const auto log = m_env.skarvel({"log", "-q"});
  EXPECT_EQ(log.code, 0) << log.err;
  EXPECT_EQ(log.out, "");
  EXPECT_EQ(log.err, "");
}

} // namespace
} // namespace skarvel
