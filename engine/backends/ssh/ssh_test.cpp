/*
 * Checks the ssh argument lists, the quoting of the rsync transport and the life of the askpass
 * helper, from the choice of its directory to its refusal. The argument tests compare whole lists,
 * so the order of options counts as much as their content. The askpass tests work on real files
 * under a temporary home and set the environment variables that decide the location. Where a store
 * is opened, a recording runner stands in for process execution, so those tests can see which
 * commands were started and with what environment.
 */
#include "engine/backends/ssh/ssh.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/store.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::ssh {
namespace {

using Args = std::vector<std::string>;

// The key starts with a tilde, so expected paths depend on HOME, which each fixture sets. The
// password, host key policy and connection sharing stay at their defaults, and tests change the
// copy they receive.
Target nas() {
  Target target;
  target.name = "nas";
  target.host = "192.168.1.50";
  target.user = "backup";
  target.port = 2222;
  target.key = "~/.ssh/id_ed25519";
  target.dest = "/srv/backups";
  return target;
}

class SshArgs : public ::testing::Test {
protected:
  test::ScopedEnv m_env;
  // A fixed HOME makes the expanded key path predictable on any machine.
  void SetUp() override { m_env.set("HOME", "/home/user"); }
};

TEST_F(SshArgs, OptionsWithoutPassword) {
  const Target target = nas();
  // This list is the common prefix: the probe and remote expectations below are copies of it with
  // their own endings.
  const Args options{"-p", "2222",
                     "-i", "/home/user/.ssh/id_ed25519",
                     "-o", "StrictHostKeyChecking=accept-new",
                     "-o", "ServerAliveInterval=15"};
  EXPECT_EQ(ssh_options(target), options);
  // No ConnectTimeout is expected here, because the target leaves connection sharing at its
  // default.
  EXPECT_EQ(transport(target), "ssh -p 2222 -i /home/user/.ssh/id_ed25519 -o "
                               "StrictHostKeyChecking=accept-new -o ServerAliveInterval=15");

  Args probe = options;
  probe.insert(probe.end(), {"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "backup@192.168.1.50",
                             "echo connection-ok"});
  EXPECT_EQ(probe_command_args(target, "echo connection-ok"), probe);

  // The long command gets neither BatchMode nor a timeout, and its quoted text stays a single
  // argument.
  Args remote = options;
  remote.insert(remote.end(), {"backup@192.168.1.50", "ls -1 '/srv'"});
  EXPECT_EQ(remote_command_args(target, "ls -1 '/srv'"), remote);
}

TEST_F(SshArgs, PasswordAddsAuthenticationAndDropsBatchMode) {
  Target target = nas();
  target.key.reset();
  target.strict_host_key = true;
  // The reference is never resolved here: any text that is not blank counts as a password, so the
  // variable it names need not exist.
  target.password = "env:NAS_PW";
  const Args options{"-p", "2222",
                     "-o", "StrictHostKeyChecking=yes",
                     "-o", "ServerAliveInterval=15",
                     "-o", "PasswordAuthentication=yes",
                     "-o", "KbdInteractiveAuthentication=yes"};
  EXPECT_EQ(ssh_options(target), options);
  Args probe = options;
  probe.insert(probe.end(), {"-o", "ConnectTimeout=8", "backup@192.168.1.50", "true"});
  EXPECT_EQ(probe_command_args(target, "true"), probe);
}

TEST_F(SshArgs, BlankPasswordCountsAsNone) {
  Target target = nas();
  target.password = "   ";
  EXPECT_FALSE(has_password(target));
  const Args probe = probe_command_args(target, "true");
  // The last six elements are two option pairs, the login and the command, so BatchMode is back as
  // if no password had been given.
  EXPECT_EQ(Args(probe.end() - 6, probe.end()),
            (Args{"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "backup@192.168.1.50", "true"}));
  // Port and key give two elements each and the two -o pairs give four, which makes 8; the
  // password options would raise it to 12.
  EXPECT_EQ(ssh_options(target).size(), 8U);
}

TEST_F(SshArgs, TransportKeepsAnOptionWithASpaceOneWord) {
  struct Case {
    std::string home;
    std::string transport;
  };
  // The first home holds a space and the second only a quote; either one alone must cause
  // wrapping, and the quote is doubled inside.
  const std::vector<Case> cases{
      {"/home/Ann Lee", "ssh -p 2222 -i '/home/Ann Lee/.ssh/id_ed25519' -o "
                        "StrictHostKeyChecking=accept-new -o ServerAliveInterval=15"},
      {"/home/o'neil", "ssh -p 2222 -i '/home/o''neil/.ssh/id_ed25519' -o "
                       "StrictHostKeyChecking=accept-new -o ServerAliveInterval=15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    m_env.set("HOME", c.home);
    EXPECT_EQ(transport(nas()), c.transport);
    // ssh itself gets the path unquoted.
    EXPECT_EQ(ssh_options(nas())[3], c.home + "/.ssh/id_ed25519");
  }
}

// Askpass files go under a private temporary home.
class Askpass : public ::testing::Test {
protected:
  test::TempDir m_dir;
  test::ScopedEnv m_env;
  Target m_target = nas();

  // With both XDG variables unset the helper belongs in .cache/skarvel under the temporary home,
  // and with DISPLAY unset the fallback value is used. Tests that need another base override these
  // settings.
  void SetUp() override {
    m_env.set("HOME", m_dir.path().string())
        .set("XDG_RUNTIME_DIR", std::nullopt)
        .set("XDG_CACHE_HOME", std::nullopt)
        .set("DISPLAY", std::nullopt);
    m_target.password = "s3cret pw";
  }
};

TEST_F(Askpass, DirectoryFollowsTheFirstUsableBase) {
  // An ordinary file serves as a runtime base that exists but cannot be used.
  test::write_file(m_dir / "not-a-dir", "");
  std::filesystem::create_directories(m_dir / "run");
  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    std::optional<std::string> cache;
    std::optional<std::string> home;
    std::optional<std::filesystem::path> expected;
  };
  const std::string base = m_dir.path().string();
  // The runtime base must be an existing directory, otherwise the next one is tried. The cache
  // base is not checked that way: base/cache is never created and a relative path is accepted, yet
  // both are used. An empty cache value falls through to HOME.
  const std::vector<Case> cases{
      {"runtime dir", base + "/run", base + "/cache", base, m_dir / "run" / "skarvel"},
      {"runtime not a dir", base + "/not-a-dir", base + "/cache", base,
       m_dir / "cache" / "skarvel"},
      {"runtime missing", base + "/absent", std::nullopt, base, m_dir / ".cache" / "skarvel"},
      {"cache used unchanged", std::nullopt, "rel/cache", base,
       std::filesystem::path("rel/cache/skarvel")},
      {"empty cache is unset", std::nullopt, "", base, m_dir / ".cache" / "skarvel"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", c.runtime).set("XDG_CACHE_HOME", c.cache).set("HOME", c.home);
    EXPECT_EQ(askpass_dir(), c.expected);
  }
}

TEST_F(Askpass, EnvironmentAndScriptForAPassword) {
  auto script = install_askpass();
  ASSERT_TRUE(script) << script.error().message();
  const std::filesystem::path expected = m_dir / ".cache" / "skarvel" / "askpass.sh";
  EXPECT_EQ(*script, expected);
  const Env env = askpass_env(*script, "s3cret pw");
  // The order of the pairs is part of the check, and the script run below takes its secret from
  // index 2.
  EXPECT_EQ(env, (Env{{"SSH_ASKPASS", expected.string()},
                      {"SSH_ASKPASS_REQUIRE", "force"},
                      {"SKARVEL_SSH_SECRET", "s3cret pw"},
                      {"DISPLAY", ":0"}}));
  EXPECT_EQ(test::read_file(expected), "#!/bin/sh\nprintf '%s\\n' \"$SKARVEL_SSH_SECRET\"\n");
  EXPECT_EQ(test::read_file(expected).size(), 46U);
  EXPECT_EQ(test::mode_of(expected), 0700U);
  EXPECT_EQ(test::mode_of(expected.parent_path()), 0700U);

  // The script prints what the child's environment holds, and nothing of its own.
  auto printed = process::run({.argv = {expected.string()}, .env = {env[2]}});
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->out, "s3cret pw\n");
}

TEST_F(Askpass, ScriptIsRewrittenOnEveryInstall) {
  ASSERT_TRUE(install_askpass());
  const std::filesystem::path script = m_dir / ".cache" / "skarvel" / "askpass.sh";
  // Both the content and the modes are spoiled, so the second install has to replace the text and
  // narrow the script and its directory back to 0700. The directory still belongs to this user, so
  // it is repaired and not refused.
  test::write_file(script, "#!/bin/sh\necho tampered\n");
  std::filesystem::permissions(script, std::filesystem::perms::all);
  std::filesystem::permissions(script.parent_path(), std::filesystem::perms::all);

  auto again = install_askpass();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(test::read_file(script), std::string(askpass_script));
  EXPECT_EQ(test::mode_of(script), 0700U);
  EXPECT_EQ(test::mode_of(script.parent_path()), 0700U);

  m_env.set("DISPLAY", ":7");
  // DISPLAY is the last pair, so back() picks it; the value set just above must replace the
  // fallback.
  EXPECT_EQ(askpass_env(*again, "pw").back(),
            (std::pair<std::string, std::string>{"DISPLAY", ":7"}));
}

// Opens the target's store on a runner that records every command and succeeds, and lists the
// destination once. The store installs the askpass helper at open when the target has a
// password.
struct Opened {
  // Holds the store or the error from opening it, with the commands started on the way in order.
  // After a failed open the list shows whether anything ran before the failure.
  Result<std::unique_ptr<store::Store>> store;
  std::vector<process::Command> started;
};

Opened open_and_list(const Target& target) {
  // The result needs a value before the open, so it begins as an error that the assignment below
  // replaces.
  Opened opened{Error("not opened"), {}};
  test::Recorder console;
  const process::Runner runner = [&](const process::Command& command) -> Result<process::Exit> {
    opened.started.push_back(command);
    // Enough for the rclone store to open and list: an obscured secret, an empty root.
    return test::exited(0, command.argv.at(1) == "obscure" ? "obscured\n" : "");
  };
  // The runner must be complete by now, since opening a store may already start commands, as the
  // rclone one does to obscure its secret.
  opened.store = store::open(target, runner, console);
  // Listing is tried only on an open store; a failed open is left for the caller to examine.
  if (opened.store) {
    EXPECT_TRUE((*opened.store)->list());
  }
  return opened;
}

TEST_F(Askpass, NoneWithoutPasswordOrForOtherBackends) {
  // As for a user with an rclone configuration of their own, so no quiet one is added.
  test::ScopedEnv rclone_config;
  rclone_config.set("RCLONE_CONFIG", "/dev/null");

  struct Case {
    const char* name;
    std::string password;
    Backend backend;
  };
  // The first two cases have the ssh backend without a usable password, the second made of blanks
  // and a tab that trimming removes. The other two have a password but a backend that does not log
  // in through ssh.
  const std::vector<Case> cases{
      {"no password", "", Backend::ssh},
      {"blank password", " \t ", Backend::ssh},
      {"rclone backend", "pw", Backend::rclone},
      {"ftp backend", "pw", Backend::ftp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_target.password = c.password;
    m_target.backend = c.backend;
    const Opened opened = open_and_list(m_target);
    ASSERT_TRUE(opened.store) << opened.store.error().message();
    // Without at least one recorded command the loop below would pass without checking anything.
    ASSERT_FALSE(opened.started.empty());
    for (const auto& command : opened.started) {
      SCOPED_TRACE(command.argv.at(1));
      for (const auto& [name, value] : command.env) {
        // The prefix test covers both SSH_ASKPASS and SSH_ASKPASS_REQUIRE.
        EXPECT_FALSE(name.starts_with("SSH_ASKPASS") || name == "SKARVEL_SSH_SECRET") << name;
      }
    }
  }
  // An installed helper would have created this directory under the temporary home, so its absence
  // after all the cases shows that none of them installed one.
  EXPECT_FALSE(std::filesystem::exists(m_dir / ".cache"));
}

TEST_F(Askpass, HelperThatCannotBeInstalledIsAnErrorAtOpen) {
  test::write_file(m_dir / "file", "");
  std::filesystem::create_directories(m_dir / "elsewhere");
  std::filesystem::create_directories(m_dir / "linked");
  // The link leads to a real directory of this same user, so only a check that does not follow
  // links can refuse it.
  std::filesystem::create_directory_symlink(m_dir / "elsewhere", m_dir / "linked" / "skarvel");
  const std::string base = m_dir.path().string();
  struct Case {
    const char* name;
    std::optional<std::string> cache;
    std::optional<std::string> home;
    std::string message;
  };
  // The two spellings tell the sources apart: "Not a directory" is the system's message from
  // creating the path below a file, while "not a directory" comes from the check on the link.
  const std::vector<Case> cases{
      {"nowhere to put it", std::nullopt, std::nullopt,
       "no directory for the askpass helper (XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME are "
       "unset)"},
      {"a file in the way", base + "/file", base,
       "could not prepare the askpass helper in " + base + "/file/skarvel: Not a directory"},
      // The script gets the password in its environment: a link to somewhere else is refused.
      {"a symbolic link in place of the directory", base + "/linked", base,
       "could not prepare the askpass helper in " + base + "/linked/skarvel: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    // XDG_RUNTIME_DIR stays unset from the fixture, so the cache base decides, then HOME.
    env.set("XDG_CACHE_HOME", c.cache).set("HOME", c.home);
    const Opened opened = open_and_list(m_target);
    ASSERT_FALSE(opened.store);
    EXPECT_EQ(opened.store.error().message(), c.message);
    // The open has to fail before the first command is started.
    EXPECT_TRUE(opened.started.empty());
  }
  // A script here would mean that the link had been followed.
  EXPECT_FALSE(std::filesystem::exists(m_dir / "elsewhere" / "askpass.sh"));
}

TEST_F(Askpass, DirectoryOfAnotherUserIsRefused) {
  // Changing the owner of a directory needs root, so other users skip this test.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can hand a directory to another user";
  }
  const std::filesystem::path dir = m_dir / ".cache" / "skarvel";
  std::filesystem::create_directories(dir);
  // Any owner other than 0 will do. Root could still write into the directory, so the refusal has
  // to come from the comparison of owners and not from a permission error.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const Opened opened = open_and_list(m_target);
  ASSERT_FALSE(opened.store);
  EXPECT_EQ(opened.store.error().message(), "could not prepare the askpass helper in " +
                                                dir.string() +
                                                ": the directory belongs to another user");
  EXPECT_FALSE(std::filesystem::exists(dir / "askpass.sh"));
}

TEST_F(Askpass, ProbeIsAPreparedSshChild) {
  // The pairs are written by hand, so no helper is installed: probe has to pass them on unchanged.
  const Env env{{"SSH_ASKPASS", "/run/skarvel/askpass.sh"}, {"SKARVEL_SSH_SECRET", "s3cret pw"}};
  const process::Command command = probe(m_target, "echo connection-ok", env);
  Args argv{"ssh"};
  // The expected arguments come from probe_command_args itself, so this checks only that "ssh" is
  // put in front; the tests above check the arguments.
  for (auto& arg : probe_command_args(m_target, "echo connection-ok")) {
    argv.push_back(arg);
  }
  EXPECT_EQ(command.argv, argv);
  EXPECT_EQ(command.env, env);
  EXPECT_EQ(command.in, process::In::null);
  EXPECT_EQ(command.out, process::Out::capture);
  EXPECT_EQ(command.err, process::Out::capture);
}

} // namespace
} // namespace skarvel::ssh
