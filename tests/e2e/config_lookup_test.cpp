// Where the built binary finds its configuration when `-c` is not given: ./skarvel.toml, then
// $SKARVEL_CONFIG, then $XDG_CONFIG_HOME/skarvel/skarvel.toml (~/.config by default); the
// error that names every place it looked; and the history kept next to the file in use.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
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
using test::lines_of;

// The target name that tells which file was read: the file's path with '_' for '/'.
std::string name_of(std::string file) {
  // `file` is this function's own copy, so the change stays here; "work/conf/mine.toml" comes back
  // as "work_conf_mine.toml".
  std::replace(file.begin(), file.end(), '/', '_');
  return file;
}

// A config with one target named after `file`, and a misspelt key on line 1, so the warning
// shows the file's name as the program found it.
std::string config_named(const std::string& file) {
  // The misspelt key must stay on the first line, because warning_for() expects ":1:". Everything
  // after it has to load, or `secrets check` would fail before it lists the target.
  return fmt::format("notfy = false\n[[target]]\nname = \"{}\"\nbackend = \"rclone\"\n"
                     "host = \"\"\ndest = \"/nonexistent\"\nsources = [\"~/Documents\"]\n",
                     name_of(file));
}

// Builds the complete stderr text, final newline included, so comparing with it for equality also
// shows that nothing else was printed. `shown` is the path as the program writes it:
// "skarvel.toml" for the current directory, without "./".
std::string warning_for(const std::string& shown) {
  return fmt::format(
      "warning: {}:1: unknown key 'notfy' at the top level (ignored) — did you mean 'notify'?\n",
      shown);
}

class ConfigLookup : public ::testing::Test {
protected:
  void SetUp() override {
    // The directory has to exist before a process can be started in it.
    fs::create_directories(m_work);
    // Nothing from the environment the tests run in may take part.
    m_env.set("SKARVEL_CONFIG", "");
    // An empty value counts as unset: the tests below expect "(not set)" for an empty
    // $SKARVEL_CONFIG, and ~/.config in place of an empty $XDG_CONFIG_HOME.
    m_env.set("XDG_CONFIG_HOME", "");
  }

  // Runs skarvel in the work directory without -c.
  process::Exit skarvel(const std::vector<std::string>& args) const {
    // Both ./skarvel.toml and a relative $SKARVEL_CONFIG are resolved against this cwd. The
    // environment is read from m_env at the moment of the call, so a test sets its variables
    // first.
    return test::run_skarvel({.args = args, .cwd = m_work, .env = m_env.env()});
  }

  // The rows below write the same file as "home/.config/skarvel/skarvel.toml" under m_env.dir(),
  // so they rely on home() being the folder "home" in there.
  fs::path dot_config() const { return m_env.home() / ".config/skarvel/skarvel.toml"; }

  // Must be declared before m_work, whose initialiser calls m_env.dir().
  test::RunEnv m_env;
  fs::path m_work = m_env.dir() / "work";
};

TEST_F(ConfigLookup, EachPlaceInTurn) {
  // An entry of `files` is both a path to write and, through name_of(), the target name inside
  // that file. `used` therefore has to repeat one of the entries exactly.
  struct Case {
    const char* name;
    std::vector<std::string> files; // relative to the RunEnv directory
    // Passed on as it stands, so "conf/mine.toml" means work/conf/mine.toml.
    std::optional<std::string> skarvel_config;
    std::optional<std::string> xdg_config_home; // relative to the RunEnv directory
    std::vector<std::string> args;
    std::string used; // the file whose target is listed
    std::string shown;
  };
  const std::string dir = m_env.dir().string();
  const std::string home_file = dot_config().string();
  // Where order matters, a row also writes the files that should lose. The first row has three
  // candidates and expects the one in the work directory; the second drops that one and expects
  // the next in line.
  const Case cases[] = {
      {"the current directory comes first",
       {"work/skarvel.toml", "work/conf/mine.toml", "xdg/skarvel/skarvel.toml"},
       "conf/mine.toml",
       "xdg",
       {},
       "work/skarvel.toml",
       "skarvel.toml"},
      {"then $SKARVEL_CONFIG, named as it was given",
       {"work/conf/mine.toml", "xdg/skarvel/skarvel.toml"},
       "conf/mine.toml",
       "xdg",
       {},
       "work/conf/mine.toml",
       "conf/mine.toml"},
      {"then $XDG_CONFIG_HOME",
       {"xdg/skarvel/skarvel.toml", "home/.config/skarvel/skarvel.toml"},
       std::nullopt,
       "xdg",
       {},
       "xdg/skarvel/skarvel.toml",
       dir + "/xdg/skarvel/skarvel.toml"},
      {"else ~/.config",
       {"home/.config/skarvel/skarvel.toml"},
       std::nullopt,
       std::nullopt,
       {},
       "home/.config/skarvel/skarvel.toml",
       home_file},
      {"a relative $XDG_CONFIG_HOME does not count",
       {"work/xdg/skarvel/skarvel.toml", "home/.config/skarvel/skarvel.toml"},
       std::nullopt,
       "RELATIVE",
       {},
       "home/.config/skarvel/skarvel.toml",
       home_file},
      {"-c before all of them",
       {"work/skarvel.toml", "work/other.toml"},
       std::nullopt,
       std::nullopt,
       {"-c", "other.toml"},
       "work/other.toml",
       "other.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, and a file left by an earlier row could win the lookup in a
    // later one. remove_all accepts paths that do not exist, as in the first row. The work
    // directory is made again because some rows put no file in it.
    fs::remove_all(m_work);
    fs::remove_all(m_env.dir() / "xdg");
    fs::remove_all(m_env.home() / ".config");
    fs::create_directories(m_work);
    for (const std::string& file : c.files) {
      test::write_file(m_env.dir() / file, config_named(file));
    }
    m_env.set("SKARVEL_CONFIG", c.skarvel_config.value_or(""));
    // Three cases: no value gives an empty variable, "RELATIVE" gives the bare word "xdg", and
    // anything else becomes an absolute path under the RunEnv directory. In the relative row
    // work/xdg/skarvel/skarvel.toml does exist, so a program that accepted the relative path would
    // list the wrong target.
    m_env.set("XDG_CONFIG_HOME", !c.xdg_config_home ? std::string()
                                 : *c.xdg_config_home == "RELATIVE"
                                     ? std::string("xdg")
                                     : (m_env.dir() / *c.xdg_config_home).string());
    // The row's options go ahead of the command, as in `-c other.toml secrets check`.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"secrets", "check"});
    const auto exit = skarvel(args);
    EXPECT_EQ(exit.code, 0) << exit.err;
    // `secrets check` heads its output with the target in brackets, "[work_skarvel.toml]" in the
    // first row, which tells which file was read.
    EXPECT_EQ(lines_of(exit.out).front(), "[" + name_of(c.used) + "]");
    EXPECT_EQ(exit.err, warning_for(c.shown));
  }
}

TEST_F(ConfigLookup, NothingFoundNamesEveryPlace) {
  // Used by the last row: this file could be loaded, yet the lookup has to stop at the missing
  // file that $SKARVEL_CONFIG names.
  test::write_file(m_env.dir() / "xdg/skarvel/skarvel.toml", config_named("xdg"));
  const std::string missing = (m_env.dir() / "missing.toml").string();
  struct Case {
    const char* name;
    std::string skarvel_config;
    std::string xdg_config_home;
    std::string looked;
  };
  // The list holds what was really tried: ~/.config gives way to $XDG_CONFIG_HOME when that is
  // set, and neither appears once $SKARVEL_CONFIG has a value.
  const Case cases[] = {
      {"nothing anywhere", "", "",
       "./skarvel.toml, $SKARVEL_CONFIG (not set), " + dot_config().string()},
      {"nothing under $XDG_CONFIG_HOME", "", (m_env.dir() / "empty").string(),
       "./skarvel.toml, $SKARVEL_CONFIG (not set), " +
           (m_env.dir() / "empty/skarvel/skarvel.toml").string()},
      // A variable the user set is a choice: the file in the XDG directory is not used instead.
      {"$SKARVEL_CONFIG names a missing file", missing, (m_env.dir() / "xdg").string(),
       "./skarvel.toml, $SKARVEL_CONFIG=" + missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_env.set("SKARVEL_CONFIG", c.skarvel_config);
    m_env.set("XDG_CONFIG_HOME", c.xdg_config_home);
    // The first element spells out its type so that the list's element type can be deduced; the
    // bare braces after it are then converted to it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run"}, {"list"}, {"log"}, {"secrets", "check"}}) {
      SCOPED_TRACE(args.front());
      const auto exit = skarvel(args);
      EXPECT_EQ(exit.code, 1);
      EXPECT_EQ(exit.out, "");
      EXPECT_EQ(exit.err, "error: could not read config: no config file found — looked for " +
                              c.looked + "\n");
    }
  }
  // After all those failed runs, `run` and `log` among them, no file may have been left in the
  // work directory.
  EXPECT_FALSE(fs::exists(m_work / "skarvel.toml"));
  EXPECT_FALSE(fs::exists(m_work / "history.jsonl"));
}

TEST_F(ConfigLookup, InitStillWritesHereAndOptionsAreRefusedBeforeTheLookup) {
  // A configuration that the lookup would find is in place first, so `init` has to write to the
  // work directory regardless and leave this one unchanged.
  test::write_file(dot_config(), config_named("home"));
  const auto init = skarvel({"init"});
  EXPECT_EQ(init.code, 0) << init.err;
  EXPECT_EQ(lines_of(init.out).front(), "Wrote example config to skarvel.toml");
  EXPECT_TRUE(fs::exists(m_work / "skarvel.toml"));
  EXPECT_EQ(test::read_file(dot_config()), config_named("home"));

  // With both files gone and both variables empty, a lookup would end in "no config file found".
  // Getting the --field error instead shows that the option is checked earlier.
  fs::remove(m_work / "skarvel.toml");
  fs::remove(dot_config());
  const auto set = skarvel({"secrets", "set", "-t", "nas", "--field", "pw", "--stdin"});
  EXPECT_EQ(set.code, 1);
  EXPECT_EQ(set.err, "error: unknown --field 'pw' — use one of: password, crypt_password, "
                     "crypt_salt\n");
}

TEST_F(ConfigLookup, HistoryStaysNextToTheFileInUse) {
  const fs::path xdg = m_env.dir() / "xdg";
  m_env.set("XDG_CONFIG_HOME", xdg.string());
  test::write_file(m_env.home() / "Documents/a.txt", "alpha");
  Config config;
  Target usb;
  usb.name = "usb";
  usb.backend = Backend::rclone;
  usb.port = 0;
  usb.dest = (m_env.dir() / "dest").string();
  usb.sources = {"~/Documents"};
  config.targets = {usb};
  fs::create_directories(xdg / "skarvel");
  ASSERT_TRUE(config.save(xdg / "skarvel/skarvel.toml"));

  const auto run = skarvel({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // The snapshot's name is taken from the output of the run and then looked for in the history
  // file and in the log, which ties all three to the same backup.
  const std::string snap = test::snapshot_of(run.out);
  ASSERT_TRUE(snapshot::is_timestamp(snap)) << run.out;
  EXPECT_FALSE(fs::exists(m_work / "history.jsonl"));
  const auto history = lines_of(test::read_file(xdg / "skarvel/history.jsonl"));
  // Stops the test here unless there is exactly one entry, since history[0] is read next.
  ASSERT_EQ(history.size(), 1U);
  // Only the tail of the line is compared, which leaves out whatever comes before "op". In the
  // format string `{}` takes the snapshot's name and `}}` stands for the one brace that closes the
  // JSON object.
  EXPECT_TRUE(history[0].ends_with(
      fmt::format(R"("op":"backup","target":"usb","ok":true,"detail":"snapshot {}"}})", snap)))
      << history[0];

  // Also run without -c, so `log` has to reach the same history through the same lookup. Two lines
  // are expected, with the entry on the second.
  const auto log = skarvel({"log", "-n", "1"});
  EXPECT_EQ(log.code, 0) << log.err;
  const auto rows = lines_of(log.out);
  ASSERT_EQ(rows.size(), 2U) << log.out;
  EXPECT_TRUE(rows[1].ends_with("  usb     backup  yes  snapshot " + snap)) << rows[1];
}

} // namespace
} // namespace skarvel
