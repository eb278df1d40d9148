/*
 * Starts the built binary's `secrets check`, `set` and `migrate` as child processes in a temporary
 * directory and compares output, exit code, config file and keyring with exact expectations. A
 * test writes its config first, which also records the bytes that "nothing changed" is later
 * judged against. It then runs the binary with the session's environment, or through `env` with
 * the bus address removed, or on a pseudo-terminal when the secret has to be typed. Tests that
 * need stored entries sit on a fixture that first requires a Secret Service; the others expect the
 * command to finish or refuse without one.
 */
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

// The field goes in twice, as the secret that failed and as the key in the suggested `env:` line.
// The check test compares the whole output, so this text must match the binary's wording exactly.
std::string headless_message(const std::string& target, const std::string& field) {
  return fmt::format("target '{}': could not read {} from the keyring (no D-Bus session bus: "
                     "DBUS_SESSION_BUS_ADDRESS is not set). On a headless machine or from cron "
                     "there is usually no unlocked keyring — use {} = \"env:SOME_VAR\" for those "
                     "runs instead",
                     target, field, field);
}

// No `backend` key is written, and the refusal test relies on such a target being treated as ssh.
// The trailing blank line lets blocks be joined with `+`. Values go in unescaped, so a quote or
// backslash in them would change the TOML.
std::string ssh_target(const std::string& name, const std::string& password) {
  return fmt::format("[[target]]\n"
                     "name = \"{}\"\n"
                     "host = \"backup.example.net\"\n"
                     "dest = \"/srv/backup\"\n"
                     "sources = [\"/etc\"]\n"
                     "password = \"{}\"\n\n",
                     name, password);
}

// An empty argument still writes its key, as `crypt_salt = ""` for example, and the commands treat
// that as no secret configured.
std::string rclone_target(const std::string& name, const std::string& password,
                          const std::string& crypt_password, const std::string& crypt_salt) {
  return fmt::format("[[target]]\n"
                     "name = \"{}\"\n"
                     "backend = \"rclone\"\n"
                     "host = \"\"\n"
                     "dest = \"/srv/backup\"\n"
                     "sources = [\"/home\"]\n"
                     "password = \"{}\"\n"
                     "crypt_password = \"{}\"\n"
                     "crypt_salt = \"{}\"\n\n",
                     name, password, crypt_password, crypt_salt);
}

// Base for the tests that must pass on a machine without a keyring.
class SecretsCommand : public testing::Test {
protected:
  void write_config(const std::string& text) {
    test::write_file(m_dir / "skarvel.toml", text);
    // Read back from disk, so later comparisons are with the bytes the command really found.
    m_original = test::read_file(m_dir / "skarvel.toml");
  }
  std::string config_text() const { return test::read_file(m_dir / "skarvel.toml"); }

  process::Exit skarvel(std::vector<std::string> args, std::string input = {},
                        std::vector<std::pair<std::string, std::string>> env = {}) const {
    return test::run_skarvel({std::move(args), m_dir.path(), std::move(env), std::move(input)});
  }

  // The cron case: the same binary with no session bus announced at all.
  process::Exit
  skarvel_without_bus(std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env = {}) const {
    process::Command command;
    command.env = std::move(env);
    // `env` drops the variable, changes directory and then becomes the binary, with `args`
    // following as the binary's own arguments. The variable has to be absent, not just empty,
    // because the expected message says it is not set. Pairs in `command.env` such as USB_PW still
    // get through.
    command.argv = {"env",
                    "-u",
                    "DBUS_SESSION_BUS_ADDRESS",
                    "-C",
                    m_dir.path().string(),
                    test::skarvel_binary()};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    auto exit = process::run(command);
    // An ASSERT cannot be used in a function that returns a value. The failure is recorded here
    // and an empty Exit goes back, so the caller's own comparisons still run without dereferencing
    // an error.
    EXPECT_TRUE(exit) << exit.error().message();
    return exit ? *exit : process::Exit{};
  }

  // GoogleTest builds a new fixture for each test, so no config carries over from one test to the
  // next.
  test::TempDir m_dir;
  std::string m_original;
};

// These tests write to the real keyring of the session, so their stored entries carry names from
// `unique_name` to keep clear of other entries.
class SecretsWithKeyring : public SecretsCommand {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(test::keyring_available(), "Secret Service on the session bus");
  }
};

// Having no secrets counts as success: the closing line and exit code 0 are the same as when
// everything could be read.
TEST_F(SecretsCommand, CheckWithoutSecrets) {
  write_config(ssh_target("nas", "") + rclone_target("usb", "", "", ""));
  const auto exit = skarvel({"secrets", "check"});
  EXPECT_EQ(exit.out, "[nas]\n"
                      "  · no secrets configured\n"
                      "\n"
                      "[usb]\n"
                      "  · no secrets configured\n"
                      "\n"
                      "All secrets readable ✓\n");
  EXPECT_EQ(exit.err, "");
  EXPECT_EQ(exit.code, 0);
}

TEST_F(SecretsWithKeyring, CheckMixedSources) {
  const std::string kr = test::unique_name("kr");
  const std::string named = test::unique_name("named");
  ASSERT_TRUE(test::secret_tool_store(kr + "/password", "kr-pw"));
  // One target per kind of source. Plain text and `literal:s` both count as the config file;
  // `env:` reads a variable, set for FTP_PW and missing for NO_SUCH_PW. A bare `keyring:` resolves
  // to the entry `<target>/password`, stored just above, while `keyring:` plus a name points at
  // that very entry, which was never created.
  write_config(ssh_target("plain", "  pw ") +
               rclone_target("envt", "env:FTP_PW", "env:NO_SUCH_PW", "") +
               ssh_target(kr, "keyring:") + ssh_target("none", "") +
               rclone_target("gone", "", "keyring:" + named, "literal:s"));
  const auto exit = skarvel({"secrets", "check"}, {}, {{"FTP_PW", "ftp"}});
  EXPECT_EQ(exit.out,
            "[plain]\n"
            "  ✓ password readable from the config file\n"
            "\n"
            "[envt]\n"
            "  ✓ password readable from $FTP_PW\n"
            "  ✗ crypt_password: target 'envt': crypt_password reads $NO_SUCH_PW, which is not "
            "set\n"
            "\n"
            "[" +
                kr +
                "]\n"
                "  ✓ password readable from the keyring\n"
                "\n"
                "[none]\n"
                "  · no secrets configured\n"
                "\n"
                "[gone]\n"
                "  ✗ crypt_password: target 'gone': crypt_password points at the keyring entry '" +
                named +
                "', which does not exist. Create it in your keyring under the service 'skarvel', "
                "or use a bare `crypt_password = \"keyring:\"` and let `skarvel secrets set "
                "--target gone --field crypt_password` manage it\n"
                "  ✓ crypt_salt readable from the config file\n"
                "\n");
  // Two unreadable secrets don't stop the listing of the rest, but they replace the closing
  // success line with an error and exit code 1.
  EXPECT_EQ(exit.err, "error: some secrets could not be read\n");
  EXPECT_EQ(exit.code, 1);

  // With `--target` the broken secrets of the other targets no longer count, so the same config
  // now passes.
  const auto one = skarvel({"secrets", "check", "--target", kr});
  EXPECT_EQ(one.out,
            "[" + kr + "]\n  ✓ password readable from the keyring\n\nAll secrets readable ✓\n");
  EXPECT_EQ(one.code, 0);
}

TEST_F(SecretsCommand, CheckWithoutABusFailsPromptly) {
  write_config(ssh_target("nas", "keyring:") + rclone_target("usb", "env:USB_PW", "", ""));
  const auto start = std::chrono::steady_clock::now();
  const auto exit = skarvel_without_bus({"secrets", "check"}, {{"USB_PW", "x"}});
  // The missing bus has to be noticed at once, not after a timeout. The steady clock keeps a
  // change of system time out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(exit.out, "[nas]\n"
                      "  ✗ password: " +
                          headless_message("nas", "password") +
                          "\n"
                          "\n"
                          "[usb]\n"
                          "  ✓ password readable from $USB_PW\n"
                          "\n");
  EXPECT_EQ(exit.err, "error: some secrets could not be read\n");
  EXPECT_EQ(exit.code, 1);
}

TEST_F(SecretsWithKeyring, SetFromStdin) {
  struct Case {
    const char* name;
    std::string input;
    std::string stored;
  };
  // Exactly one line ending is removed, either "\n" or "\r\n", and nothing else is trimmed:
  // "a\n\n" is stored as "a\n", and the spaces around "two words" stay.
  const Case cases[] = {
      {"crlf", "word\r\n", "word"},
      {"spaces_kept", "  two words  ", "  two words  "},
      {"one_line_feed_only", "a\n\n", "a\n"},
      {"unicode", "pässwörd\n", "pässwörd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = test::unique_name("nas");
    // The comment and the old password are there to disappear in the rewrite; the second target
    // shows that a neighbour's `env:` reference survives it.
    write_config("# hand-written comment\n" + ssh_target(name, "old-plaintext") +
                 ssh_target("other", "env:OTHER"));
    const auto exit = skarvel({"secrets", "set", "--target", name, "--stdin"}, c.input);
    EXPECT_EQ(exit.out, "Stored " + name +
                            "/password in the keyring; password = \"keyring:\" in "
                            "skarvel.toml\n");
    EXPECT_EQ(exit.err, "");
    ASSERT_EQ(exit.code, 0);
    EXPECT_EQ(test::secret_tool_lookup(name + "/password"), c.stored);

    const std::string text = config_text();
    EXPECT_NE(text.find("password = \"keyring:\"\n"), std::string::npos) << text;
    // The rewrite drops comments. No value in this config contains '#', so a single one left over
    // means the old text is still there.
    EXPECT_EQ(text.find('#'), std::string::npos) << text;
    EXPECT_EQ(text.find("old-plaintext"), std::string::npos) << text;
    EXPECT_EQ(test::mode_of(m_dir / "skarvel.toml"), 0600U);
    // Loading through the engine's own parser proves that the rewritten file is still valid and
    // that the targets kept their order.
    const auto saved = Config::load(m_dir / "skarvel.toml");
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->targets[0].password, "keyring:");
    EXPECT_EQ(saved->targets[1].password, "env:OTHER");
  }
}

// Each refusal must come before the keyring is touched and must leave the config byte for byte as
// it was.
TEST_F(SecretsCommand, SetRefusals) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  const std::string nas = ssh_target("nas", "pw");
  const std::string usb = rclone_target("usb", "", "", "");
  // The first case has no config file, so getting the field error shows that `--field` is checked
  // before the file is read. "NAS" against "nas" shows that target names are case-sensitive. "\n"
  // and "\r\n" are empty once the line ending is removed, and so are refused just like no input at
  // all.
  const Case cases[] = {
      {"unknown_field_before_config",
       "",
       {"--target", "nas", "--field", "crypt_pw", "--stdin"},
       "x",
       "unknown --field 'crypt_pw' — use one of: password, crypt_password, crypt_salt"},
      {"no_such_target",
       nas,
       {"--target", "NAS", "--stdin"},
       "x",
       "no target named 'NAS' in skarvel.toml"},
      {"empty_input", nas, {"--target", "nas", "--stdin"}, "", "refusing to store an empty secret"},
      {"line_feed_only",
       nas,
       {"--target", "nas", "--stdin"},
       "\n",
       "refusing to store an empty secret"},
      {"crlf_only",
       nas,
       {"--target", "nas", "--stdin"},
       "\r\n",
       "refusing to store an empty secret"},
      {"not_text",
       nas,
       {"--target", "nas", "--stdin"},
       "\xff\xfe\n",
       "could not read the secret from stdin: the input is not valid UTF-8"},
      {"crypt_on_ssh",
       nas,
       {"--target", "nas", "--field", "crypt_password", "--stdin"},
       "x",
       "target 'nas' uses the ssh backend, which cannot use crypt_password: encryption at rest "
       "needs the rclone, ftp or s3 backend"},
      {"salt_without_crypt_password",
       usb,
       {"--target", "usb", "--field", "crypt_salt", "--stdin"},
       "x",
       "target 'usb': crypt_salt is only used together with crypt_password — set crypt_password "
       "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case, so a case with an empty config really runs without
    // one. Removing a file that does not exist is no error here.
    std::filesystem::remove(m_dir / "skarvel.toml");
    if (!c.config.empty()) {
      // A rewrite would lose this comment, so even one that kept all values would fail the
      // comparison with `m_original`.
      write_config("# comment\n" + c.config);
    }
    std::vector<std::string> args = {"secrets", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Without a bus a refusal that came too late would show up as a keyring error instead.
    const auto exit = skarvel(args, c.input, {{"DBUS_SESSION_BUS_ADDRESS", ""}});
    EXPECT_EQ(exit.err, "error: " + c.error + "\n");
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.code, 1);
    if (!c.config.empty()) {
      EXPECT_EQ(config_text(), m_original);
    }
  }
}

TEST_F(SecretsCommand, SetWithoutATerminal) {
  write_config(ssh_target("nas", "pw"));
  // setsid: a new session has no controlling terminal, even when the tests run in one.
  process::Command command;
  // `-w` makes setsid wait and pass on the exit code of the binary even when it has to fork.
  // Without `--stdin` the command wants a terminal, and opening /dev/tty in a session that has
  // none fails with ENXIO, the "No such device or address" expected below.
  command.argv = {"setsid",  "-w",  "env",      "-C", m_dir.path().string(), test::skarvel_binary(),
                  "secrets", "set", "--target", "nas"};
  const auto exit = process::run(command);
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->err, "error: could not read the secret: could not open the terminal /dev/tty: "
                       "No such device or address\n");
  EXPECT_EQ(exit->code, 1);
  EXPECT_EQ(config_text(), m_original);
}

// Drives `skarvel secrets set` on a pseudo-terminal, the way a person at a terminal would.
class PromptSession {
public:
  PromptSession(const std::filesystem::path& dir, const std::string& target) {
    // forkpty starts the child in a new session with the pseudo-terminal as its controlling
    // terminal and as stdin, stdout and stderr, so /dev/tty opens there too. The parent holds the
    // master side, where it reads what the child prints and writes what is "typed".
    m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
    if (m_pid == 0) {
      const std::string binary = test::skarvel_binary();
      if (::chdir(dir.c_str()) != 0) {
        // The child is a copy of the test process and must not return into the test. `_Exit`
        // leaves without running exit handlers or flushing the copied stdio buffers, which could
        // print test output twice.
        std::_Exit(127);
      }
      ::execl(binary.c_str(), binary.c_str(), "secrets", "set", "--target", target.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  ~PromptSession() {
    // Cleans up when a failed ASSERT leaves the test early. The check matters: `wait()` sets
    // `m_pid` to -1, and kill with -1 would signal every process the user may signal. Killing
    // comes first, since waiting for a child still at its prompt would block.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      wait();
    }
    if (m_master >= 0) {
      ::close(m_master);
    }
  }
  // A copy would kill the same child and close the same descriptor a second time.
  PromptSession(const PromptSession&) = delete;
  PromptSession& operator=(const PromptSession&) = delete;

  bool started() const { return m_pid > 0 && m_master >= 0; }

  // Reads until `text` was seen (true) or 20 s passed / the child closed the terminal.
  bool read_until(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Output can arrive in pieces that split `text`, so the search covers everything gathered so
    // far. Text that was already read returns true without another read.
    while (m_output.find(text) == std::string::npos) {
      if (!read_some(deadline)) {
        return false;
      }
    }
    return true;
  }

  // Everything the child writes until it closes the terminal.
  std::string read_all() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_some(deadline)) {
    }
    // Holds the output from the start of the session, including what `read_until` already took in,
    // and after a timeout whatever had arrived by then.
    return m_output;
  }

  void type(const std::string& keys) const {
    // The ASSERT leaves only this function; the test records the failure and goes on.
    ASSERT_EQ(::write(m_master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Both sides of a pseudo-terminal share one set of settings, so asking on the master shows what
  // the child has set.
  bool echo_on() const {
    termios settings{};
    ::tcgetattr(m_master, &settings);
    return (settings.c_lflag & ECHO) != 0;
  }

  // Blocks until the child ends and returns the raw status for the WIFEXITED family of macros.
  // Call it once at most: the pid is then reset, so that the destructor cannot signal a reaped
  // pid, and waiting on -1 would mean any child.
  int wait() {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return status;
  }

  const std::string& output() const { return m_output; }

private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    // Worked out anew for each read, so many small reads share one limit: 3 s into a 20 s
    // deadline, poll may wait about 17000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Must come before poll, which takes a negative timeout as "wait forever".
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{m_master, POLLIN, 0};
    // 0 means the time ran out, and a negative result is an error. A hang-up counts as an event,
    // so the read below still runs and reports the end.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char buffer[512];
    const ssize_t n = ::read(m_master, buffer, sizeof(buffer));
    if (n <= 0) {
      return false; // EIO: the child closed its side
    }
    m_output.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // Above zero only while there is a child that has not been waited for.
  pid_t m_pid = -1;
  int m_master = -1;
  std::string m_output;
};

TEST_F(SecretsWithKeyring, SetPromptsOnTheTerminalWithEchoOff) {
  const std::string name = test::unique_name("nas");
  write_config(ssh_target(name, "old"));
  PromptSession session(m_dir.path(), name);
  ASSERT_TRUE(session.started());
  const std::string prompt = "Secret for " + name + "/password: ";
  // Seeing the prompt is the signal that the child is ready. Echo must already be off by then, or
  // keys typed at once could show.
  ASSERT_TRUE(session.read_until(prompt)) << session.output();
  EXPECT_FALSE(session.echo_on());
  session.type("typed secret\n");
  // Drained before waiting, because a child blocked on a full terminal buffer would never exit.
  // The terminal turns each "\n" the child prints into "\r\n", hence the line endings expected
  // below.
  const std::string output = session.read_all();
  const int status = session.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // The prompt, the newline after the hidden input, then the result; the secret never shows.
  EXPECT_EQ(output, prompt + "\r\nStored " + name +
                        "/password in the keyring; password = \"keyring:\" in skarvel.toml\r\n");
  EXPECT_EQ(test::secret_tool_lookup(name + "/password"), "typed secret");
}

// Needs no keyring, as the command is interrupted before it has a secret to store.
TEST_F(SecretsCommand, CtrlCAtThePromptRestoresTheTerminal) {
  write_config(ssh_target("nas", "old"));
  PromptSession session(m_dir.path(), "nas");
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.read_until("Secret for nas/password: ")) << session.output();
  EXPECT_FALSE(session.echo_on());
  session.type("half");
  session.type("\x03"); // VINTR: the terminal sends SIGINT
  const int status = session.wait();
  // The process must end by SIGINT itself, not by a normal exit with some code, so that its parent
  // can tell it was interrupted.
  ASSERT_TRUE(WIFSIGNALED(status)) << session.output();
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  // The master stays open until the session is destroyed, so the settings the dead child left
  // behind can still be read.
  EXPECT_TRUE(session.echo_on());
  EXPECT_EQ(config_text(), m_original);
}

TEST_F(SecretsCommand, MigrateDryRunChangesNothing) {
  // Two of the four values are plaintext: `nas-pw`, and `literal:keyring:`, which stands for the
  // text "keyring:" itself. The `env:` and bare `keyring:` values are references already and are
  // not listed. Running without a bus shows that a dry run does not need the keyring.
  write_config("# comment\n" + ssh_target("nas", "nas-pw") +
               rclone_target("usb", "env:USB", "keyring:", "literal:keyring:"));
  const auto exit = skarvel_without_bus({"secrets", "migrate", "--dry-run"});
  EXPECT_EQ(exit.out, "would move nas/password → the keyring\n"
                      "would move usb/crypt_salt → the keyring\n"
                      "\n"
                      "(dry-run: nothing was changed)\n");
  EXPECT_EQ(exit.err, "");
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(config_text(), m_original);
}

TEST_F(SecretsCommand, MigrateWithNothingToMove) {
  write_config("# comment\n" + ssh_target("nas", "env:NAS") + ssh_target("usb", "keyring:"));
  // Both passes share one config, which works because neither may change it. Even the real run
  // must succeed without a bus and keep the comment, so it does not rewrite the file when there is
  // nothing to move.
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    std::vector<std::string> args = {"secrets", "migrate"};
    if (dry_run) {
      args.emplace_back("--dry-run");
    }
    const auto exit = skarvel_without_bus(args);
    EXPECT_EQ(exit.out, "Nothing to migrate — no secrets are stored in skarvel.toml\n");
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(config_text(), m_original);
  }
  // An unknown target is an error, not one more case of "nothing to migrate".
  const auto unknown = skarvel_without_bus({"secrets", "migrate", "--target", "nope"});
  EXPECT_EQ(unknown.err, "error: no target named 'nope'\n");
  EXPECT_EQ(unknown.code, 1);
}

TEST_F(SecretsWithKeyring, MigrateMovesPlaintextIntoTheKeyring) {
  const std::string nas = test::unique_name("nas");
  const std::string usb = test::unique_name("usb");
  write_config("# comment\n" + ssh_target(nas, " nas pw ") +
               rclone_target(usb, "env:USB", "crypt-pw", "literal:keyring:"));
  const auto exit = skarvel({"secrets", "migrate"});
  // Three values move: the ssh password and both crypt fields. `env:USB` holds no secret and
  // stays.
  EXPECT_EQ(exit.out, "moved " + nas + "/password → the keyring\n" + "moved " + usb +
                          "/crypt_password → the keyring\n" + "moved " + usb +
                          "/crypt_salt → the keyring\n"
                          "\n"
                          "3 secret(s) moved; skarvel.toml rewritten.\n"
                          "\n"
                          "Note: the old plaintext may still exist —\n"
                          "  · in the free space of this disk until it is overwritten\n"
                          "  · in any snapshot that already backed up skarvel.toml\n"
                          "  Scheduled runs also need a reachable keyring: check with `skarvel "
                          "secrets check` from the same environment as cron.\n");
  EXPECT_EQ(exit.err, "");
  ASSERT_EQ(exit.code, 0);
  // The spaces around the password are part of it and survive the move.
  EXPECT_EQ(test::secret_tool_lookup(nas + "/password"), " nas pw ");
  EXPECT_EQ(test::secret_tool_lookup(usb + "/crypt_password"), "crypt-pw");
  // The `literal:` marker is dropped and only its value is stored. In the config the same text
  // "keyring:" is now a reference, no longer the salt.
  EXPECT_EQ(test::secret_tool_lookup(usb + "/crypt_salt"), "keyring:");
  EXPECT_EQ(test::mode_of(m_dir / "skarvel.toml"), 0600U);
  const auto saved = Config::load(m_dir / "skarvel.toml");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->targets[0].password, "keyring:");
  EXPECT_EQ(saved->targets[1].password, "env:USB");
  EXPECT_EQ(saved->targets[1].crypt_password, "keyring:");
  EXPECT_EQ(saved->targets[1].crypt_salt, "keyring:");

  // Reads the moved secrets back through the binary. USB has to be supplied, because that password
  // still comes from the environment and would otherwise fail the check.
  const auto check = skarvel({"secrets", "check"}, {}, {{"USB", "usb"}});
  EXPECT_EQ(check.code, 0) << check.out;
}

} // namespace
} // namespace skarvel
