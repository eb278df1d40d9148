// The day the laptop is gone: snapshots made by a configured run are read back on a "new
// machine" — a HOME of its own with no configuration and no keyring — with nothing but the
// ad-hoc options: an sshd on loopback with real ssh, rsync and sshfs; a tmpfs mounted as a local
// disk; and an encrypted target on `rclone serve webdav` through the crypt remote.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/backend_targets.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::Where;

using Kind = test::Destination;

// Plays two machines as two folders under one temporary directory: m_home holds the documents and
// the saved configuration, m_fresh is the new machine. Tests call configured_run() first, since
// the commands on the new machine have no snapshot to read before it.
class NewMachine : public testing::TestWithParam<Kind> {
protected:
  void SetUp() override {
    m_env.own_home(m_home.string());
    m_backend = std::make_unique<test::BackendTarget>(GetParam().where, m_dir.path(), m_env);
    SKARVEL_REQUIRE_SERVICE(m_backend->ok(), m_backend->error());
    m_target = m_backend->target();
    if (GetParam().where == Where::local) {
      m_drive = std::make_unique<test::Disk>(m_dir / "disk", "16m");
      SKARVEL_REQUIRE_SERVICE(m_drive->ok(), m_drive->error());
    }
    // The configuration names environment variables instead of the secrets themselves. The new
    // machine gets literal values in adhoc() and fresh_env(), and these must match what the
    // variables hold, or the snapshots will not open there.
    if (GetParam().encrypted) {
      m_target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
      m_target.crypt_salt = "env:SKARVEL_TEST_CRYPT_SALT";
    }
    m_target.sources = {(m_home / "Documents").string()};
    test::write_file(m_home / "Documents" / "report.txt", "the report\n");
    test::write_file(m_home / "Documents" / "sub" / "notes.md", "# notes\nline two\n");
    Config config;
    config.targets = {m_target};
    ASSERT_TRUE(config.save(m_config));
    // Only the working folder is made. The home of the new machine stays missing, so a test can
    // tell whether a command created something in it.
    fs::create_directories(m_fresh / "cwd");
  }

  // The old machine: a configured run.
  void configured_run() {
    const auto ran = test::run_skarvel(
        {{"-c", m_config.string(), "run"}, m_dir.path(), {{"HOME", m_home.string()}}, ""});
    // A fatal assertion here leaves only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  }

  // The ad-hoc options that describe the target, as the user writes them from their notes.
  std::vector<std::string> adhoc() const {
    const Target& t = m_target;
    // The ssh case dereferences the key, so its target must have one. The default case always
    // passes a salt and therefore fits only an encrypted target; a plain rclone case would need a
    // branch of its own.
    switch (GetParam().where) {
    case Where::ssh:
      return {"--host", t.host, "--port", std::to_string(t.port),
              "--user", t.user, "--key",  *t.key,
              "--dest", t.dest, "--name", t.name};
    case Where::local:
      return {"--backend", "local", "--dest", t.dest, "--name", t.name};
    default:
      return {"--backend", "rclone", "--host", t.host,         "--dest",
              t.dest,      "--name", t.name,   "--crypt-salt", "pepper"};
    }
  }

  // A machine with no configuration and no keyring: only the passphrase in the environment.
  test::EnvPairs fresh_env(const std::string& passphrase = "crypt passphrase") const {
    // Both home variables point into m_fresh, so the configuration in m_home is not found through
    // them, and the bus address names a socket that does not exist, which keeps the keyring of the
    // session out of reach.
    test::EnvPairs env = {{"HOME", (m_fresh / "home").string()},
                          {"XDG_CONFIG_HOME", (m_fresh / "home" / ".config").string()},
                          {"SKARVEL_CONFIG", ""},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    if (GetParam().encrypted) {
      env.emplace_back("SKARVEL_CRYPT_PASSWORD", passphrase);
    }
    return env;
  }

  // Appends the ad-hoc options after the command's own arguments, so {"list"} on the local disk
  // runs as "list --backend local --dest … --name …". It waits for the command to exit.
  process::Exit fresh(std::vector<std::string> args) const {
    const auto options = adhoc();
    args.insert(args.end(), options.begin(), options.end());
    return test::run_skarvel({args, m_fresh / "cwd", fresh_env(), ""});
  }

  // Order matters: the paths below are built from m_dir, and destruction runs in reverse, so the
  // backend and then the drive go before the directory that holds them.
  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
  fs::path m_fresh = m_dir / "new";
  fs::path m_config = m_dir / "skarvel.toml";
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
  std::unique_ptr<test::Disk> m_drive;
  std::unique_ptr<test::BackendTarget> m_backend;
  Target m_target;
};

TEST_P(NewMachine, ListLsRestoreAndMountWithOnlyTheAdHocOptions) {
  ASSERT_NO_FATAL_FAILURE(configured_run());
  ASSERT_FALSE(fs::exists(m_fresh / "home" / ".config"));

  const auto listed = fresh({"list"});
  ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
  const auto list_lines = lines_of(listed.out);
  ASSERT_EQ(list_lines.size(), 4U) << listed.out;
  EXPECT_TRUE(list_lines.front().starts_with(fmt::format("Snapshots for {} (", m_target.name)));
  // The second line carries the snapshot name after two leading characters. The name is used again
  // for -s and for the path inside the mounted view, so a wrong cut here fails there too.
  const std::string snap = list_lines[1].substr(2);
  EXPECT_EQ(list_lines.back(), "1 snapshot(s)");

  const auto ls = fresh({"ls", "-R"});
  ASSERT_EQ(ls.code, 0) << ls.out << ls.err;
  EXPECT_EQ(lines_of(ls.out),
            (std::vector<std::string>{"Documents/", "Documents/report.txt", "Documents/sub/",
                                      "Documents/sub/notes.md"}));

  const fs::path all = m_fresh / "all";
  const auto whole = fresh({"restore", "--to", all.string()});
  ASSERT_EQ(whole.code, 0) << whole.out << whole.err;
  // A source is stored under its last path component, so <home>/Documents comes back as
  // <to>/Documents.
  EXPECT_EQ(test::tree_of(all / "Documents"), test::tree_of(m_home / "Documents"));

  const fs::path one = m_fresh / "one";
  const auto single =
      fresh({"restore", "-s", snap, "--path", "Documents/sub/notes.md", "--to", one.string()});
  ASSERT_EQ(single.code, 0) << single.out << single.err;
  // The comparison covers the whole tree: report.txt must not come along, and the restored file
  // keeps its folders below the destination.
  EXPECT_EQ(test::tree_of(one), (std::map<std::string, std::string>{
                                    {"Documents/sub/notes.md", "# notes\nline two\n"}}));

  // Nothing of the configured machine was needed, and nothing was left on the new one.
  EXPECT_FALSE(fs::exists(m_fresh / "home" / ".config" / "skarvel"));
  EXPECT_TRUE(test::entries_of(m_fresh / "cwd").empty());

  const fs::path view_dir = m_fresh / "view";
  fs::create_directories(view_dir);
  // A local target has nothing to mount: the command succeeds at once and prints where the folders
  // are, so the test ends here.
  if (GetParam().where == Where::local) {
    const auto mounted = fresh({"mount", view_dir.string()});
    EXPECT_EQ(mounted.code, 0) << mounted.err;
    EXPECT_EQ(lines_of(mounted.out),
              std::vector<std::string>{fmt::format(
                  "the snapshots of usb are folders on this machine — no mount needed, open {}/usb",
                  m_target.dest)});
    return;
  }
  // The arguments are joined by hand because fresh() waits for an exit, while a mount keeps
  // running until it is interrupted.
  std::vector<std::string> args = {"mount", view_dir.string()};
  const auto options = adhoc();
  args.insert(args.end(), options.begin(), options.end());
  test::BackgroundSkarvel view(args, fresh_env(), m_fresh);
  ASSERT_TRUE(view.started());
  const fs::path file = view_dir / snap / "Documents" / "report.txt";
  // Not a fatal check, so the interrupt and the wait below still take the view down when the file
  // never shows up.
  EXPECT_TRUE(view.wait_until([&] { return test::read_file(file) == "the report\n"; },
                              std::chrono::seconds(60)))
      << view.out() << view.err();
  view.signal(SIGINT, /*whole_group=*/true);
  const auto exit = view.wait(std::chrono::seconds(30));
  EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
}

// The ad-hoc options follow the rules of `run`'s: they cannot be mixed with -t, a reading
// command without either still needs -t, and a wrong passphrase opens nothing.
TEST_P(NewMachine, AdHocRulesOfTheReadingCommands) {
  ASSERT_NO_FATAL_FAILURE(configured_run());
  // fresh() adds the ad-hoc options, which is what makes -t a conflict here.
  const auto mixed = fresh({"ls", "-t", m_target.name});
  EXPECT_EQ(mixed.code, 1);
  EXPECT_EQ(mixed.err, "error: --target names a target from the config; it can't be combined "
                       "with the ad-hoc --host/--dest flags\n");

  // Bypasses fresh() so that neither kind of target is given. This exits with 2, where the mix
  // above exits with 1.
  const auto neither =
      test::run_skarvel({{"restore", "--to", "x"}, m_fresh / "cwd", fresh_env(), ""});
  EXPECT_EQ(neither.code, 2);
  EXPECT_TRUE(neither.err.starts_with("--target is required\n")) << neither.err;

  if (GetParam().encrypted) {
    // Only the passphrase differs; adhoc() still passes the right salt. The command must fail
    // instead of showing an empty listing.
    const auto env = fresh_env("another passphrase");
    std::vector<std::string> args = {"ls"};
    const auto options = adhoc();
    args.insert(args.end(), options.begin(), options.end());
    const auto wrong = test::run_skarvel({args, m_fresh / "cwd", env, ""});
    EXPECT_EQ(wrong.code, 1) << wrong.out;
    EXPECT_NE(wrong.err.find("does not open"), std::string::npos) << wrong.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, NewMachine,
                         testing::Values(Kind{"ssh", Where::ssh}, Kind{"local", Where::local},
                                         Kind{"encrypted_webdav", Where::webdav, true}),
                         [](const testing::TestParamInfo<Kind>& param) {
                           // The name becomes the end of the test's name, as in "/ssh", so it must
                           // be unique and use only letters, digits and underscores.
                           return param.param.name;
                         });

} // namespace
} // namespace skarvel
