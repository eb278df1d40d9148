// Output for scripts and for reading back: `list` of every target and `list --json`, and
// `log` over a history written by real runs, against rclone local-path targets and an SSH
// target whose server is not there.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "engine/history.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::lines_of;
using Lines = std::vector<std::string>;

using test::next_second;

class ListLog : public ::testing::Test {
protected:
  void SetUp() override { test::write_file(m_env.home() / "Documents/a.txt", "alpha"); }

  Target local(const std::string& name) const {
    Target t;
    t.name = name;
    t.backend = Backend::rclone;
    t.port = 0;
    t.dest = m_dest.string();
    t.sources = {"~/Documents"};
    return t;
  }

  // An SSH target on a port where nothing listens: every listing fails.
  Target gone() const {
    Target t = local("offsite");
    t.backend = Backend::ssh;
    t.host = "127.0.0.1";
    t.port = static_cast<std::uint16_t>(m_port);
    t.user = "bob";
    t.dest = "/backups";
    return t;
  }

  std::string refused() const {
    return fmt::format(
        "ssh failed (exit 255): ssh: connect to host 127.0.0.1 port {}: Connection refused",
        m_port);
  }

  void save(const std::vector<Target>& targets) const {
    Config config;
    config.targets = targets;
    ASSERT_TRUE(config.save(m_env.config()));
  }

  // Snapshot folders as a finished rclone run leaves them.
  void snapshots(const std::string& target, const Lines& names) const {
    for (const auto& name : names) {
      test::write_file(m_dest / target / name / "Documents/a.txt", "alpha");
    }
  }

  test::RunEnv m_env;
  fs::path m_dest = m_env.dir() / "dest";
  int m_port = test::free_port();
};

TEST_F(ListLog, ListWithoutTargetShowsEveryBlockAsTheTargetAloneWould) {
  snapshots("usb", {"2024-03-06T21-00-00", "2024-03-07T21-05-09"});
  save({local("usb"), local("disk")});
  const auto usb = m_env.skarvel({"list", "-t", "usb"});
  const auto disk = m_env.skarvel({"list", "-t", "disk"});
  ASSERT_EQ(usb.code, 0) << usb.err;
  ASSERT_EQ(disk.code, 0) << disk.err;
  EXPECT_EQ(lines_of(disk.out),
            (Lines{fmt::format("Snapshots for disk (rclone {}/disk):", m_dest.string()), "  (none)",
                   "", "0 snapshot(s)"}));

  const auto all = m_env.skarvel({"list"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out, usb.out + "\n" + disk.out);
  EXPECT_EQ(all.err, "");

  // A target that cannot be listed says why on stderr; the ones after it are still listed.
  save({local("usb"), gone(), local("disk")});
  const auto partly = m_env.skarvel({"list"});
  EXPECT_EQ(partly.code, 1);
  EXPECT_EQ(partly.out, usb.out + "\nSnapshots for offsite (bob@127.0.0.1):\n\n" + disk.out);
  EXPECT_EQ(partly.err, "  " + refused() + "\nerror: 1 target(s) could not be listed\n");

  // Named alone, its failure is the command's error, as it always was.
  const auto alone = m_env.skarvel({"list", "-t", "offsite"});
  EXPECT_EQ(alone.code, 1);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err, "error: " + refused() + "\n");
}

TEST_F(ListLog, ListAsJson) {
  snapshots("usb", {"2024-03-06T21-00-00", "2024-03-07T21-05-09"});
  save({local("usb"), gone(), local("disk")});
  using Json = nlohmann::ordered_json;
  const auto usb = Json::parse(R"({"target":"usb","snapshots":)"
                               R"(["2024-03-07T21-05-09","2024-03-06T21-00-00"]})");
  const auto offsite = Json{{"target", "offsite"}, {"error", refused()}};
  const auto disk = Json::parse(R"({"target":"disk","snapshots":[]})");
  struct Case {
    const char* name;
    Lines args;
    Json expected;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"every target",
       {"list", "--json"},
       {usb, offsite, disk},
       1,
       "error: 1 target(s) could not be listed\n"},
      {"one target", {"list", "--json", "-t", "usb"}, Json::array({usb}), 0, ""},
      {"one target that fails",
       {"list", "-t", "offsite", "--json"},
       Json::array({offsite}),
       1,
       "error: 1 target(s) could not be listed\n"},
      {"an unknown target is no listing",
       {"list", "--json", "-t", "nope"},
       nullptr,
       1,
       "error: no target named 'nope'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exit = m_env.skarvel(c.args);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_EQ(exit.err, c.err);
    if (c.expected.is_null()) {
      EXPECT_EQ(exit.out, "");
      continue;
    }
    // One line, keys in the order shown.
    EXPECT_EQ(exit.out, c.expected.dump() + "\n");
  }
}

TEST_F(ListLog, LogShowsTheHistoryOfRealRunsNewestFirst) {
  Target usb = local("bäck");
  usb.retention = Retention{1, 0, 0, 0};
  save({usb, gone()});
  for (const Lines& args : {Lines{"run", "-t", "bäck"}, Lines{"run", "-t", "offsite"}}) {
    const auto run = m_env.skarvel(args);
    ASSERT_EQ(run.code, args.back() == "offsite" ? 1 : 0) << run.err;
  }
  next_second();
  ASSERT_EQ(m_env.skarvel({"run", "-t", "bäck"}).code, 0);

  // The file's own lines, newest first: the second backup and its prune, the failure, the first.
  Lines written = lines_of(test::read_file(m_env.history_file()));
  ASSERT_EQ(written.size(), 4U);
  std::reverse(written.begin(), written.end());
  std::vector<LogEntry> entries;
  for (const auto& line : written) {
    const auto json = nlohmann::json::parse(line);
    entries.push_back({json.at("time").get<std::string>(), json.at("op").get<std::string>(),
                       json.at("target").get<std::string>(), json.at("ok").get<bool>(),
                       json.at("detail").get<std::string>()});
  }
  EXPECT_EQ(entries[0].op, "backup");
  EXPECT_EQ(entries[1].op, "prune");
  EXPECT_EQ(entries[1].detail, "deleted 1, kept 1");
  // The shared connection meets the closed port first; the detail carries ssh's own words.
  const std::string failure = entries[2].detail;
  EXPECT_EQ(failure, refused());
  // Each column is as wide as its widest cell among the rows shown, counted in characters:
  // "bäck" is five bytes. `wide` is for tables with "offsite" in them.
  const auto row = [&entries](std::size_t k, bool wide) {
    const LogEntry& e = entries[k];
    const std::string target = e.target != "bäck" ? e.target : wide ? "bäck   " : "bäck  ";
    return fmt::format("{}  {}  {:<6}  {:<3}  {}", e.time, target, e.op, e.ok ? "yes" : "no",
                       e.detail);
  };

  struct Case {
    const char* name;
    Lines args;
    std::string out;
  };
  const Case cases[] = {
      {"table",
       {"log"},
       fmt::format("TIME                 TARGET   ACTION  OK   DETAIL\n{}\n{}\n{}\n{}\n",
                   row(0, true), row(1, true), row(2, true), row(3, true))},
      {"newest two",
       {"log", "-n", "2"},
       fmt::format("TIME                 TARGET  ACTION  OK   DETAIL\n{}\n{}\n", row(0, false),
                   row(1, false))},
      {"one target",
       {"log", "-t", "offsite"},
       fmt::format("TIME                 TARGET   ACTION  OK  DETAIL\n"
                   "{}  offsite  backup  no  {}\n",
                   entries[2].time, failure)},
      {"a target without entries", {"log", "-t", "bäc"}, "No history for target 'bäc'\n"},
      {"json: the file's entries",
       {"log", "--json"},
       fmt::format("[{}]\n", fmt::join(written, ","))},
      {"json of the newest of one target",
       {"log", "--json", "-n", "1", "-t", "bäck"},
       fmt::format("[{}]\n", written[0])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exit = m_env.skarvel(c.args);
    EXPECT_EQ(exit.code, 0) << exit.err;
    EXPECT_EQ(exit.out, c.out);
    EXPECT_EQ(exit.err, "");
  }
}

TEST_F(ListLog, LogOfNoHistoryAndOfDamagedLines) {
  save({local("usb")});
  const std::string path = m_env.history_file().string();
  const auto none = m_env.skarvel({"log"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "No history yet — backups and prunes are recorded in " + path + "\n");
  const auto none_json = m_env.skarvel({"log", "--json"});
  EXPECT_EQ(none_json.code, 0) << none_json.err;
  EXPECT_EQ(none_json.out, "[]\n");

  // A line cut short (a full disk, a crash) is passed over with a warning; the rest shows.
  ASSERT_EQ(m_env.skarvel({"run"}).code, 0);
  const std::string good = test::read_file(m_env.history_file());
  test::write_file(m_env.history_file(), R"({"time":"2024-01-01 00:00:00","op":"bac)"
                                         "\n" +
                                             good);
  const auto damaged = m_env.skarvel({"log", "--json"});
  EXPECT_EQ(damaged.code, 0) << damaged.err;
  EXPECT_EQ(damaged.out, "[" + lines_of(good).front() + "]\n");
  EXPECT_EQ(damaged.err, "warning: " + path + ":1: not a history entry (skipped)\n");

  // A history that cannot be read at all is an error.
  fs::remove(m_env.history_file());
  fs::create_directory(m_env.history_file());
  const auto unreadable = m_env.skarvel({"log"});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_EQ(unreadable.err, "error: could not read " + path + ": Is a directory\n");
}

} // namespace
} // namespace skarvel
