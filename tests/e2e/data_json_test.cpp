// `skarvel ls`, `find`, `diff` and `stats` with `--json` against real targets: an sshd on
// loopback with real ssh and rsync, a folder of this machine as a local disk, and real rclone on
// a local path (whose listings carry no modes). Two snapshots are made with the engine's own
// backup; standard output must then be one JSON document whose values are those of the tree that
// was backed up.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "tests/support/backend_targets.hpp"
#include "tests/support/rclone_servers.hpp"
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
constexpr std::time_t old_time = 1000000000;
constexpr std::time_t new_time = 1000000100;
// A zone without a database entry, whose offset has minutes: 1000000000 is
// 2001-09-09T01:46:40Z.
constexpr const char* zone = "XST-01:30";
constexpr const char* old_iso = "2001-09-09T03:16:40+01:30";
constexpr const char* new_iso = "2001-09-09T03:18:20+01:30";

struct BackendCase {
  std::string name;
  Where where;
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

class DataJson : public testing::TestWithParam<BackendCase> {
protected:
  void SetUp() override {
    m_env.own_home(m_home.string());
    m_backend = std::make_unique<test::BackendTarget>(where(), m_dir.path(), m_env);
    SKARVEL_REQUIRE_SERVICE(m_backend->ok(), m_backend->error());
    m_target = m_backend->target();
    if (where() == Where::local) {
      // A folder of the system disk is a destination once its target folder exists.
      fs::create_directories(fs::path(m_target.dest) / m_target.name);
    }
    m_target.sources = {"~/Documents", "~/notes.txt"};
    Config config;
    config.targets = {m_target};
    ASSERT_TRUE(config.save(m_config));
  }

  Where where() const { return GetParam().where; }
  // rsync's listings carry the mode and the links; rclone's carry neither.
  bool rsync_backed() const { return where() == Where::ssh || where() == Where::local; }

  void write(const std::string& relative, const std::string& content, unsigned mode,
             std::time_t mtime) {
    test::write_file(m_home / relative, content);
    ASSERT_EQ(::chmod((m_home / relative).c_str(), mode), 0);
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (m_home / relative).c_str(), times, 0), 0);
  }

  void backup(const std::string& name) {
    test::Recorder console;
    const auto made = test::store_backup(m_target, name, DryRun::no, console);
    ASSERT_TRUE(made) << made.error().message() << "\n" << console.out_text();
  }

  // The first snapshot holds a, old, same, run.sh, sub/c, a link to a, and notes; the second
  // changes a in size, same in its time alone, run.sh in its mode, drops old and adds sub/d.
  void two_snapshots() {
    write("Documents/a.txt", "alpha\n", 0644, old_time);
    write("Documents/same.txt", "1111\n", 0644, old_time);
    write("Documents/run.sh", "#!/bin/sh\n", 0755, old_time);
    write("Documents/sub/c.txt", "charlie\n", 0640, old_time);
    write("Documents/old.txt", "old\n", 0600, old_time);
    write("notes.txt", "note\n", 0600, old_time);
    fs::create_symlink("a.txt", m_home / "Documents/link");
    const struct timespec times[2] = {{old_time, 0}, {old_time, 0}};
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, (m_home / "Documents/link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_NO_FATAL_FAILURE(backup(s1));
    fs::remove(m_home / "Documents/old.txt");
    write("Documents/a.txt", "alpha two\n", 0644, old_time);
    write("Documents/same.txt", "2222\n", 0644, new_time);
    write("Documents/run.sh", "#!/bin/sh\n", 0700, old_time);
    write("Documents/sub/d.txt", "delta\n", 0644, old_time);
    ASSERT_NO_FATAL_FAILURE(backup(s2));
  }

  Ran skarvel(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"-t", m_target.name});
    args.insert(args.begin(), {"-c", m_config.string()});
    const auto ran =
        test::run_skarvel({args, m_dir.path(), {{"HOME", m_home.string()}, {"TZ", zone}}, ""});
    return {ran.code, ran.out, ran.err};
  }

  // Runs the command with --json and reads its standard output, which must be one JSON
  // document on one line and nothing else.
  json document(std::vector<std::string> args) const {
    args.emplace_back("--json");
    const Ran ran = skarvel(args);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.out.ends_with("\n")) << ran.out;
    EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1) << ran.out;
    try {
      return json::parse(ran.out);
    } catch (const json::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << ran.out;
      return json();
    }
  }

  // An entry as the documents give it.
  json entry(const std::string& path, const std::string& kind, std::uint64_t size,
             const std::string& mtime, const std::string& mode) const {
    json e = {{"path", path}, {"kind", kind}};
    if (kind != "dir") {
      e["size"] = size;
    }
    e["mtime"] = mtime;
    if (rsync_backed()) {
      e["mode"] = mode;
    }
    return e;
  }

  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
  fs::path m_config = m_dir / "skarvel.toml";
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
  std::unique_ptr<test::BackendTarget> m_backend;
  Target m_target;
};

TEST_P(DataJson, LsGivesEachEntryWithItsKindSizeTimeAndMode) {
  ASSERT_NO_FATAL_FAILURE(two_snapshots());
  json entries = json::array();
  entries.push_back(entry("a.txt", "file", 10, old_iso, "-rw-r--r--"));
  if (rsync_backed()) {
    entries.push_back(entry("link", "link", 5, old_iso, "lrwxrwxrwx"));
  }
  entries.push_back(entry("run.sh", "file", 10, old_iso, "-rwx------"));
  entries.push_back(entry("same.txt", "file", 5, new_iso, "-rw-r--r--"));
  entries.push_back({{"path", "sub"}, {"kind", "dir"}});
  entries.push_back(entry("sub/c.txt", "file", 8, old_iso, "-rw-r-----"));
  entries.push_back(entry("sub/d.txt", "file", 6, old_iso, "-rw-r--r--"));

  json listed = document({"ls", "-R", "Documents"});
  ASSERT_TRUE(listed.is_object()) << listed;
  // A folder's time is when the backup made it: only that it is there is checked.
  ASSERT_TRUE(listed["entries"].is_array());
  for (auto& e : listed["entries"]) {
    if (e.value("kind", "") == "dir") {
      EXPECT_TRUE(e["mtime"].is_string()) << e;
      e.erase("mtime");
      e.erase("mode");
    }
  }
  EXPECT_EQ(listed, (json{{"target", m_target.name},
                          {"snapshot", s2},
                          {"path", "Documents"},
                          {"entries", entries}}));

  // The older snapshot, named; a file given as the path is listed by its own name.
  EXPECT_EQ(
      document({"ls", "-s", s1, "notes.txt"}),
      (json{{"target", m_target.name},
            {"snapshot", s1},
            {"path", "notes.txt"},
            {"entries", json::array({entry("notes.txt", "file", 5, old_iso, "-rw-------")})}}));
}

TEST_P(DataJson, FindGivesTheMatchesOfEverySnapshotNewestFirst) {
  ASSERT_NO_FATAL_FAILURE(two_snapshots());
  EXPECT_EQ(document({"find", "*.txt"}),
            (json{{"target", m_target.name},
                  {"pattern", "*.txt"},
                  {"snapshots",
                   {{{"snapshot", s2},
                     {"matches",
                      {entry("Documents/a.txt", "file", 10, old_iso, "-rw-r--r--"),
                       entry("Documents/same.txt", "file", 5, new_iso, "-rw-r--r--"),
                       entry("Documents/sub/c.txt", "file", 8, old_iso, "-rw-r-----"),
                       entry("Documents/sub/d.txt", "file", 6, old_iso, "-rw-r--r--"),
                       entry("notes.txt", "file", 5, old_iso, "-rw-------")}}},
                    {{"snapshot", s1},
                     {"matches",
                      {entry("Documents/a.txt", "file", 6, old_iso, "-rw-r--r--"),
                       entry("Documents/old.txt", "file", 4, old_iso, "-rw-------"),
                       entry("Documents/same.txt", "file", 5, old_iso, "-rw-r--r--"),
                       entry("Documents/sub/c.txt", "file", 8, old_iso, "-rw-r-----"),
                       entry("notes.txt", "file", 5, old_iso, "-rw-------")}}}}}}));

  // One snapshot asked, nothing found: its object with no matches, and no text line.
  EXPECT_EQ(document({"find", "*.pdf", "-s", s1}),
            (json{{"target", m_target.name},
                  {"pattern", "*.pdf"},
                  {"snapshots", {{{"snapshot", s1}, {"matches", json::array()}}}}}));
}

TEST_P(DataJson, DiffGivesWhatChangedWithBothSides) {
  ASSERT_NO_FATAL_FAILURE(two_snapshots());
  const json got = document({"diff", s1, s2});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["target"], m_target.name);
  EXPECT_EQ(got["snapshots"], (json{{"old", s1}, {"new", s2}}));
  EXPECT_EQ(got["added"],
            json::array({entry("Documents/sub/d.txt", "file", 6, old_iso, "-rw-r--r--")}));
  EXPECT_EQ(got["removed"],
            json::array({entry("Documents/old.txt", "file", 4, old_iso, "-rw-------")}));

  const auto side = [&](std::uint64_t size, const std::string& mtime, const std::string& mode) {
    json e = entry("", "file", size, mtime, mode);
    e.erase("path");
    return e;
  };
  json changed = json::array();
  changed.push_back({{"path", "Documents/a.txt"},
                     {"differs", {"size"}},
                     {"old", side(6, old_iso, "-rw-r--r--")},
                     {"new", side(10, old_iso, "-rw-r--r--")}});
  // rclone keeps no modes, so a new mode alone is no change there.
  if (rsync_backed()) {
    changed.push_back({{"path", "Documents/run.sh"},
                       {"differs", {"mode"}},
                       {"old", side(10, old_iso, "-rwxr-xr-x")},
                       {"new", side(10, old_iso, "-rwx------")}});
  }
  changed.push_back({{"path", "Documents/same.txt"},
                     {"differs", {"mtime"}},
                     {"old", side(5, old_iso, "-rw-r--r--")},
                     {"new", side(5, new_iso, "-rw-r--r--")}});
  EXPECT_EQ(got["changed"], changed);

  // The same snapshot against itself: nothing anywhere.
  EXPECT_EQ(document({"diff", s2, s2}), (json{{"target", m_target.name},
                                              {"snapshots", {{"old", s2}, {"new", s2}}},
                                              {"added", json::array()},
                                              {"removed", json::array()},
                                              {"changed", json::array()}}));
}

TEST_P(DataJson, StatsGivesBytes) {
  ASSERT_NO_FATAL_FAILURE(two_snapshots());
  // The files of the first: a 6, old 4, same 5, run.sh 10, c 8, notes 5 (38); of the second:
  // a 10, same 5, run.sh 10, c 8, d 6, notes 5 (44).
  json snapshots = {{{"snapshot", s2}, {"size", 44}, {"own", 44}},
                    {{"snapshot", s1}, {"size", 38}, {"own", 38}}};
  std::uint64_t total = 82;
  if (rsync_backed()) {
    // Hard links: c and notes are shared (run.sh is not: its mode changed), so each one's own
    // bytes are the rest, and the total counts the shared ones once.
    snapshots[0]["own"] = 31;
    snapshots[1]["own"] = 25;
    total = 69;
  }
  EXPECT_EQ(document({"stats"}), (json{{"target", m_target.name},
                                       {"snapshots", snapshots},
                                       {"total", total},
                                       {"stored_whole", !rsync_backed()}}));
}

// JSON text is UTF-8: a name that is not stays readable, each invalid byte given as U+FFFD,
// and the command still succeeds.
TEST_P(DataJson, NameThatIsNotUtf8IsReplaced) {
  write("Documents/caf\xe9.txt", "x\n", 0644, old_time);
  write("notes.txt", "note\n", 0600, old_time);
  ASSERT_NO_FATAL_FAILURE(backup(s1));
  const json listed = document({"ls", "Documents"});
  EXPECT_EQ(listed["entries"],
            json::array({entry("caf\xef\xbf\xbd.txt", "file", 2, old_iso, "-rw-r--r--")}));
}

// A failure is the same with --json as without: nothing on standard output, the one error line,
// exit status 1.
TEST_P(DataJson, UnknownSnapshotLeavesStandardOutputEmpty) {
  ASSERT_NO_FATAL_FAILURE(two_snapshots());
  const std::string unknown = "2020-01-01T00-00-00";
  const std::string error =
      fmt::format("error: no snapshot '{}' on target '{}'\n", unknown, m_target.name);
  const std::vector<std::vector<std::string>> commands = {
      {"ls", "-s", unknown}, {"find", "*", "-s", unknown}, {"diff", unknown, s2}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    const Ran text = skarvel(command);
    auto with_json = command;
    with_json.emplace_back("--json");
    const Ran ran = skarvel(with_json);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.code, text.code);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, error);
    EXPECT_EQ(text.err, error);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DataJson,
                         testing::Values(BackendCase{"ssh", Where::ssh},
                                         BackendCase{"local", Where::local},
                                         BackendCase{"rclone_local", Where::rclone_local}),
                         [](const testing::TestParamInfo<BackendCase>& param) {
                           return param.param.name;
                         });

} // namespace
} // namespace skarvel
