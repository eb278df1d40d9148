// Encrypted rclone targets and their check file end to end: the built binary with the real
// rclone against local paths and `rclone serve webdav`. A key that does not open the stored
// snapshots, and encryption switched on or off, must stop every command before it writes.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test::next_second;
using test::snapshot_of;

// Every path under `dir` with its size (folders -1): what a command that changed nothing
// leaves exactly as it was.
std::map<std::string, std::intmax_t> tree(const fs::path& dir) {
  std::map<std::string, std::intmax_t> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    entries[fs::relative(entry.path(), dir).string()] =
        entry.is_regular_file() ? static_cast<std::intmax_t>(entry.file_size()) : -1;
  }
  return entries;
}

// The regular files directly in `dir`.
Lines files_in(const fs::path& dir) {
  Lines files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path().filename().string());
    }
  }
  std::ranges::sort(files);
  return files;
}

std::string wrong_key(const std::string& name, const fs::path& dest) {
  return fmt::format("the encryption passphrase (or salt) of target '{}' does not open the "
                     "snapshots already stored at {} — nothing was changed",
                     name, dest.string());
}

class KeyCheck : public ::testing::Test {
protected:
  void SetUp() override {
    test::write_file(m_src / "a.txt", "alpha");
    fs::create_directories(m_dest);
  }

  Target target(const std::string& name, const std::string& key_var) const {
    Target t;
    t.name = name;
    t.backend = Backend::rclone;
    t.dest = m_dest.string();
    t.port = 0;
    t.sources = {m_src.string()};
    // So that `prune` reads the snapshots too.
    t.retention = Retention{.keep_last = 10};
    if (!key_var.empty()) {
      t.crypt_password = "env:" + key_var;
    }
    return t;
  }

  void save(const std::vector<Target>& targets) const {
    Config config;
    config.targets = targets;
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  test::Console skarvel(const std::vector<std::string>& args,
                        const test::EnvPairs& extra = {}) const {
    const auto exit = m_env.skarvel(args, extra);
    return {exit.code, test::lines_of(exit.out), test::lines_of(exit.err)};
  }

  // `run -t NAME`, which must make a snapshot: its name.
  std::string backed_up(const std::string& name, const test::EnvPairs& extra = {}) const {
    next_second();
    const auto exit = m_env.skarvel({"run", "-t", name}, extra);
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    const std::string snapshot = snapshot_of(exit.out);
    EXPECT_TRUE(snapshot::is_timestamp(snapshot)) << exit.out;
    return snapshot;
  }

  // Every command that reads or writes the target's snapshots fails it with `message`, and
  // nothing under the destination changes.
  void expect_refused(const std::string& name, const std::string& message,
                      const test::EnvPairs& extra = {}) const {
    const auto before = tree(m_dest);
    const fs::path to = m_env.dir() / "restored";
    const struct {
      std::vector<std::string> args;
      Lines err;
    } commands[] = {
        {{"run", "-t", name}, {"  " + message, "error: 1 target(s) failed"}},
        {{"prune", "-t", name}, {}},
        {{"list", "-t", name}, {"error: " + message}},
        {{"check", "-t", name}, {}},
        {{"restore", "-t", name, "--to", to.string()}, {"error: " + message}},
    };
    for (const auto& c : commands) {
      SCOPED_TRACE(c.args.front());
      const auto console = skarvel(c.args, extra);
      EXPECT_EQ(console.code, 1);
      if (!c.err.empty()) {
        EXPECT_EQ(console.err, c.err);
      } else {
        // Said once, in the command's own form for a failed target.
        EXPECT_TRUE(std::ranges::any_of(console.err, [&](const std::string& line) {
          return line.find(message) != std::string::npos;
        })) << fmt::format("{}", fmt::join(console.err, "\n"));
      }
      EXPECT_EQ(tree(m_dest), before);
    }
    EXPECT_FALSE(fs::exists(to) && !fs::is_empty(to));
  }

  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
  fs::path m_dest = m_env.dir() / "dest";
};

TEST_F(KeyCheck, WrongKeyChangesNothingAndTheRightOneGoesOn) {
  m_env.set("KEY", "first passphrase");
  save({target("vault", "KEY")});
  const std::string first = backed_up("vault");
  // The note in dest names no target in the clear; the encrypted folder holds the check file.
  const Lines top = files_in(m_dest);
  ASSERT_EQ(top.size(), 1U);
  EXPECT_TRUE(top.front().starts_with("skarvel-encrypted-")) << top.front();
  EXPECT_FALSE(fs::exists(m_dest / "vault"));

  expect_refused("vault", wrong_key("vault", m_dest), {{"KEY", "second passphrase"}});
  // A salt the snapshots were not written with does not open them either.
  Target salted = target("vault", "KEY");
  salted.crypt_salt = "literal:pepper";
  save({salted});
  expect_refused("vault", wrong_key("vault", m_dest));

  save({target("vault", "KEY")});
  const std::string second = backed_up("vault");
  const auto listed = skarvel({"list", "-t", "vault"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out,
            (Lines{fmt::format("Snapshots for vault (rclone {}/vault):", m_dest.string()),
                   "  " + second, "  " + first, "", "2 snapshot(s)"}));
}

TEST_F(KeyCheck, EncryptionSwitchedOnOrOff) {
  m_env.set("KEY", "a passphrase");
  save({target("plain", ""), target("sealed", "KEY")});
  backed_up("plain");
  backed_up("sealed");

  save({target("plain", "KEY"), target("sealed", "")});
  expect_refused("plain", fmt::format("target 'plain' has an encryption passphrase now, but the "
                                      "snapshots already stored at {} are not encrypted — "
                                      "nothing was changed",
                                      m_dest.string()));
  expect_refused("sealed", fmt::format("target 'sealed' has no encryption passphrase, but the "
                                       "snapshots already stored at {} are encrypted — nothing "
                                       "was changed",
                                       m_dest.string()));
}

// Targets that share one destination folder, each with a key of its own or none: none of them
// takes another's files for its own, and the check files are never snapshots.
TEST_F(KeyCheck, SharedDestinationOverWebDav) {
  const fs::path served = m_env.dir() / "dav";
  fs::create_directories(served / "backups");
  const test::WebDavServer server(served, m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "rclone serve webdav: " + server.log());
  for (const auto& [name, value] : server.remote_env()) {
    m_env.set(name, value);
  }
  m_env.set("KEY_A", "passphrase a");
  m_env.set("KEY_B", "passphrase b");
  std::vector<Target> targets{target("a", "KEY_A"), target("b", "KEY_B"), target("c", "")};
  for (Target& t : targets) {
    t.host = "dav";
    t.dest = "backups";
    t.retention = Retention{.keep_last = 1};
  }
  save(targets);
  for (int round = 0; round < 2; ++round) {
    next_second();
    const auto run = skarvel({"run"});
    ASSERT_EQ(run.code, 0) << fmt::format("{}", fmt::join(run.err, "\n"));
  }
  for (const char* name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    const auto listed = skarvel({"list", "-t", name});
    EXPECT_EQ(listed.code, 0) << fmt::format("{}", fmt::join(listed.err, "\n"));
    // Pruned down to one: the check file and the note were left alone and are not listed.
    ASSERT_EQ(listed.out.size(), 4U) << fmt::format("{}", fmt::join(listed.out, "\n"));
    EXPECT_TRUE(snapshot::is_timestamp(listed.out[1].substr(2))) << listed.out[1];
    EXPECT_EQ(listed.out.back(), "1 snapshot(s)");
  }
  EXPECT_EQ(files_in(served / "backups").size(), 2U);
  // b's key does not open a's snapshots, whatever else shares the folder.
  Target a_with_b = targets[0];
  a_with_b.crypt_password = "env:KEY_B";
  save({a_with_b});
  const auto listed = skarvel({"list", "-t", "a"});
  EXPECT_EQ(listed.err, Lines{"error: " + wrong_key("a", "dav:backups")});
}

TEST_F(KeyCheck, WrongKeyOverFtp) {
  const fs::path served = m_env.dir() / "ftp";
  fs::create_directories(served);
  const test::FtpServer server(served, "bob", "ftp pw", m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "pyftpdlib: " + server.log());
  m_env.set("KEY", "first passphrase");
  Target t = target("sealed", "KEY");
  t.backend = Backend::ftp;
  t.host = "127.0.0.1";
  t.port = static_cast<std::uint16_t>(server.port());
  t.user = "bob";
  t.password = "ftp pw";
  t.dest = "/backups/";
  save({t});
  backed_up("sealed");
  const std::string message =
      "the encryption passphrase (or salt) of target 'sealed' does not open the snapshots "
      "already stored at bob@127.0.0.1:/backups/ — nothing was changed";
  const auto before = tree(served);
  const auto run = skarvel({"run"}, {{"KEY", "second passphrase"}});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, (Lines{"  " + message, "error: 1 target(s) failed"}));
  EXPECT_EQ(skarvel({"list", "-t", "sealed"}, {{"KEY", "second passphrase"}}).err,
            Lines{"error: " + message});
  EXPECT_EQ(tree(served), before);
}

// A target encrypted before there were check files: the first run adds them once the key has
// opened the names of its snapshots, and from then on a wrong key is caught.
TEST_F(KeyCheck, TargetWithoutCheckFilesGetsThem) {
  m_env.set("KEY", "old passphrase");
  save({target("vault", "KEY")});
  const std::string first = backed_up("vault");
  // What an older version left: no note, no check file.
  fs::path encrypted_folder;
  for (const auto& entry : fs::directory_iterator(m_dest)) {
    if (entry.is_regular_file()) {
      fs::remove(entry.path());
    } else {
      encrypted_folder = entry.path();
    }
  }
  for (const auto& name : files_in(encrypted_folder)) {
    fs::remove(encrypted_folder / name);
  }
  ASSERT_EQ(files_in(m_dest), Lines{});

  const auto listed = skarvel({"list", "-t", "vault"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out.at(1), "  " + first);
  // Only a backup writes.
  EXPECT_EQ(files_in(m_dest), Lines{});
  const std::string second = backed_up("vault");
  EXPECT_EQ(files_in(m_dest).size(), 1U);
  // The check file, and the owner file that went with the others.
  EXPECT_EQ(files_in(encrypted_folder).size(), 2U);
  EXPECT_EQ(skarvel({"list", "-t", "vault"}).out.back(), "2 snapshot(s)");
  expect_refused("vault", wrong_key("vault", m_dest), {{"KEY", "new passphrase"}});
}

} // namespace
} // namespace skarvel
