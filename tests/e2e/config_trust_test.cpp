// Which configuration files the built binary obeys: a regular file of at most 1 MiB that
// nobody but the user or root can have written or swapped, in a folder that nobody else can
// change either; and the history next to it, which is never reached through a link. Another
// account's folder is a throwaway user's home.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A local target that copies `source` into `{dest}/{name}`, which is made here so that a folder
// of the system disk is taken for a destination.
std::string local_target(const std::string& name, const fs::path& source, const fs::path& dest) {
  fs::create_directories(dest / name);
  return fmt::format("[[target]]\nname = \"{}\"\nbackend = \"local\"\nhost = \"\"\n"
                     "dest = \"{}\"\nsources = [\"{}\"]\n",
                     name, dest.string(), source.string());
}

void set_owner(const fs::path& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

void set_mode(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

class ConfigTrust : public ::testing::Test {
protected:
  void SetUp() override {
    // Only the file a test names is found.
    m_env.set("SKARVEL_CONFIG", "");
    m_env.set("XDG_CONFIG_HOME", "");
    fs::create_directories(m_work);
  }

  // Runs skarvel without -c in `cwd`; `extra` is added to the environment.
  process::Exit skarvel(const std::vector<std::string>& args, const fs::path& cwd,
                        const test::EnvPairs& extra = {}) const {
    test::EnvPairs env = m_env.env();
    env.insert(env.end(), extra.begin(), extra.end());
    return test::run_skarvel({.args = args, .cwd = cwd, .env = env});
  }

  test::RunEnv m_env;
  fs::path m_work = m_env.dir() / "work";
};

// Each named by $SKARVEL_CONFIG: none of them may block the command or fill the memory.
TEST_F(ConfigTrust, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const fs::path fifo = m_env.dir() / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = m_env.dir() / "large.toml";
  test::write_file(large, "notify = false\n");
  fs::resize_file(large, std::uintmax_t{64} << 20);
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {large, "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    m_env.set("SKARVEL_CONFIG", c.path.string());
    test::BackgroundSkarvel run({"list"}, m_env.env(), m_work);
    ASSERT_TRUE(run.started());
    const process::Exit exit = run.wait(10s);
    EXPECT_EQ(exit.signal, 0) << "still reading after 10 s";
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(exit.err,
              fmt::format("error: could not read config: {}: {}\n", c.path.string(), c.error));
  }
}

// Run as root in a folder of another account: what that account wrote there is not obeyed, so
// nothing of root's is copied into its folder and no history is written there.
TEST_F(ConfigTrust, AnotherAccountsFileOrFolderIsRefused) {
  const test::ThrowawayUser user;
  SKARVEL_REQUIRE_SERVICE(user.ok(), user.error());
  const struct stat account = stat_of(user.home());
  const fs::path theirs = user.home() / "proj";
  fs::create_directories(theirs);
  set_owner(theirs, account.st_uid, account.st_gid);
  const fs::path secret = m_env.dir() / "secret.txt";
  test::write_file(secret, "root's own\n");
  set_mode(secret, 0600);
  const fs::path dest = theirs / "out";
  const fs::path file = theirs / "skarvel.toml";
  const fs::path sticky = m_env.dir() / "sticky";
  fs::create_directories(sticky);
  set_mode(sticky, 01777);
  const fs::path open = m_env.dir() / "open";
  fs::create_directories(open);
  set_mode(open, 0777);

  const std::string refused_file = fmt::format(
      "error: could not read config: skarvel.toml is owned by uid {} — only a file that you or "
      "root own is read; copy it into a file of your own\n",
      account.st_uid);
  const std::string refused_folder =
      fmt::format("error: could not read config: {} is owned by uid {} — a configuration file is "
                  "only read from a folder that you or root own; move skarvel.toml into one of "
                  "yours\n",
                  theirs.string(), account.st_uid);
  const std::string writable_file =
      "error: could not read config: skarvel.toml can be written by others — remove their write "
      "permission (chmod go-w skarvel.toml)\n";
  const std::string writable_folder = fmt::format(
      "error: could not read config: {} can be written by others — remove their write permission "
      "(chmod go-w {}), or move skarvel.toml into a folder of your own\n",
      open.string(), open.string());
  const struct {
    const char* label;
    fs::path folder;
    std::function<void(const fs::path&)> arrange; // given the file, written by root, 0644
    std::string err;                              // "" when the backup goes ahead
  } cases[] = {
      {"their file in their folder", theirs,
       [&](const fs::path& f) { set_owner(f, account.st_uid, account.st_gid); }, refused_file},
      {"root's file in their folder", theirs, [](const fs::path&) {}, refused_folder},
      {"root's file that their group can write", m_work,
       [&](const fs::path& f) {
         set_owner(f, 0, account.st_gid);
         set_mode(f, 0664);
       },
       writable_file},
      {"root's file in a folder anyone can write", open, [](const fs::path&) {}, writable_folder},
      {"root's file in a sticky folder", sticky, [](const fs::path&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path config = c.folder / "skarvel.toml";
    test::write_file(config, local_target("grab", secret, dest));
    set_owner(config, 0, 0);
    set_mode(config, 0644);
    c.arrange(config);
    const auto exit = skarvel({"run"}, c.folder);
    if (c.err.empty()) {
      EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
      EXPECT_EQ(test::entries_of(dest / "grab").size(), 3U); // the snapshot, "latest", the owner
      fs::remove_all(dest / "grab");
    } else {
      EXPECT_EQ(exit.code, 1) << exit.out;
      EXPECT_EQ(exit.err, c.err);
      EXPECT_EQ(test::entries_of(dest / "grab"), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(c.folder / "history.jsonl"));
    }
    fs::remove(config);
  }
  EXPECT_EQ(test::entries_of(theirs), std::vector<std::string>{"out"});
}

// An account's own file is its to use, also in a sticky folder others can write.
TEST_F(ConfigTrust, AnAccountReadsItsOwnFile) {
  const test::ThrowawayUser user;
  SKARVEL_REQUIRE_SERVICE(user.ok(), user.error());
  const struct stat account = stat_of(user.home());
  const fs::path sticky = m_env.dir() / "sticky";
  fs::create_directories(sticky);
  set_mode(sticky, 01777);
  set_mode(m_env.dir(), 0711);
  const fs::path dest = user.home() / "out";
  const fs::path config = sticky / "skarvel.toml";
  test::write_file(config, local_target("mine", user.home(), dest));
  for (const auto& path : {config, dest, dest / "mine"}) {
    set_owner(path, account.st_uid, account.st_gid);
  }
  set_mode(config, 0600);

  const auto exit = process::run(
      {.argv = {"runuser", "-u", user.name(), "--", "env", "-C", sticky.string(),
                "HOME=" + user.home().string(),
                "SKARVEL_CONFIG=", "XDG_CONFIG_HOME=", test::skarvel_binary(), "list"}});
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->code, 0) << exit->err;
  EXPECT_EQ(exit->err, "");
  EXPECT_EQ(exit->out, fmt::format("Snapshots for mine (local {}):\n  (none)\n\n0 snapshot(s)\n",
                                   (dest / "mine").string()));
}

// A link where the history goes, left by anyone: nothing is written or created through it.
TEST_F(ConfigTrust, HistoryIsNeverReachedThroughALink) {
  const fs::path src = m_env.dir() / "src";
  test::write_file(src / "a.txt", "alpha\n");
  m_env.write_config(local_target("box", src, m_env.dir() / "dest"));
  const fs::path history = m_env.history_file();
  const fs::path victim = m_env.dir() / "victim.txt";
  const fs::path absent = m_env.dir() / "absent.txt";
  const std::string link_refused =
      fmt::format("{}: a symbolic link, not followed", history.string());
  for (const fs::path& to : {victim, absent}) {
    SCOPED_TRACE(to.string());
    test::write_file(victim, "someone's file\n");
    fs::remove(history);
    fs::create_symlink(to, history);
    test::next_second();
    const auto run = m_env.skarvel({"run"});
    EXPECT_EQ(run.code, 0) << run.err;
    // Said once, in the form of a target's warning (after what rsync said of the first run).
    EXPECT_EQ(test::lines_of(run.err).back(),
              "  warning: could not write history: could not open " + link_refused)
        << run.err;
    const auto log = m_env.skarvel({"log"});
    EXPECT_EQ(log.code, 1);
    EXPECT_EQ(log.err, "error: could not read " + link_refused + "\n");
    EXPECT_EQ(test::read_file(victim), "someone's file\n");
    EXPECT_FALSE(fs::exists(absent));
    EXPECT_TRUE(fs::is_symlink(history));
  }
}

// A history file of another account at the history's name receives nothing.
TEST_F(ConfigTrust, AnotherAccountsHistoryIsNotWritten) {
  const fs::path src = m_env.dir() / "src";
  test::write_file(src / "a.txt", "alpha\n");
  m_env.write_config(local_target("box", src, m_env.dir() / "dest"));
  const fs::path history = m_env.history_file();
  test::write_file(history, "theirs\n");
  constexpr uid_t other = 54321;
  ASSERT_EQ(::chown(history.c_str(), other, other), 0);
  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(test::lines_of(run.err).back(),
            fmt::format("  warning: could not write history: could not open {}: owned by uid {}, "
                        "not by you",
                        history.string(), other))
      << run.err;
  EXPECT_EQ(test::read_file(history), "theirs\n");
}

} // namespace
} // namespace skarvel
