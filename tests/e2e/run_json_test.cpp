// `--json` of the commands that work on targets, against real destinations: an sshd on loopback
// with real ssh and rsync, a folder of this machine, real rclone on a local path and an FTP
// server (pyftpdlib). Standard output must hold JSON lines and nothing else, the tools' own
// lines included.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "engine/store.hpp"
#include "tests/support/backend_targets.hpp"
#include "tests/support/console.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Where;

constexpr const char* s1 = "2024-03-05T10-00-00";
constexpr const char* s2 = "2024-03-06T10-00-00";

struct BackendCase {
  std::string name;
  Where where;
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

// What one command printed: its exit status, its events (every line of standard output parsed
// as one JSON object) and its standard error.
struct Events {
  int code = -1;
  std::vector<json> events;
  std::string err;

  // The events of one type, in order.
  std::vector<json> of(const std::string& type) const {
    std::vector<json> found;
    std::ranges::copy_if(events, std::back_inserter(found),
                         [&](const json& event) { return event.at("type") == type; });
    return found;
  }
};

class RunJson : public testing::TestWithParam<BackendCase> {
protected:
  void SetUp() override {
    m_env.own_home(m_home.string());
    fs::create_directories(m_home / "h");
    test::write_file(m_home / "h" / "a.txt", "alpha\n");
    test::write_file(m_home / "h" / "b.txt", "beta\n");
    m_backend = std::make_unique<test::BackendTarget>(where(), m_dir.path(), m_env);
    SKARVEL_REQUIRE_SERVICE(m_backend->ok(), m_backend->error());
    m_target = m_backend->target();
    if (where() == Where::local) {
      fs::create_directories(fs::path(m_target.dest) / m_target.name);
    }
    m_target.sources = {"~/h"};
    save();
  }

  Where where() const { return GetParam().where; }

  void save() const {
    Config config;
    config.targets = {m_target};
    ASSERT_TRUE(config.save(m_config));
  }

  // Where the snapshot `name` is a folder of this machine.
  fs::path snapshot_dir(const std::string& name) const {
    if (where() == Where::ftp) {
      return m_dir / "ftp" / "backups" / m_target.name / name;
    }
    return fs::path(m_target.dest) / m_target.name / name;
  }

  // Runs the built binary with `args`; every line of its standard output must be a JSON object
  // with a "type", and the last one must end in a newline.
  Events skarvel(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-c", m_config.string()});
    const auto ran = test::run_skarvel({args, m_dir.path(), {{"HOME", m_home.string()}}, ""});
    Events result{ran.code, {}, ran.err};
    EXPECT_TRUE(ran.out.empty() || ran.out.ends_with('\n')) << ran.out;
    for (const auto& line : test::lines_of(ran.out)) {
      const json event = json::parse(line, nullptr, false);
      EXPECT_TRUE(event.is_object() && event.contains("type")) << "not an event: " << line;
      if (event.is_object() && event.contains("type")) {
        result.events.push_back(event);
      }
    }
    return result;
  }

  void backup(const std::string& name) const {
    test::Recorder sink;
    const auto made = test::store_backup(m_target, name, DryRun::no, sink);
    ASSERT_TRUE(made) << made.error().message() << "\n" << sink.out_text();
  }

  // The events of one target's work: the target first, the done event last, every one of them
  // stamped with the target's name.
  void expect_one_target(const Events& ran) const {
    ASSERT_GE(ran.events.size(), 2U);
    EXPECT_EQ(ran.events.front().at("type"), "target");
    EXPECT_EQ(ran.events.back().at("type"), "done");
    EXPECT_EQ(ran.of("target").size(), 1U);
    EXPECT_EQ(ran.of("done").size(), 1U);
    for (const auto& event : ran.events) {
      EXPECT_EQ(event.value("target", ""), m_target.name) << event.dump();
    }
  }

  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
  fs::path m_config = m_dir / "skarvel.toml";
  test::ScopedEnv m_env;
  std::unique_ptr<test::BackendTarget> m_backend;
  Target m_target;
};

TEST_P(RunJson, RunReportsTheBackupAsEvents) {
  const Events ran = skarvel({"run", "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  expect_one_target(ran);
  EXPECT_EQ(ran.events.front().at("label"), store::label(m_target));

  const auto commands = ran.of("command");
  ASSERT_FALSE(commands.empty());
  for (const auto& command : commands) {
    ASSERT_TRUE(command.at("argv").is_array());
    EXPECT_TRUE(command.at("argv").at(0) == "rsync" || command.at("argv").at(0) == "rclone")
        << command.dump();
  }

  const auto snapshots = ran.of("snapshot");
  ASSERT_EQ(snapshots.size(), 1U);
  const std::string name = snapshots.front().at("name");
  EXPECT_TRUE(fs::is_directory(snapshot_dir(name))) << snapshot_dir(name);
  EXPECT_EQ(snapshots.front().at("latest"), where() == Where::ssh || where() == Where::local);

  const json& done = ran.events.back();
  EXPECT_EQ(done.at("ok"), true);
  EXPECT_TRUE(done.at("error").is_null());
  EXPECT_TRUE(done.at("seconds").is_number());
  // The figures of the "done in" line: rsync and rclone both report what they sent.
  EXPECT_EQ(done.at("files"), 2);
  EXPECT_TRUE(done.at("bytes_sent").is_number_unsigned()) << done.dump();
}

TEST_P(RunJson, AFailingTargetIsDoneNotOk) {
  switch (where()) {
  case Where::ssh:
  case Where::ftp:
    // Nobody listens there.
    m_target.port = static_cast<std::uint16_t>(test::free_port());
    break;
  case Where::local:
    m_target.dest = (m_dir / "unplugged").string();
    break;
  default:
    // A destination below a regular file cannot be made.
    test::write_file(m_dir / "file", "");
    m_target.dest = (m_dir / "file" / "dest").string();
    break;
  }
  save();
  const Events ran = skarvel({"run", "--json"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(test::lines_of(ran.err), std::vector<std::string>{"error: 1 target(s) failed"});
  expect_one_target(ran);
  const json& done = ran.events.back();
  EXPECT_EQ(done.at("ok"), false);
  ASSERT_TRUE(done.at("error").is_string());
  EXPECT_FALSE(done.at("error").get<std::string>().empty());
  EXPECT_TRUE(ran.of("snapshot").empty());
}

TEST_P(RunJson, VerifyPruneAndRestoreReportEvents) {
  const Events verified = skarvel({"verify", "--json"});
  ASSERT_EQ(verified.code, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  expect_one_target(verified);
  const auto checks = verified.of("check");
  ASSERT_FALSE(checks.empty());
  for (const auto& check : checks) {
    EXPECT_EQ(check.at("passed"), true) << check.dump();
    EXPECT_TRUE(check.at("subject").is_string());
  }
  // One line per check, and nothing but events, findings among them.
  EXPECT_EQ(verified.events.size(), checks.size() + verified.of("finding").size() + 2);

  backup(s1);
  backup(s2);
  m_target.retention = Retention{.keep_last = 1};
  save();
  const Events pruned = skarvel({"prune", "--json"});
  ASSERT_EQ(pruned.code, 0) << pruned.err;
  expect_one_target(pruned);
  const auto plans = pruned.of("prune_plan");
  ASSERT_EQ(plans.size(), 1U);
  EXPECT_EQ(plans.front().at("kept"), json::array({s2}));
  EXPECT_EQ(plans.front().at("deleted"), json::array({s1}));
  EXPECT_EQ(plans.front().at("dry_run"), false);
  const auto done = pruned.of("pruned");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done.front().at("deleted"), json::array({s1}));
  EXPECT_EQ(done.front().at("kept"), 1);
  EXPECT_FALSE(fs::exists(snapshot_dir(s1)));
  EXPECT_TRUE(fs::is_directory(snapshot_dir(s2)));

  const Events checked = skarvel({"check", "--json"});
  ASSERT_EQ(checked.code, 0) << checked.err;
  expect_one_target(checked);
  EXPECT_EQ(checked.events.front().at("snapshot"), s2);
  const auto compared = checked.of("compared");
  ASSERT_EQ(compared.size(), 1U);
  EXPECT_EQ(compared.front().at("differences"), 0);
  EXPECT_EQ(checked.events.back().at("ok"), true);

  const fs::path to = m_dir / "restored";
  const Events restored = skarvel({"restore", "-t", m_target.name, "--to", to.string(), "--json"});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(restored.err, "");
  expect_one_target(restored);
  EXPECT_FALSE(restored.of("command").empty());
  const auto finished = restored.of("restored");
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_EQ(finished.front().at("snapshot"), s2);
  EXPECT_EQ(test::read_file(to / "h" / "a.txt"), "alpha\n");
  EXPECT_EQ(restored.events.back().at("ok"), true);
}

// An ad-hoc target's failure is the command's error, and in JSON it closes the target as well.
TEST(RunJsonAdhoc, AFailureClosesTheTarget) {
  test::TempDir dir;
  fs::create_directories(dir / "src");
  const auto ran =
      test::run_skarvel({{"run", "--json", "--backend", "local", "--dest",
                          (dir / "unplugged").string(), "--source", (dir / "src").string()},
                         dir.path(),
                         {{"HOME", dir.path().string()}},
                         ""});
  EXPECT_EQ(ran.code, 1);
  const auto lines = test::lines_of(ran.out);
  ASSERT_EQ(lines.size(), 2U) << ran.out;
  EXPECT_EQ(json::parse(lines[0]).at("type"), "target");
  const json done = json::parse(lines[1]);
  EXPECT_EQ(done.at("type"), "done");
  EXPECT_EQ(done.at("ok"), false);
  const std::string error = done.at("error");
  EXPECT_EQ(test::lines_of(ran.err), std::vector<std::string>{"error: " + error});
}

INSTANTIATE_TEST_SUITE_P(Backends, RunJson,
                         testing::Values(BackendCase{"ssh", Where::ssh},
                                         BackendCase{"local", Where::local},
                                         BackendCase{"rclone_local", Where::rclone_local},
                                         BackendCase{"ftp", Where::ftp}),
                         [](const testing::TestParamInfo<BackendCase>& param) {
                           return param.param.name;
                         });

} // namespace
} // namespace skarvel
