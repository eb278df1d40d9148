/*
 * Checks the rclone backend at two levels. The functions that build argument lists or read
 * rclone's output are called directly and compared with tables of expected values, some of them
 * from captured output. The store is opened on a scripted runner that records each command, so a
 * test can compare the exact calls, their environment and what reached the console. One test lets
 * the real tool obscure a password and reads it back. HOME, RCLONE_CONFIG and the stop request
 * belong to the whole process, so tests that change them use scoped objects or clear them before
 * going on.
 */
#include "engine/backends/rclone/rclone.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/backends/rclone/key_check.hpp"
#include "engine/snapshot.hpp"
#include "engine/store.hpp"
#include "src/printers/text.hpp"
#include "tests/support/console.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::rclone {
namespace {

using process::Command;
using process::Exit;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/fixtures/rclone" / name);
}

// Builds the smallest target of the rclone backend; what a case needs beyond name, host and
// destination it sets on the result. An empty host makes the destination a local path, any other
// host names a configured remote.
Target rclone_target(std::string name, std::string host, std::string dest) {
  Target target;
  target.name = std::move(name);
  target.backend = Backend::rclone;
  target.host = std::move(host);
  target.dest = std::move(dest);
  // Port 0 stands for the protocol's default: the environment test expects RCLONE_FTP_PORT to be
  // 21 for it, and 2121 where that port is set.
  target.port = 0;
  return target;
}

// Starts from the rclone target and switches the backend. The host does not show up in the
// expected paths, which begin with ":ftp:"; it travels in RCLONE_FTP_HOST instead. The password is
// left unset, which still costs one obscure call when a store opens, since rclone gets the
// obscured empty text.
Target ftp_target(std::string name, std::string dest) {
  Target target = rclone_target(std::move(name), "ftp.example.org", std::move(dest));
  target.backend = Backend::ftp;
  target.user = "bob";
  return target;
}

using test::complained;
using test::exited;
using test::signalled;

// A scripted rclone: "obscure" answers "obs(<secret>)", "lsf" and "backend features" answer
// what the test set, everything else succeeds unless `hook` says otherwise. Every call is
// recorded.
class FakeRclone {
public:
  // The same text answers every lsf, whichever folder is asked for. A test that needs the root and
  // the destination folder to differ has to answer through `hook`.
  std::string lsf_out;
  int lsf_code = 0;
  // This default describes a remote that copies on the server and keeps modification times, so a
  // backup with an earlier complete snapshot gets --copy-dest unless a test sets other features.
  std::string features_out = fixture("features_webdav_owncloud.json");
  int features_code = 0;
  bool obscure_fails = false;
  // Sees each command before the scripted answers do. Returning nothing lets the default answer
  // stand, returning a result replaces it, and a result may itself be an error, which is how a
  // tool that could not start is played.
  std::function<std::optional<Result<Exit>>(const Command&)> hook;
  // Holds the calls in the order they were made, the obscure ones included. Tests that index into
  // it with fixed positions use targets without secrets, where the first entry is already the
  // first real tool call.
  std::vector<Command> calls;

  // The lambda keeps a pointer to this object rather than a copy, so changes to `lsf_out` or
  // `hook` take effect on a store that is already open. For the same reason the object must stay
  // in place as long as a store may still call the runner.
  process::Runner runner() {
    return [this](const Command& command) { return answer(command); };
  }

  // The argv of every call but the obscure ones, rendered.
  std::vector<std::string> tool_lines() const {
    std::vector<std::string> lines;
    for (const auto& call : calls) {
      if (call.argv.size() > 1 && call.argv[1] == "obscure") {
        continue;
      }
      lines.push_back(printers::command_line(call.argv));
    }
    return lines;
  }

  // Compares the whole subcommand, so "copy" does not count "copyto" and "delete" does not count
  // "deletefile". Unlike `tool_lines` it can count the obscure calls too.
  std::size_t count(const std::string& subcommand) const {
    std::size_t n = 0;
    for (const auto& call : calls) {
      n += call.argv.size() > 1 && call.argv[1] == subcommand ? 1 : 0;
    }
    return n;
  }

private:
  Result<Exit> answer(const Command& command) {
    // Recording comes before the hook, so a call that is made to fail is still listed, and a hook
    // that asks `count` finds its own call already included.
    calls.push_back(command);
    if (hook) {
      if (auto scripted = hook(command)) {
        return std::move(*scripted);
      }
    }
    // A command without a subcommand makes at() throw, which fails the test instead of reading
    // past the end of the arguments.
    const std::string& sub = command.argv.at(1);
    if (sub == "obscure") {
      // The answer is built from the command's stdin, so a secret passed in any other way would
      // come back as "obs()". The newline imitates the tool's output and has to be trimmed before
      // the value goes into the environment.
      return obscure_fails ? exited(1) : exited(0, "obs(" + command.input + ")\n");
    }
    if (sub == "lsf") {
      return exited(lsf_code, lsf_out);
    }
    if (sub == "backend") {
      return exited(features_code, features_out);
    }
    return exited(0);
  }
};

// The failure of a program that did not start at all: an error instead of an exit status. Its
// message reads "could not start rclone: No such file or directory". Some cases pass the bare
// errno error instead, to check that the store then words it the same way.
Result<Exit> start_failure() { return Error::from_errno(ENOENT).context("could not start rclone"); }

using Event = test::Recorder::Event;

// The store of `target` opened on `fake`, saying what it says to `console`; null (and the test
// failed) when it did not open.
std::unique_ptr<store::Store> open_store(const Target& target, FakeRclone& fake,
                                         test::Recorder& console) {
  auto opened = store::open(target, fake.runner(), console);
  // An EXPECT is needed here because a fatal gtest assertion returns without a value, which this
  // function's return type does not allow. Callers therefore check the pointer with ASSERT_TRUE
  // before they use it.
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? std::move(*opened) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Roots and folder names

TEST(RcloneRoot, PathsOfEveryBackend) {
  struct Case {
    const char* label;
    Target target;
    std::string base;
    std::string root;
    std::string features_remote;
  };
  // Whether a target counts as encrypted depends on the trimmed text of the reference alone, so
  // "keyring:" is enough here and nothing has to be looked up. The blank passphrase below is
  // trimmed to nothing and leaves that target unencrypted.
  Target encrypted_ftp = ftp_target("offsite", "/backups/");
  encrypted_ftp.crypt_password = "keyring:";
  Target blank_crypt = rclone_target("cloud", "", "/mnt/usb/");
  blank_crypt.crypt_password = "   ";
  // Slashes are trimmed by kind of target. For ftp both ends go, so "//backups/" becomes
  // ":ftp:backups/offsite", and "/" shrinks to nothing and gives ":ftp:/offsite". A local path
  // keeps its leading slash, and "backups//" loses both trailing ones. Encryption changes the root
  // and the remote asked for features but leaves `base` as it was.
  const std::vector<Case> cases = {
      {"local path", rclone_target("cloud", "", "/mnt/usb/"), "/mnt/usb/cloud", "/mnt/usb/cloud",
       "/mnt/usb/cloud"},
      {"named remote, host trimmed", rclone_target("cloud", " myremote\t", "backups//"),
       "myremote:backups/cloud", "myremote:backups/cloud", "myremote:"},
      {"ftp root slash", ftp_target("offsite", "/"), ":ftp:/offsite", ":ftp:/offsite", ":ftp:"},
      {"ftp leading slashes", ftp_target("offsite", "//backups/"), ":ftp:backups/offsite",
       ":ftp:backups/offsite", ":ftp:"},
      {"encrypted ftp", encrypted_ftp, ":ftp:backups/offsite", "kcrypt:offsite", "kcrypt:"},
      {"blank passphrase is no encryption", blank_crypt, "/mnt/usb/cloud", "/mnt/usb/cloud",
       "/mnt/usb/cloud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(base(c.target), c.base);
    EXPECT_EQ(root(c.target), c.root);
    EXPECT_EQ(features_remote(c.target), c.features_remote);
    // All paths are derived from `root`, so an encrypted target's snapshots and markers both lie
    // under the crypt remote. The marker sits beside the snapshot folder and not inside it: a
    // purge of the folder leaves the marker standing until it is removed by a call of its own.
    EXPECT_EQ(snapshot_path(c.target, "2024-03-07T21-05-09"), c.root + "/2024-03-07T21-05-09");
    EXPECT_EQ(marker_create_args(c.target, "2024-03-07T21-05-09"),
              (std::vector<std::string>{"touch", c.root + "/2024-03-07T21-05-09.incomplete"}));
    EXPECT_EQ(marker_delete_args(c.target, "2024-03-07T21-05-09"),
              (std::vector<std::string>{"deletefile", c.root + "/2024-03-07T21-05-09.incomplete"}));
    EXPECT_EQ(prune_args(c.target, "2024-03-06T21-00-00"),
              (std::vector<std::string>{"purge", c.root + "/2024-03-06T21-00-00"}));
    EXPECT_EQ(list_args(c.target), (std::vector<std::string>{"lsf", c.root}));
  }
}

TEST(RcloneRawName, UndoesAndRedoesThePicturesOfControlCharacters) {
  struct Case {
    const char* name;
    std::string listed;
    std::string raw;
  };
  // The string with the NUL is built with an explicit length of 6, as a plain literal would end at
  // the NUL. It is also split after "\x1b", because the following "c" is a hex digit and would be
  // read as part of the escape.
  const Case cases[] = {
      {"plain", "report 'q1'.txt", "report 'q1'.txt"},
      {"newline and tab", "evil\u240A+ injected\u2409x", "evil\n+ injected\tx"},
      {"nul, escape and del", "a\u2400b\u241Bc\u2421",
       std::string("a\0b\x1b"
                   "c\x7f",
                   6)},
      {"a picture that is part of the name", "a\u201B\u240Ab", "a\u240Ab"},
      {"a quote before anything else stays", "\u201Bx\u2422", "\u201Bx\u2422"},
      {"a cut picture stays", "a\xE2\x90", "a\xE2\x90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The quote is dropped only in front of a picture of a control character: quote plus U+240A
    // gives the bare picture, while the quote before "x" stays. U+2422 is not such a picture, and
    // an incomplete UTF-8 sequence at the end is passed through unchanged.
    EXPECT_EQ(raw_name(c.listed), c.raw);
    // A path given to rclone reaches the same file again.
    EXPECT_EQ(raw_name(spelled(c.raw)), c.raw);
  }
  // The slash stays as it is, so a whole path can be converted in one call. The next line shows
  // why the quote is needed: without it the picture in the name would be read back as a newline.
  EXPECT_EQ(spelled("h/evil\n+ x\x7f"), "h/evil\u240A+ x\u2421");
  EXPECT_EQ(spelled("a\u240Ab"), "a\u201B\u240Ab");
}

TEST(RcloneBasename, LastComponentOfTheExpandedSource) {
  // "~" is expanded from HOME, so the variable is pinned for this test; the bare "~" then yields
  // the last component of that home folder.
  const test::EnvVarOverride home("HOME", "/home/ulvek");
  // A trailing "." is skipped, so "/srv/photos/." gives "photos", but ".." names no folder of its
  // own and falls back to "data", as "/" does. The invalid byte at the end of the last case
  // becomes U+FFFD, which is the three bytes EF BF BD in UTF-8.
  const struct {
    const char* source;
    const char* expected;
  } cases[] = {
      {"~/Documents", "Documents"},
      {"~/Documents/", "Documents"},
      {"/srv/Documents", "Documents"},
      {"/home/ulvek/notes.txt", "notes.txt"},
      {"~", "ulvek"},
      {"/", "data"},
      {"//", "data"},
      {"/srv/..", "data"},
      {"/srv/photos/.", "photos"},
      {"relative/dir", "dir"},
      {"/srv/caf\xff", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(basename(c.source), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Environment and obscuring, resolved once when the store opens

TEST(RcloneEnv, PairsInOrderForEachKindOfTarget) {
  // As for a user with an rclone configuration of their own, so no quiet one is added.
  test::ScopedEnv rclone_config;
  rclone_config.set("RCLONE_CONFIG", "/dev/null");

  // The expected pairs are compared as a vector, so their order counts as well as their content:
  // connection first, then the crypt remote.
  struct Case {
    const char* label;
    Target target;
    Env expected;
    std::size_t obscured; // `rclone obscure` calls at open, one per secret
  };
  // The blanks around host and user are trimmed before they reach the environment. A password
  // without a prefix is taken as the secret itself, so this one is obscured as "pw".
  Target ftp_default_port = ftp_target("offsite", "/backups/");
  ftp_default_port.host = " ftp.example.org ";
  ftp_default_port.user = " bob ";
  ftp_default_port.password = "pw";
  Target ftp_blank_password = ftp_target("offsite", "/backups/");
  ftp_blank_password.port = 2121;
  ftp_blank_password.password = "  \t";
  // This reference is set but resolves to nothing, while the blank one above is not a reference at
  // all. Both end the same way, with an obscure call on empty input and RCLONE_FTP_PASS holding
  // its result.
  Target ftp_empty_literal = ftp_target("offsite", "/backups/");
  ftp_empty_literal.password = "literal:";
  // The crypt remote wraps ":ftp:backups", the destination without the target's name. The name is
  // added on the other side, in the root "kcrypt:offsite". Two obscure calls are expected, one for
  // the missing FTP password and one for the passphrase.
  Target encrypted_ftp = ftp_target("offsite", "/backups/");
  encrypted_ftp.crypt_password = "cpw";
  Target salted_remote = rclone_target("cloud", " myremote ", "backups//");
  salted_remote.crypt_password = "cpw";
  salted_remote.crypt_salt = "salt";
  // An empty salt is left out altogether, unlike an empty FTP password, whose variable is still
  // set.
  Target blank_salt = salted_remote;
  blank_salt.crypt_salt = "literal:";
  // The blank behind the passphrase belongs to the secret and is kept, giving "obs(cpw )", whereas
  // blanks around host and user are dropped. Trimming it would derive another key from the same
  // configuration.
  Target encrypted_local = rclone_target("cloud", "", "/mnt/usb/");
  encrypted_local.crypt_password = "literal:cpw ";
  const Env ftp_connection = {{"RCLONE_FTP_HOST", "ftp.example.org"},
                              {"RCLONE_FTP_USER", "bob"},
                              {"RCLONE_FTP_PORT", "21"},
                              {"RCLONE_FTP_DISABLE_MLSD", "true"}};
  // Takes the first list by value, so each case extends its own copy and `ftp_connection` stays
  // the same for the next one.
  const auto with = [](Env env, const Env& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
  const std::vector<Case> cases = {
      {"local path", rclone_target("cloud", "", "/mnt/usb/"), {}, 0},
      {"ftp, port 0, password", ftp_default_port,
       with(ftp_connection, {{"RCLONE_FTP_PASS", "obs(pw)"}}), 1},
      // Without a password rclone still needs the variable: the obscured empty text.
      {"ftp, blank password",
       ftp_blank_password,
       {{"RCLONE_FTP_HOST", "ftp.example.org"},
        {"RCLONE_FTP_USER", "bob"},
        {"RCLONE_FTP_PORT", "2121"},
        {"RCLONE_FTP_DISABLE_MLSD", "true"},
        {"RCLONE_FTP_PASS", "obs()"}},
       1},
      // A set reference that resolves to the empty password logs in without one, too.
      {"ftp, password resolving to empty", ftp_empty_literal,
       with(ftp_connection, {{"RCLONE_FTP_PASS", "obs()"}}), 1},
      {"encrypted ftp", encrypted_ftp,
       with(ftp_connection, {{"RCLONE_FTP_PASS", "obs()"},
                             {"RCLONE_CONFIG_KCRYPT_TYPE", "crypt"},
                             {"RCLONE_CONFIG_KCRYPT_REMOTE", ":ftp:backups"},
                             {"RCLONE_CONFIG_KCRYPT_PASSWORD", "obs(cpw)"}}),
       2},
      {"encrypted remote with salt",
       salted_remote,
       {{"RCLONE_CONFIG_KCRYPT_TYPE", "crypt"},
        {"RCLONE_CONFIG_KCRYPT_REMOTE", "myremote:backups"},
        {"RCLONE_CONFIG_KCRYPT_PASSWORD", "obs(cpw)"},
        {"RCLONE_CONFIG_KCRYPT_PASSWORD2", "obs(salt)"}},
       2},
      // An empty salt is rclone's default: no variable, nothing obscured.
      {"salt resolving to empty",
       blank_salt,
       {{"RCLONE_CONFIG_KCRYPT_TYPE", "crypt"},
        {"RCLONE_CONFIG_KCRYPT_REMOTE", "myremote:backups"},
        {"RCLONE_CONFIG_KCRYPT_PASSWORD", "obs(cpw)"}},
       1},
      {"encrypted local path",
       encrypted_local,
       {{"RCLONE_CONFIG_KCRYPT_TYPE", "crypt"},
        {"RCLONE_CONFIG_KCRYPT_REMOTE", "/mnt/usb"},
        {"RCLONE_CONFIG_KCRYPT_PASSWORD", "obs(cpw )"}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    // A target backed up before, so the listing is the only call after the obscure ones.
    fake.lsf_out = "2026-01-01T00-00-00/\nskarvel-key-check\n";
    test::Recorder console;
    const auto store = open_store(c.target, fake, console);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->list());
    // The listing is the last call, so its environment is the complete one the store built on
    // opening. A local target without encryption gets no pairs at all.
    EXPECT_EQ(fake.calls.back().env, c.expected);
    EXPECT_EQ(fake.count("obscure"), c.obscured);
    // Every secret went through stdin of "rclone obscure -", never an argument.
    for (std::size_t i = 0; i + 1 < fake.calls.size(); ++i) {
      const Command& call = fake.calls[i];
      EXPECT_EQ(call.argv, (std::vector<std::string>{"rclone", "obscure", "-"}));
      // The secret is fed as data on stdin. The tool's stderr is discarded, which is why the
      // messages for a failed obscure give no reason of rclone's own.
      EXPECT_EQ(call.in, process::In::data);
      EXPECT_EQ(call.err, process::Out::discard);
      // The obscure calls run before the pairs exist, since those are made from their output, so
      // they carry no environment of the target.
      EXPECT_TRUE(call.env.empty());
    }
  }
}

TEST(RcloneOpen, UnresolvableSecretIsTheError) {
  ::unsetenv("SKARVEL_TEST_UNSET_SECRET");
  // Each case has one reference that cannot be resolved; the message must name the target, the
  // field and the variable so that a user can find the entry to change.
  struct Case {
    const char* label;
    Target target;
    std::string message;
  };
  Target crypt = rclone_target("cloud", "", "/mnt/usb");
  crypt.crypt_password = "env:SKARVEL_TEST_UNSET_SECRET";
  // Both secrets of this target are faulty, and the error is about the password: the FTP password
  // is resolved first, then the passphrase, then the salt. The blanks around the reference do not
  // hide its "env:" prefix.
  Target ftp = ftp_target("offsite", "/");
  ftp.password = " env:SKARVEL_TEST_UNSET_SECRET ";
  ftp.crypt_password = "env:";
  Target salt = rclone_target("cloud", "", "/mnt/usb");
  salt.crypt_password = "cpw";
  salt.crypt_salt = "env:SKARVEL_TEST_UNSET_SECRET";
  const std::vector<Case> cases = {
      {"passphrase", crypt,
       "target 'cloud': crypt_password reads $SKARVEL_TEST_UNSET_SECRET, which is not set"},
      {"ftp password before passphrase", ftp,
       "target 'offsite': password reads $SKARVEL_TEST_UNSET_SECRET, which is not set"},
      {"salt", salt,
       "target 'cloud': crypt_salt reads $SKARVEL_TEST_UNSET_SECRET, which is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    test::Recorder console;
    const auto opened = store::open(c.target, fake.runner(), console);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.message);
    EXPECT_TRUE(console.events().empty());
    // Obscure calls are not part of `tool_lines`, so this allows a secret that did resolve to have
    // been obscured already, as the passphrase of the salt case may be, but no other tool may have
    // run.
    EXPECT_TRUE(fake.tool_lines().empty());
  }
}

TEST(RcloneOpen, MessagesWhenObscuringFails) {
  Target ftp = ftp_target("offsite", "/");
  ftp.password = "pw";
  // A blank password still has to pass through the tool as empty text, so a broken rclone stops
  // this target from opening just like one with a password.
  Target blank_ftp = ftp_target("offsite", "/");
  blank_ftp.password = "   ";
  Target crypt = rclone_target("cloud", "", "/mnt/usb");
  crypt.crypt_password = "cpw";
  Target salted = crypt;
  salted.crypt_salt = "salt";
  // With both secrets set, the message tells which call failed. When all calls fail it names the
  // FTP password, as that one is obscured first; when only the input "cpw" fails it names the
  // passphrase.
  Target both = ftp;
  both.crypt_password = "cpw";
  const std::string ftp_message =
      "could not obscure the FTP password — is rclone installed and working?";
  const std::string crypt_message =
      "could not obscure the encryption passphrase — is rclone installed and working?";
  const struct {
    const char* label;
    const Target& target;
    std::string failing; // the secret whose obscuring fails; every one when empty
    std::string message;
  } cases[] = {
      {"ftp password", ftp, "", ftp_message},
      {"empty ftp password", blank_ftp, "", ftp_message},
      {"passphrase", crypt, "", crypt_message},
      {"ftp first", both, "", ftp_message},
      {"passphrase after the ftp password", both, "cpw", crypt_message},
      {"salt", salted, "salt",
       "could not obscure the encryption salt — is rclone installed and working?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    fake.hook = [&](const Command& command) -> std::optional<Result<Exit>> {
      // The secret is recognized by the command's stdin, so a case can let the first obscure call
      // succeed and fail a later one.
      if (c.failing.empty() || command.input == c.failing) {
        return start_failure();
      }
      return std::nullopt;
    };
    test::Recorder console;
    const auto opened = store::open(c.target, fake.runner(), console);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.message);
    // A store that did not open says nothing and starts no tool but `rclone obscure`.
    EXPECT_TRUE(console.events().empty());
    EXPECT_TRUE(fake.tool_lines().empty());
  }
}

TEST(RcloneOpen, ObscureFailuresAndItsOutput) {
  // As for a user with an rclone configuration of their own, so no quiet one is added.
  test::ScopedEnv rclone_config;
  rclone_config.set("RCLONE_CONFIG", "/dev/null");

  Target target = rclone_target("cloud", "", "/mnt/usb");
  target.crypt_password = "secret";
  const std::string failed =
      "could not obscure the encryption passphrase — is rclone installed and working?";
  // Exit status 0 is not enough for success: output that is empty after trimming also fails the
  // open, as rclone would otherwise get an empty passphrase variable. In the last case the blanks
  // are trimmed and the invalid byte is replaced, so the variable holds valid UTF-8.
  const struct {
    const char* label;
    Result<Exit> exit;
    std::optional<std::string> obscured; // the value in the environment; nothing: open fails
  } cases[] = {
      {"cannot start", start_failure(), std::nullopt},
      {"non-zero exit", exited(2, "garbage\n"), std::nullopt},
      {"killed", signalled(), std::nullopt},
      {"prints nothing", exited(0, " \n"), std::nullopt},
      {"trimmed, invalid bytes replaced", exited(0, "  abc\xff\n"), "abc\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    fake.hook = [&](const Command& command) -> std::optional<Result<Exit>> {
      if (command.argv[1] == "obscure") {
        return c.exit;
      }
      return std::nullopt;
    };
    test::Recorder console;
    const auto opened = store::open(target, fake.runner(), console);
    if (!c.obscured) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), failed);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE((*opened)->list());
    // Without a salt the passphrase is the last pair of the environment, which is why back() finds
    // it.
    EXPECT_EQ(fake.calls.back().env.back(),
              (std::pair<std::string, std::string>{"RCLONE_CONFIG_KCRYPT_PASSWORD", *c.obscured}));
  }
  // A passphrase that resolves to nothing is never handed to the tool, and says so.
  target.crypt_password = "literal:";
  FakeRclone fake;
  test::Recorder console;
  const auto opened = store::open(target, fake.runner(), console);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "target 'cloud': the encryption passphrase is empty");
  // Even the obscure call is absent here: the empty passphrase is refused before any tool is
  // started. An empty salt or FTP password is accepted, since there the empty value has a meaning.
  EXPECT_TRUE(fake.calls.empty());
}

TEST(RcloneOpen, RealToolRoundTrip) {
  test::TempDir dir;
  // Keeps rclone from using the configuration of whoever runs the tests. The result is held in a
  // variable so that it lasts until the end of the test.
  const auto config = test::isolate_rclone_config(dir.path());
  Target target = rclone_target("cloud", "", (dir / "dest").string());
  target.crypt_password = "literal:s3cret pass";
  // The real tool obscures; the listing that shows the environment is scripted.
  std::vector<Command> calls;
  // Runs the real program for obscure alone. The listing gets an empty success, so the destination
  // folder does not need to exist and nothing is written.
  const process::Runner runner = [&](const Command& command) -> Result<Exit> {
    calls.push_back(command);
    return command.argv.at(1) == "obscure" ? process::run(command) : exited(0);
  };
  test::Recorder console;
  auto opened = store::open(target, runner, console);
  if (!opened) {
    // Show why the tool refused: the store hides obscure's stderr.
    process::Command probe{{"rclone", "obscure", "-"}, {}, process::In::data, "s3cret pass"};
    const auto exit = process::run(probe);
    FAIL() << opened.error().message() << ": "
           << (exit ? fmt::format("exit {}: {}", exit->code, exit->err) : exit.error().message());
  }
  ASSERT_TRUE((*opened)->list());
  // rclone obscures with a fresh random start value, so the text differs from run to run and
  // cannot be compared with a constant. The test checks that the plaintext does not appear in it
  // and then has the tool turn it back.
  const std::string obscured = calls.back().env.back().second;
  EXPECT_EQ(obscured.find("s3cret"), std::string::npos);
  // rclone itself must read the value back as the plaintext (the argument here is the
  // obscured form, which is what the environment carries anyway; it may start with "-").
  auto revealed = process::run({{"rclone", "reveal", "--", obscured}});
  ASSERT_TRUE(revealed);
  EXPECT_EQ(revealed->out, "s3cret pass\n") << revealed->err;
}

// ---------------------------------------------------------------------------------------------
// Remote features

TEST(RcloneFeatures, ReadsCapturedOutput) {
  // Members are read strictly by type: "Copy" given as text or as a number is false, and a
  // fractional "Precision" counts as no modification times, as a missing one does. The large
  // number in the boundary case is one below the value that means "not supported", so it still
  // keeps times.
  const struct {
    const char* label;
    std::string json;
    // Nothing and an all-false result are different answers. The object "{}" is a reply that
    // promises nothing, while "[]", plain text and empty output are no reply at all. For the
    // choice of --copy-dest both come to the same: it is left out.
    std::optional<Features> expected;
  } cases[] = {
      {"local", fixture("features_local.json"),
       Features{false,
                true,
                {"md5", "sha1", "whirlpool", "crc32", "sha256", "dropbox", "hidrive", "mailru",
                 "quickxor"},
                true}},
      {"plain webdav: copies, keeps no times, no hashes", fixture("features_webdav.json"),
       Features{true, false, {}, true}},
      {"webdav told it is owncloud", fixture("features_webdav_owncloud.json"),
       Features{true, true, {"md5", "sha1"}, true}},
      {"ftp", fixture("features_ftp.json"), Features{false, true, {}}},
      {"crypt over plain webdav", fixture("features_crypt_webdav.json"),
       Features{true, false, {}, true}},
      {"no members", "{}", Features{false, false, {}}},
      {"Copy not a boolean", R"({"Precision": 1, "Features": {"Copy": "true"}})",
       Features{false, true, {}}},
      {"Purge alone", R"({"Features": {"Purge": true, "Copy": 1}})",
       Features{false, false, {}, true}},
      {"Features not an object", R"({"Features": true, "Precision": 1.5})",
       Features{false, false, {}}},
      {"just below not supported",
       R"({"Features": {"Copy": true}, "Precision": 3153599999999999999})",
       Features{true, true, {}}},
      {"hash names that are not strings are left out", R"({"Hashes": ["md5", 3, null, "sha1"]})",
       Features{false, false, {"md5", "sha1"}}},
      {"Hashes not an array", R"({"Hashes": "md5"})", Features{false, false, {}}},
      {"array", "[]", std::nullopt},
      {"not json", "Error: unknown command", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_features(c.json), c.expected);
  }
}

TEST(RcloneFeatures, QueryFailuresCostOnlyTheServerSideCopy) {
  test::TempDir dir;
  const test::EnvVarOverride home("HOME", dir.path().string());
  std::filesystem::create_directories(dir / "Documents");
  // A named remote is needed here, because for a local path or FTP the store does not ask for
  // features in the first place.
  Target target = rclone_target("cloud", "dav", "backups");
  target.sources = {"~/Documents"};
  const std::string copy_dest = "--copy-dest";
  const struct {
    const char* label;
    std::optional<Result<Exit>> answer; // of `rclone backend features`; nothing: the fixture
    bool copy_dest;
  } cases[] = {
      {"remote copies and keeps times", std::nullopt, true},
      {"query fails", exited(1), false},
      {"query answers no JSON", exited(0, "not json"), false},
      {"rclone cannot start for it", start_failure(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    // One complete snapshot has to be listed before the backup. Without one there is nothing to
    // copy from and the features query would be skipped.
    fake.lsf_out = "2024-03-06T21-00-00/\n";
    fake.hook = [&](const Command& command) -> std::optional<Result<Exit>> {
      if (command.argv[1] == "backend") {
        // An empty answer falls through to the fake's default features, so the first case runs
        // with the fixture and the other three with their failure.
        return c.answer;
      }
      return std::nullopt;
    };
    test::Recorder console;
    const auto store = open_store(target, fake, console);
    ASSERT_TRUE(store);
    ASSERT_TRUE(test::backup(*store, "2024-03-07T21-05-09", DryRun::no, console));
    // A second backup through the same store does not ask again.
    fake.lsf_out = "2024-03-07T21-05-09/\n";
    ASSERT_TRUE(test::backup(*store, "2024-03-08T21-05-09", DryRun::no, console));
    // The answer is kept for the life of the store, and this also holds when the query failed: the
    // second backup goes without --copy-dest rather than asking again.
    EXPECT_EQ(fake.count("backend"), 1U);
    const auto query = std::ranges::find_if(
        fake.calls, [](const Command& call) { return call.argv[1] == "backend"; });
    ASSERT_NE(query, fake.calls.end());
    EXPECT_EQ(query->argv, (std::vector<std::string>{"rclone", "backend", "features", "dav:"}));
    EXPECT_EQ(query->in, process::In::null);
    EXPECT_EQ(query->out, process::Out::capture);
    std::size_t with_copy_dest = 0;
    for (const auto& call : fake.calls) {
      // Counts the option over all calls of both backups. There is one source, so two occurrences
      // mean that each backup used its own previous snapshot, and none means a full upload each
      // time.
      with_copy_dest += std::ranges::count(call.argv, copy_dest);
    }
    EXPECT_EQ(with_copy_dest, c.copy_dest ? 2U : 0U);
  }
}

// ---------------------------------------------------------------------------------------------
// Exclude patterns in rclone's filter syntax

TEST(RcloneExcludes, SelectWhatRsyncSelects) {
  using Filters = std::vector<std::string>;
  const struct {
    const char* label;
    // Character sets are rewritten so that they cannot match a slash. "[!a]x" becomes "[^a\x2f]x".
    // The range "[+-0]" runs from 2b to 30 and so covers the slash at 2f; it is split into
    // "\x2b-\x2e" and "0". "a[/]b" would be left with an empty set, and as it can match no name it
    // gives no filter at all.
    std::string pattern;
    std::string top; // the source folder's name in rsync's transfer
    Filters expected;
  } cases[] = {
      {"a name: files and folders at any depth",
       "node_modules",
       "Documents",
       {"--exclude=node_modules", "--exclude=node_modules/**"}},
      {"folders only", "cache/", "Documents", {"--exclude=cache/**"}},
      {"anchored above the folder matches nothing in it", "/top-only.txt", "Documents", {}},
      {"anchored at the folder whose contents are copied",
       "/top-only.txt",
       "",
       {"--exclude=/top-only.txt", "--exclude=/top-only.txt/**"}},
      {"anchored under the folder's name",
       "/Documents/top-only.txt",
       "Documents",
       {"--exclude=/top-only.txt", "--exclude=/top-only.txt/**"}},
      {"a slash inside, at any depth",
       "sub/deep.txt",
       "Documents",
       {"--exclude=sub/deep.txt", "--exclude=sub/deep.txt/**"}},
      {"a star may take the folder's name",
       "*/top-only.txt",
       "Documents",
       {"--exclude=*/top-only.txt", "--exclude=*/top-only.txt/**", "--exclude=/top-only.txt",
        "--exclude=/top-only.txt/**"}},
      {"** in front, at the top too",
       "**/build",
       "Documents",
       {"--exclude=**/build", "--exclude=**/build/**", "--exclude=/build", "--exclude=/build/**"}},
      {"** under the folder's name needs one folder more",
       "Documents/**/abc",
       "Documents",
       {"--exclude=Documents/**/abc", "--exclude=Documents/**/abc/**", "--exclude=**/abc",
        "--exclude=**/abc/**"}},
      {"** at the end keeps the folder",
       "x/**",
       "Documents",
       {"--exclude=x/**?", "--exclude=x/**/**"}},
      {"*** at the end takes the folder too",
       "x/***",
       "Documents",
       {"--exclude=x/**?", "--exclude=x/**/**", "--exclude=x/**"}},
      {"a trailing star behind ** takes a character or stands alone",
       "**/x*",
       "",
       {"--exclude=**/x*?", "--exclude=**/x", "--exclude=**/x*/**"}},
      {"one character", "a?c", "Documents", {"--exclude=a?c", "--exclude=a?c/**"}},
      {"a set", "[ab]x.log", "Documents", {"--exclude=[ab]x.log", "--exclude=[ab]x.log/**"}},
      {"a negated set never matches a slash",
       "[!a]x",
       "Documents",
       {"--exclude=[^a\\x2f]x", "--exclude=[^a\\x2f]x/**"}},
      {"a negated set with a caret",
       "[^a]x",
       "",
       {"--exclude=[^a\\x2f]x", "--exclude=[^a\\x2f]x/**"}},
      {"']' first and '-' last are members",
       "[]a-]x",
       "",
       {"--exclude=[\\x5da\\x2d]x", "--exclude=[\\x5da\\x2d]x/**"}},
      {"a range over '/' loses it",
       "[+-0]x",
       "",
       {"--exclude=[\\x2b-\\x2e0]x", "--exclude=[\\x2b-\\x2e0]x/**"}},
      {"classes",
       "[_[:alpha:]][![:punct:]]",
       "",
       {"--exclude=[\\x5f[:alpha:]][^[:punct:]\\x2f]",
        "--exclude=[\\x5f[:alpha:]][^[:punct:]\\x2f]/**"}},
      {"an escaped star is a character", "st\\*r", "", {"--exclude=st\\*r", "--exclude=st\\*r/**"}},
      {"without wildcards a backslash is a character",
       "a\\b",
       "",
       {"--exclude=a\\\\b", "--exclude=a\\\\b/**"}},
      {"braces are characters", "{x},y", "", {"--exclude=\\{x\\},y", "--exclude=\\{x\\},y/**"}},
      {"a star character before ** is no **",
       "\\***",
       "",
       {"--exclude=[\\x2a]**?", "--exclude=\\*", "--exclude=[\\x2a]**/**"}},
      {"the source folder itself", "Documents", "Documents", {"--exclude=**"}},
      {"a wildcard matching the source folder", "D*", "Documents", {"--exclude=**"}},
      {"an exclude rule prefix", "- *.o", "Documents", {"--exclude=*.o", "--exclude=*.o/**"}},
      {"an include rule", "+ keep.o", "Documents", {}},
      {"empty", "", "Documents", {}},
      {"the root alone", "/", "Documents", {}},
      {"a name ending in '/'", "a//", "Documents", {}},
      {"an open set", "[abc", "Documents", {}},
      {"an unknown class", "[[:nope:]]", "Documents", {}},
      {"a set of '/' only", "a[/]b", "Documents", {}},
      {"a trailing escape", "a*\\", "Documents", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(exclude_filters(c.pattern, c.top), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Backup commands

class RcloneBackup : public ::testing::Test {
protected:
  // The files have to exist, because the kind of each source is looked up on disk: the folder is
  // copied with "copy" and the regular file with "copyto". A source that is missing would be taken
  // for a folder.
  void SetUp() override {
    test::write_file(m_home / "Documents/report.odt", "r");
    test::write_file(m_home / "notes.txt", "n");
    m_target = rclone_target("cloud", "myremote", "backups");
    // The home shortcuts resolve inside the temporary folder, as `m_home_env` has already pointed
    // HOME there when this runs.
    m_target.sources = {"~/Documents", "~/notes.txt"};
    m_target.exclude = {"*.tmp"};
    m_target.bwlimit = "2M";
  }

  // Renders calls the way the console shows them, with the program put in front of the arguments
  // and the "$ " prompt added, so expected values read like the lines a user sees.
  std::vector<std::string> lines(const std::vector<Invocation>& calls) const {
    std::vector<std::string> out;
    for (const auto& call : calls) {
      out.push_back("$ " + printers::command_line(store::with_program(call.program, call.args)));
    }
    return out;
  }

  std::string home() const { return m_home.string(); }

  // Opens the target's store on `fake` and backs it up into `m_name`, on a cleared console.
  Result<void> backup(FakeRclone& fake, DryRun dry_run) {
    // Tests run several backups through the same recorder in a loop; clearing it makes each case
    // see the events of its own run.
    m_console.clear();
    // A store that cannot be opened ends the helper with its error, as a failed backup does, so
    // tests look at one result for both.
    SKARVEL_TRY_ASSIGN(const auto store, store::open(m_target, fake.runner(), m_console));
    SKARVEL_TRY(test::backup(*store, m_name, dry_run, m_console));
    return {};
  }

  const std::string m_name = "2024-03-07T21-05-09";
  test::Recorder m_console;
  // The order of these members matters. The folder is created first because the home path and the
  // HOME override are built from it, and destruction runs the other way round, so HOME is restored
  // before the folder goes.
  test::TempDir m_dir;
  std::filesystem::path m_home = m_dir.path() / "home";
  test::EnvVarOverride m_home_env{"HOME", (m_dir.path() / "home").string()};
  Target m_target;
};

TEST_F(RcloneBackup, CopyCommandsPerSource) {
  const std::string h = home();
  // Covers the less common inputs in one target: a pattern with a blank, an anchored pattern, a
  // blank bandwidth limit, which must add no --bwlimit, a source that does not exist, and a folder
  // named with a trailing slash. That slash stays in the local path but does not change the folder
  // name in the snapshot.
  Target spaced = m_target;
  spaced.exclude = {"My Stuff/**", "/missing/old", "*.tmp"};
  spaced.bwlimit = "  ";
  spaced.sources = {h + "/missing", h + "/Documents/"};
  Target empty = m_target;
  empty.sources.clear();
  const struct {
    const char* label;
    const Target& target;
    // The two kinds of call use this name differently. A folder copy points --copy-dest at the
    // folder of the same name inside the previous snapshot, whereas "copyto" for a file points at
    // the snapshot itself, as rclone looks for the file's name below the given folder.
    std::optional<std::string> previous;
    DryRun dry_run;
    std::vector<std::string> expected;
  } cases[] = {
      {"with a previous snapshot",
       m_target,
       "2024-03-06T21-00-00",
       DryRun::no,
       {"$ rclone copy -v --links --create-empty-src-dirs --exclude=*.tmp --exclude=*.tmp/** "
        "--bwlimit=2M --copy-dest myremote:backups/cloud/2024-03-06T21-00-00/Documents -- " +
            h + "/Documents myremote:backups/cloud/2024-03-07T21-05-09/Documents",
        "$ rclone copyto -v --links --bwlimit=2M --copy-dest "
        "myremote:backups/cloud/2024-03-06T21-00-00 -- " +
            h + "/notes.txt myremote:backups/cloud/2024-03-07T21-05-09/notes.txt"}},
      {"dry run, first snapshot",
       m_target,
       std::nullopt,
       DryRun::yes,
       {"$ rclone copy --dry-run -v --links --create-empty-src-dirs --exclude=*.tmp "
        "--exclude=*.tmp/** --bwlimit=2M -- " +
            h + "/Documents myremote:backups/cloud/2024-03-07T21-05-09/Documents",
        "$ rclone copyto --dry-run -v --links --bwlimit=2M -- " + h +
            "/notes.txt myremote:backups/cloud/2024-03-07T21-05-09/notes.txt"}},
      // rsync anchors "/missing/old" above the folder "missing", and at the folder whose
      // contents it copies ("Documents/").
      {"missing source is a folder; blank bwlimit; quoted pattern; anchored pattern",
       spaced,
       "2024-03-06T21-00-00",
       DryRun::no,
       {"$ rclone copy -v --links --create-empty-src-dirs '--exclude=My Stuff/**?' "
        "'--exclude=My Stuff/**/**' --exclude=/old --exclude=/old/** --exclude=*.tmp "
        "--exclude=*.tmp/** --copy-dest myremote:backups/cloud/2024-03-06T21-00-00/missing -- " +
            h + "/missing myremote:backups/cloud/2024-03-07T21-05-09/missing",
        "$ rclone copy -v --links --create-empty-src-dirs '--exclude=My Stuff/**?' "
        "'--exclude=My Stuff/**/**' --exclude=/missing/old --exclude=/missing/old/** "
        "--exclude=*.tmp --exclude=*.tmp/** --copy-dest "
        "myremote:backups/cloud/2024-03-06T21-00-00/Documents -- " +
            h + "/Documents/ myremote:backups/cloud/2024-03-07T21-05-09/Documents"}},
      {"no sources", empty, "2024-03-06T21-00-00", DryRun::no, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lines(backup_cmds(c.target, "2024-03-07T21-05-09", c.previous, c.dry_run)),
              c.expected);
  }
  // The pattern with a space stays one argument.
  const auto calls = backup_cmds(spaced, "2024-03-07T21-05-09", std::nullopt, DryRun::no);
  // Index 4 is the first exclude: "copy", "-v", "--links" and "--create-empty-src-dirs" come
  // before it. The quotes in the rendered lines above are added for display and are not part of
  // the argument.
  EXPECT_EQ(calls.at(0).args.at(4), "--exclude=My Stuff/**?");
}

// rclone reads "name:path" as a configured remote: a relative source named so is a folder here.
TEST_F(RcloneBackup, RelativeSourceWithAColonStaysLocal) {
  // Uses a target of its own with a blank host, so both ends of the copy are local and the colon
  // in the source is the one thing that could be mistaken for a remote.
  Target target;
  target.name = "cloud";
  target.backend = Backend::rclone;
  target.dest = "/srv/backups";
  target.sources = {"myremote:docs"};
  const auto calls = backup_cmds(target, "2024-03-07T21-05-09", std::nullopt, DryRun::no);
  ASSERT_EQ(calls.size(), 1U);
  // The local path is the last argument but one, in front of the destination. The "--" before it
  // ends the options but does not stop rclone from reading a remote name in a path; the leading
  // "./" does.
  EXPECT_EQ(calls[0].args.at(calls[0].args.size() - 2), "./myremote:docs");
  EXPECT_EQ(check_args(target, "myremote:docs", "kcrypt:cloud/x/docs", CheckMode::hash).at(1),
            "./myremote:docs");
}

TEST_F(RcloneBackup, BackupChoosesThePreviousSnapshot) {
  const std::string h = home();
  const std::string name = m_name;
  const std::string touch = "rclone touch myremote:backups/cloud/" + name + ".incomplete";
  const std::string deletefile = "rclone deletefile myremote:backups/cloud/" + name + ".incomplete";
  // Builds the expected call for the file. An empty `previous` means that no --copy-dest may
  // appear, which is the form of a full upload.
  const auto file_copy = [&](const std::string& previous) {
    std::string line = "rclone copyto -v --links --bwlimit=2M ";
    if (!previous.empty()) {
      line += "--copy-dest myremote:backups/cloud/" + previous + " ";
    }
    return line + "-- " + h + "/notes.txt myremote:backups/cloud/" + name + "/notes.txt";
  };
  // As above for the folder, with the difference that the previous snapshot's path goes on to the
  // folder inside it.
  const auto folder_copy = [&](const std::string& previous) {
    std::string line = "rclone copy -v --links --create-empty-src-dirs --exclude=*.tmp "
                       "--exclude=*.tmp/** --bwlimit=2M ";
    if (!previous.empty()) {
      line += "--copy-dest myremote:backups/cloud/" + previous + "/Documents ";
    }
    return line + "-- " + h + "/Documents myremote:backups/cloud/" + name + "/Documents";
  };
  // The right choice is the complete folder at 21-00-00. The one at 22-00-00 is newer, but its
  // marker makes it an interrupted snapshot, and "zzz" would sort last but is not named like a
  // snapshot. The plain file is no folder at all.
  const std::string listed = "2024-03-05T10-00-00/\n2024-03-06T21-00-00/\nold/\nzzz/\n"
                             "2024-03-06T22-00-00/\n2024-03-06T22-00-00.incomplete\nnotes.txt\n";
  const struct {
    const char* label;
    std::string lsf_out;
    // Status 3 is rclone's "directory not found", which a first backup meets because nothing has
    // created the root yet. It counts as an empty listing, so the run goes ahead.
    int lsf_code;
    std::string features;
    std::vector<std::string> expected;
    // The remote is asked about its features only when there is a previous snapshot to copy from.
    // The first run and the root with other folders only therefore expect no query, while the four
    // cases in between expect one each.
    std::size_t feature_queries;
  } cases[] = {
      {"first run: root missing",
       "",
       3,
       fixture("features_webdav_owncloud.json"),
       {touch, folder_copy(""), file_copy(""), deletefile},
       0},
      {"newest complete snapshot, remote keeps times",
       listed,
       0,
       fixture("features_webdav_owncloud.json"),
       {touch, folder_copy("2024-03-06T21-00-00"), file_copy("2024-03-06T21-00-00"), deletefile},
       1},
      {"remote copies but keeps no times: full upload",
       listed,
       0,
       fixture("features_webdav.json"),
       {touch, folder_copy(""), file_copy(""), deletefile},
       1},
      {"remote without server-side copy",
       listed,
       0,
       fixture("features_local.json"),
       {touch, folder_copy(""), file_copy(""), deletefile},
       1},
      {"features query fails",
       listed,
       0,
       "",
       {touch, folder_copy(""), file_copy(""), deletefile},
       1},
      {"only non-snapshot folders",
       "old/\ndraft/\ndraft.incomplete\n",
       0,
       fixture("features_webdav_owncloud.json"),
       {touch, folder_copy(""), file_copy(""), deletefile},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    fake.lsf_out = c.lsf_out;
    fake.lsf_code = c.lsf_code;
    fake.features_out = c.features;
    const auto done = backup(fake, DryRun::no);
    ASSERT_TRUE(done) << done.error().message();
    // Each call of the backup is shown before it runs; the cleanup after it is not.
    std::vector<std::string> shown;
    for (const auto& line : m_console.out_lines()) {
      // The console also holds lines that are not commands, such as the closing message. Only
      // those with the prompt are kept, without their first two characters, to compare with the
      // plain command lines.
      if (line.starts_with("$ ")) {
        shown.push_back(line.substr(2));
      }
    }
    EXPECT_EQ(shown, c.expected);
    EXPECT_EQ(fake.count("backend"), c.feature_queries);
  }
}

TEST_F(RcloneBackup, DryRunHasNoMarkers) {
  // Calls the planning function directly with a listing that has a complete snapshot, so neither a
  // store nor a runner takes part.
  const auto calls = run_cmds(m_target, m_name, parse_listing("2024-03-06T21-00-00/\n"),
                              /*copy_dest=*/true, DryRun::yes);
  ASSERT_TRUE(calls) << calls.error().message();
  // Two calls, one per source. A real run of the same target has four, with the marker created
  // before the copies and deleted after them.
  ASSERT_EQ(calls->size(), 2U);
  EXPECT_EQ(calls->at(0).args.at(0), "copy");
  EXPECT_EQ(calls->at(0).args.at(1), "--dry-run");
  EXPECT_EQ(calls->at(1).args.at(0), "copyto");
}

TEST_F(RcloneBackup, ExistingSnapshotNameIsRefused) {
  const struct {
    const char* label;
    std::string lsf_out;
  } cases[] = {
      {"complete snapshot", "2024-03-06T21-00-00/\n2024-03-07T21-05-09/\n"},
      {"interrupted snapshot", "2024-03-07T21-05-09/\n2024-03-07T21-05-09.incomplete\n"},
      {"marker alone", "2024-03-07T21-05-09.incomplete\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A dry run is refused as well. It would otherwise announce copies into a snapshot that the
    // real run could not make.
    for (const DryRun dry_run : {DryRun::no, DryRun::yes}) {
      FakeRclone fake;
      fake.lsf_out = c.lsf_out;
      const auto done = backup(fake, dry_run);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(),
                "snapshot 2024-03-07T21-05-09 already exists on the target — the clock went "
                "back or two runs started within one second; nothing was written");
      // The root was read (and, without a complete snapshot in it, the destination folder for
      // a note of encrypted snapshots), perhaps the remote asked about itself; nothing was
      // written.
      EXPECT_EQ(fake.count("lsf"), c.label == std::string("complete snapshot") ? 1U : 2U);
      // No purge is among the permitted calls, even where the listed snapshot is an interrupted
      // one: the name is checked before the cleanup, so a clash leaves the stored data as it was.
      // A marker without a folder is already enough to refuse.
      for (const auto& line : fake.tool_lines()) {
        EXPECT_TRUE(line == "rclone lsf myremote:backups/cloud" ||
                    line == "rclone lsf myremote:backups" ||
                    line == "rclone backend features myremote:")
            << line;
      }
      EXPECT_TRUE(m_console.events().empty());
    }
  }
}

TEST_F(RcloneBackup, OneListingServesThePruneThatFollows) {
  FakeRclone fake;
  // One complete snapshot, one interrupted one and a folder of another kind. After the run the
  // middle one has been removed and the new snapshot has joined, which the result must reflect
  // without a second listing.
  fake.lsf_out = "2024-03-06T21-00-00/\n2020-01-01T00-00-00/\n2020-01-01T00-00-00.incomplete\n"
                 "draft/\n";
  m_console.clear();
  const auto store = store::open(m_target, fake.runner(), m_console);
  ASSERT_TRUE(store);
  const auto made = test::backup(**store, m_name, DryRun::no, m_console);
  ASSERT_TRUE(made) << made.error().message();
  // What this run added, without what it removed; names that are no snapshot left out.
  EXPECT_EQ(made->listed, (std::vector<std::string>{m_name, "2024-03-06T21-00-00"}));
  EXPECT_EQ(fake.count("lsf"), 1U);
}

TEST_F(RcloneBackup, PrintsAndRunsEveryCommand) {
  FakeRclone fake;
  // The interrupted snapshot has both folder and marker, so its cleanup takes two calls, and the
  // complete one supplies the --copy-dest paths.
  fake.lsf_out = "2024-03-06T21-00-00/\n2020-01-01T00-00-00/\n2020-01-01T00-00-00.incomplete\n";
  const auto done = backup(fake, DryRun::no);
  ASSERT_TRUE(done) << done.error().message();
  const std::string h = home();
  const std::string snap = "myremote:backups/cloud/" + m_name;
  const std::vector<std::string> calls = {
      "rclone touch " + snap + ".incomplete",
      "rclone copy -v --links --create-empty-src-dirs --exclude=*.tmp --exclude=*.tmp/** "
      "--bwlimit=2M --copy-dest myremote:backups/cloud/2024-03-06T21-00-00/Documents -- " +
          h + "/Documents " + snap + "/Documents",
      "rclone copyto -v --links --bwlimit=2M --copy-dest "
      "myremote:backups/cloud/2024-03-06T21-00-00 "
      "-- " +
          h + "/notes.txt " + snap + "/notes.txt",
      "rclone deletefile " + snap + ".incomplete"};
  // The work of the interrupted run goes first, from the one listing; then each call is
  // shown and runs on our terminal; then the result.
  std::vector<Event> expected;
  expected.push_back({"tool", ""}); // purge of the interrupted snapshot
  expected.push_back({"tool", ""}); // and its marker
  expected.push_back({"out", "  removed 1 interrupted snapshot(s)"});
  for (const auto& call : calls) {
    expected.push_back({"out", "$ " + call});
    expected.push_back({"tool", ""});
  }
  expected.push_back({"out", "snapshot " + m_name + " complete"});
  // The whole sequence is compared, so a command that ran before its line was shown would fail
  // here. The listing, the features query and the writing of the owner file leave no events; they
  // appear only among the recorded calls below.
  EXPECT_EQ(m_console.events(), expected);

  std::vector<std::string> run = {
      "rclone lsf myremote:backups/cloud", "rclone backend features myremote:",
      "rclone purge myremote:backups/cloud/2020-01-01T00-00-00",
      "rclone deletefile myremote:backups/cloud/2020-01-01T00-00-00.incomplete"};
  // The four calls above take positions 0 to 3, which puts the backup's own "touch" at position 4.
  // The owner file is then inserted at 5, directly behind the marker and before the first copy.
  run.insert(run.end(), calls.begin(), calls.end());
  // A root without an owner file gets this machine's once its marker is made.
  run.insert(run.begin() + 5, "rclone rcat myremote:backups/cloud/skarvel-owner");
  EXPECT_EQ(fake.tool_lines(), run);
  // The transfers run with the program's own terminal.
  for (const auto& call : fake.calls) {
    if (call.argv[1] == "copy" || call.argv[1] == "touch") {
      EXPECT_EQ(call.in, process::In::inherit);
      EXPECT_EQ(call.out, process::Out::tee);
      EXPECT_EQ(call.err, process::Out::tee);
    }
  }
}

TEST_F(RcloneBackup, CarriesTheEnvironmentToEveryCommand) {
  // As for a user with an rclone configuration of their own, so no quiet one is added.
  test::ScopedEnv rclone_config;
  rclone_config.set("RCLONE_CONFIG", "/dev/null");

  // A plain value without a prefix, so the fake obscures it to "obs(cpw)" and any trace of it
  // elsewhere is easy to find.
  m_target.crypt_password = "cpw";
  FakeRclone fake;
  // A target backed up before: its root holds the check file the key opens, and the
  // destination folder its note (this fake lists the same for both).
  fake.lsf_out = "skarvel-key-check\n" + key_check::note_file(m_target) + "\n";
  ASSERT_TRUE(backup(fake, DryRun::no));
  const Env expected = {{"RCLONE_CONFIG_KCRYPT_TYPE", "crypt"},
                        {"RCLONE_CONFIG_KCRYPT_REMOTE", "myremote:backups"},
                        {"RCLONE_CONFIG_KCRYPT_PASSWORD", "obs(cpw)"}};
  for (const auto& call : fake.calls) {
    if (call.argv[1] != "obscure") {
      SCOPED_TRACE(call.argv[1]);
      EXPECT_EQ(call.env, expected);
      for (const auto& arg : call.argv) {
        // The search also catches the obscured form, as the fake's "obs(cpw)" contains the same
        // letters. Neither form may appear on a command line, where other processes could read it.
        EXPECT_EQ(arg.find("cpw"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(fake.count("obscure"), 1U);
  // Position 0 is the listing of the crypt root. This second one reads the destination folder
  // behind it, without encryption in the path, to find the note about the key.
  EXPECT_EQ(fake.tool_lines().at(1), "rclone lsf myremote:backups");
  // The owner file goes through the encryption too.
  EXPECT_EQ(fake.tool_lines().at(2), "rclone touch kcrypt:cloud/" + m_name + ".incomplete");
  EXPECT_EQ(fake.tool_lines().at(3), "rclone rcat kcrypt:cloud/skarvel-owner");
}

TEST_F(RcloneBackup, DryRun) {
  FakeRclone fake;
  // The root holds an interrupted snapshot on purpose: a dry run must leave it alone, which the
  // zero counts for "purge" and "deletefile" below confirm. As it is not complete, the expected
  // copies have no --copy-dest either.
  fake.lsf_out = "2020-01-01T00-00-00/\n2020-01-01T00-00-00.incomplete\n";
  ASSERT_TRUE(backup(fake, DryRun::yes));
  const std::string h = home();
  const std::string snap = "myremote:backups/cloud/" + m_name;
  EXPECT_EQ(m_console.out_lines(),
            (std::vector<std::string>{"$ rclone copy --dry-run -v --links --create-empty-src-dirs "
                                      "--exclude=*.tmp --exclude=*.tmp/** --bwlimit=2M -- " +
                                          h + "/Documents " + snap + "/Documents",
                                      "$ rclone copyto --dry-run -v --links --bwlimit=2M -- " + h +
                                          "/notes.txt " + snap + "/notes.txt",
                                      "(dry run: no snapshot created)"}));
  EXPECT_EQ(fake.count("touch"), 0U);
  EXPECT_EQ(fake.count("deletefile"), 0U);
  EXPECT_EQ(fake.count("purge"), 0U);
  // The root, and (no complete snapshot in it) the destination folder for a note.
  EXPECT_EQ(fake.count("lsf"), 2U);
}

TEST_F(RcloneBackup, StopsAtTheFirstFailure) {
  const struct {
    const char* label;
    // Matched against the whole subcommand, so a case that fails "copy" does not touch "copyto".
    std::string failing;
    Result<Exit> exit;
    // With nothing on stderr the message ends after the exit status. Where rclone gave a reason,
    // its last line is added without the time stamp.
    std::string message;
    // Counts the shown commands, the failing one included, since a call is printed before it runs:
    // the marker makes 1, the folder copy 2 and the file copy 3. The fake's listing is empty, so
    // no cleanup line adds to them.
    std::size_t printed;
  } cases[] = {
      {"marker cannot be written", "touch", exited(1), "rclone failed (exit 1)", 1},
      {"partial copy", "copy", exited(23), "rclone failed (exit 23)", 2},
      // The stats block rclone prints before its last word does not hide it.
      {"copy says why", "copy",
       complained(1, {"2024/03/07 21:05:09 ERROR : big: Failed to copy: preallocate: file too big",
                      "Transferred:   \t          3 B / 3 B, 100%, 0 B/s, ETA -",
                      "Errors:                 1 (retrying may help)", "Elapsed time:         0.0s",
                      "2024/03/07 21:05:09 Failed to copy: preallocate: file too big"}),
       "rclone failed (exit 1): Failed to copy: preallocate: file too big", 2},
      {"copy killed", "copy", signalled(), "rclone was killed by SIGKILL", 2},
      {"file copy cannot start", "copyto", start_failure(),
       "could not start rclone: No such file or directory", 3},
      {"file copy cannot start (bare reason)", "copyto", Result<Exit>(Error::from_errno(ENOENT)),
       "could not start rclone: No such file or directory", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    fake.hook = [&](const Command& command) -> std::optional<Result<Exit>> {
      if (command.argv[1] == c.failing) {
        return c.exit;
      }
      return std::nullopt;
    };
    const auto done = backup(fake, DryRun::no);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
    // Only the calls up to the failing one were shown, and nothing was said to be complete.
    EXPECT_EQ(m_console.out_lines().size(), c.printed);
    for (const auto& line : m_console.out_lines()) {
      EXPECT_TRUE(line.starts_with("$ rclone ")) << line;
    }
    EXPECT_EQ(fake.count("deletefile"), 0U); // the marker stays for the next cleanup
  }
}

// ---------------------------------------------------------------------------------------------
// Listing, cleanup, purge

TEST(RcloneListing, ParsesLsfOutput) {
  const struct {
    const char* label;
    std::string text;
    // The first list holds the folders and the second the interrupted snapshots, in the order of
    // their markers. Whether a marker has a folder is settled over the whole text, so a folder
    // listed later still counts. A marker listed twice gives two entries.
    Listing expected;
  } cases[] = {
      {"captured root",
       fixture("lsf_root.txt"),
       {{"2024-03-06T21-00-00", "old"}, {{"2024-03-07T21-05-09", true}}}},
      {"marker that is no snapshot name", "draft/\ndraft.incomplete\n", {{"draft"}, {}}},
      {"marker without folder",
       "2024-03-07T21-05-09.incomplete\n",
       {{}, {{"2024-03-07T21-05-09", false}}}},
      {"CR LF and blanks",
       "  2024-03-06T21-00-00/ \r\n\r\n\t2024-03-07T21-05-09.incomplete\r\n2024-03-07T21-05-09/",
       {{"2024-03-06T21-00-00"}, {{"2024-03-07T21-05-09", true}}}},
      {"impossible date in a marker",
       "2024-02-30T10-00-00/\n2024-02-30T10-00-00.incomplete\n",
       {{"2024-02-30T10-00-00"}, {}}},
      {"empty", "", {}},
      {"several interrupted snapshots, markers before and after their folders",
       "2024-01-01T00-00-00/\n2024-01-02T00-00-00.incomplete\n2024-01-01T00-00-00.incomplete\n"
       "old/\n2024-01-03T00-00-00/\n2024-01-02T00-00-00/\n2024-01-04T00-00-00.incomplete\n",
       {{"old", "2024-01-03T00-00-00"},
        {{"2024-01-02T00-00-00", true},
         {"2024-01-01T00-00-00", true},
         {"2024-01-04T00-00-00", false}}}},
      {"marker listed twice",
       "2024-01-01T00-00-00.incomplete\n2024-01-01T00-00-00/\n2024-01-01T00-00-00.incomplete\n",
       {{}, {{"2024-01-01T00-00-00", true}, {"2024-01-01T00-00-00", true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_listing(c.text), c.expected);
  }
}

TEST(RcloneListing, OnlyARootNotThereYetIsEmpty) {
  const Target target = rclone_target("cloud", "myremote", "backups");
  test::Recorder console;
  {
    // rclone's "directory not found": nothing was ever written there.
    FakeRclone fake;
    // The status alone decides here. The listed folder in the output must be ignored, or the
    // result would not be empty.
    fake.lsf_code = 3;
    fake.lsf_out = "2024-03-06T21-00-00/\n";
    const auto store = open_store(target, fake, console);
    ASSERT_TRUE(store);
    const auto listed = store->list();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->empty());
    // The target has no secrets, so the first recorded call is the listing itself. It reads no
    // stdin and has both outputs captured, so nothing of it reaches the terminal.
    EXPECT_EQ(fake.calls.at(0).in, process::In::null);
    EXPECT_EQ(fake.calls.at(0).out, process::Out::capture);
    EXPECT_EQ(fake.calls.at(0).err, process::Out::capture);
  }
  {
    // Any other failure is an error with rclone's last word, and a backup stops before it
    // writes anything.
    const struct {
      const char* label;
      Exit exit;
      std::string message;
    } cases[] = {
        {"refused",
         exited(1, "2024-03-06T21-00-00/\n",
                "2026/12/21 04:09:53 Failed to create file system for "
                "\"myremote:backups/cloud\": dial tcp 127.0.0.1:2121: connect: "
                "connection refused\n"),
         "could not list myremote:backups/cloud: dial tcp 127.0.0.1:2121: connect: connection "
         "refused"},
        {"silent", exited(7), "could not list myremote:backups/cloud: rclone failed (exit 7)"},
        {"killed", signalled(),
         "could not list myremote:backups/cloud: rclone was killed by SIGKILL"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      FakeRclone fake;
      fake.hook = [&](const Command& command) -> std::optional<Result<Exit>> {
        if (command.argv[1] == "lsf") {
          return c.exit;
        }
        return std::nullopt;
      };
      const auto store = open_store(target, fake, console);
      ASSERT_TRUE(store);
      const auto listed = store->list();
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message(), c.message);
      // Taken after the failed listing so that the backup's own calls can be counted. The one
      // further call shows that a failed listing is not remembered: the backup lists again and
      // stops at the same error.
      const std::size_t before = fake.tool_lines().size();
      const auto backed_up = test::backup(*store, "2024-03-07T21-05-09", DryRun::no, console);
      ASSERT_FALSE(backed_up);
      EXPECT_EQ(backed_up.error().message(), c.message);
      EXPECT_EQ(fake.tool_lines().size(), before + 1) << "only the listing ran";
    }
  }
  {
    FakeRclone fake;
    fake.hook = [](const Command&) -> std::optional<Result<Exit>> {
      return Result<Exit>(Error::from_errno(ENOENT));
    };
    const auto store = open_store(target, fake, console);
    ASSERT_TRUE(store);
    const auto listed = store->list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "could not start rclone: No such file or directory");
  }
  {
    // Only complete snapshots, newest first.
    FakeRclone fake;
    // The fixture has a complete snapshot, an interrupted one and a folder with another name. With
    // the folder added here two complete snapshots remain, and the added one is the newer and must
    // come first.
    fake.lsf_out = fixture("lsf_root.txt") + "2024-03-07T09-00-00/\n";
    const auto store = open_store(target, fake, console);
    ASSERT_TRUE(store);
    const auto names = store->list();
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, (std::vector<std::string>{"2024-03-07T09-00-00", "2024-03-06T21-00-00"}));
  }
  // The recorder is shared by all the blocks above. Listing errors are returned to the caller and
  // are not printed by the store.
  EXPECT_TRUE(console.events().empty());
}

TEST(RcloneCleanup, RemovesInterruptedSnapshotsFolderFirst) {
  const Target target = rclone_target("cloud", "myremote", "backups");
  FakeRclone fake;
  // Five interrupted snapshots and one complete one. The second and the fifth consist of a marker
  // alone, so no purge is expected for them, and the last folder has no marker and must not be
  // touched.
  fake.lsf_out = "2024-03-01T00-00-00/\n2024-03-01T00-00-00.incomplete\n"
                 "2024-03-02T00-00-00.incomplete\n"
                 "2024-03-03T00-00-00/\n2024-03-03T00-00-00.incomplete\n"
                 "2024-03-04T00-00-00/\n2024-03-04T00-00-00.incomplete\n"
                 "2024-03-05T00-00-00.incomplete\n"
                 "2024-03-06T00-00-00/\n";
  // Two steps fail: the purge of the third folder and the removal of the fifth marker. A failure
  // must not keep the cleanup from going on with the next snapshot.
  fake.hook = [](const Command& command) -> std::optional<Result<Exit>> {
    const std::string& path = command.argv.back();
    if (command.argv[1] == "purge" && path.ends_with("2024-03-03T00-00-00")) {
      return exited(1);
    }
    if (command.argv[1] == "deletefile" && path.ends_with("2024-03-05T00-00-00.incomplete")) {
      return signalled();
    }
    return std::nullopt;
  };
  test::Recorder console;
  const auto store = open_store(target, fake, console);
  ASSERT_TRUE(store);
  // The first, second and fourth are gone completely. The third is not counted because its folder
  // could not be purged, nor the fifth because its marker is still there.
  EXPECT_EQ(store->clear_interrupted().removed, 3U);
  EXPECT_EQ(
      console.err_lines(),
      (std::vector<std::string>{
          "  warning: could not remove interrupted snapshot 2024-03-03T00-00-00: rclone purge "
          "failed (exit 1)",
          "  warning: could not remove marker 2024-03-05T00-00-00.incomplete"}));
  EXPECT_TRUE(console.out_lines().empty());
  const std::string r = "myremote:backups/cloud/";
  // No "deletefile" follows the failed purge of the third snapshot. Its marker has to stay, as
  // without it the partly deleted folder would be listed as a complete snapshot.
  EXPECT_EQ(
      fake.tool_lines(),
      (std::vector<std::string>{
          "rclone lsf myremote:backups/cloud", "rclone purge " + r + "2024-03-01T00-00-00",
          "rclone deletefile " + r + "2024-03-01T00-00-00.incomplete",
          "rclone deletefile " + r + "2024-03-02T00-00-00.incomplete",
          "rclone purge " + r + "2024-03-03T00-00-00", "rclone purge " + r + "2024-03-04T00-00-00",
          "rclone deletefile " + r + "2024-03-04T00-00-00.incomplete",
          "rclone deletefile " + r + "2024-03-05T00-00-00.incomplete"}));
}

// A remote that copies on the server but removes a folder only file by file (as S3 does).
constexpr std::string_view features_without_purge =
    R"({"Features": {"Copy": true, "Purge": false}, "Precision": 1})";

// Deleted snapshots are marked unfinished first: a deletion cut short leaves interrupted
// snapshots behind, never a listed one with part of its files. A remote that removes a folder
// in one call gets one purge per snapshot; any other one a single deletion of them all.
TEST(RcloneRemove, MarksTheSnapshotsBeforeDeletingThemAndUnmarksThemAfter) {
  const Target target = rclone_target("cloud", "myremote", "backups");
  const std::string a = "2024-03-01T00-00-00";
  const std::string b = "2024-03-02T00-00-00";
  const std::string features = "rclone backend features myremote:";
  // The marker files are copied from a temporary local folder whose name changes from run to run.
  // The placeholder in braces takes its place here, and the recorded line is adapted to it before
  // the comparison.
  const std::string mark = "rclone copy {markers} myremote:backups/cloud --no-traverse";
  const std::string deletion = "rclone delete myremote:backups/cloud --rmdirs --include=/" + a +
                               "/** --include=/" + b + "/**";
  const std::string purge_a = "rclone purge myremote:backups/cloud/" + a;
  const std::string purge_b = "rclone purge myremote:backups/cloud/" + b;
  const std::string unmark = "rclone delete myremote:backups/cloud --include=/" + a +
                             ".incomplete --include=/" + b + ".incomplete";
  const std::string purging = fixture("features_webdav.json");
  const std::string deleting(features_without_purge);
  struct Case {
    const char* label;
    std::string features;
    // Position 0 is the features query and 1 the copy of the markers. Deletion starts at 2, where
    // a batch is a single call and purges are one per snapshot, so 3 hits the second purge. The
    // value 99 lies beyond the last call and lets all of them succeed.
    std::size_t failing; // the call that fails, counted from 0
    std::vector<std::string> calls;
    // The text depends on the step. A killed marker copy reports "rclone was killed", while the
    // removal of the snapshots speaks of a purge even when the call was the batched "delete".
    std::string error;
  };
  const Case cases[] = {
      {"all deleted", deleting, 99, {features, mark, deletion, unmark}, ""},
      {"deletion cut short: the markers stay",
       deleting,
       2,
       {features, mark, deletion},
       "rclone purge was killed by SIGKILL"},
      {"no markers: nothing is deleted",
       deleting,
       1,
       {features, mark},
       "rclone was killed by SIGKILL"},
      {"all purged", purging, 99, {features, mark, purge_a, purge_b, unmark}, ""},
      {"purges cut short: the markers stay",
       purging,
       3,
       {features, mark, purge_a, purge_b},
       "rclone purge was killed by SIGKILL"},
      {"no markers: nothing is purged",
       purging,
       1,
       {features, mark},
       "rclone was killed by SIGKILL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    fake.features_out = c.features;
    std::size_t made = 0;
    fake.hook = [&](const Command&) -> std::optional<Result<Exit>> {
      // The hook is asked for each call, so the counter matches the positions in `fake.calls`. The
      // comparison uses the value before the increment, which makes the count start at 0.
      return made++ == c.failing ? std::optional(signalled()) : std::nullopt;
    };
    test::Recorder console;
    const auto store = open_store(target, fake, console);
    ASSERT_TRUE(store);
    const auto removed = test::remove(*store, {a, b}, console);
    EXPECT_EQ(removed ? "" : removed.error().message(), c.error);
    // The markers come from a private folder of the moment; its name is not the point here.
    auto lines = fake.tool_lines();
    ASSERT_GE(lines.size(), 2U);
    // Program, "copy", the local folder, the root and "--no-traverse". The size is checked first
    // because the next line reads the folder from position 2.
    ASSERT_EQ(fake.calls[1].argv.size(), 5U);
    const std::string from = fake.calls[1].argv[2];
    // The temporary folder has to be gone after every case, also after those where a call was
    // killed.
    EXPECT_FALSE(std::filesystem::exists(from)) << "the markers' folder is left behind";
    lines[1].replace(lines[1].find(from), from.size(), "{markers}");
    EXPECT_EQ(lines, c.calls);
  }
}

// A local path deletes its files cheaply and FTP has no one-call purge: both delete a prune's
// snapshots in one call without asking the remote; a remote that could not be asked too.
TEST(RcloneRemove, BatchesWhereAPurgeWouldNotBeCheaper) {
  const std::string a = "2024-03-01T00-00-00";
  Target local = rclone_target("usb", "", "/media/usb");
  Target encrypted_local = local;
  // Opening this target and the ftp one makes obscure calls too. The checks below count by
  // subcommand, so these do not disturb them.
  encrypted_local.crypt_password = "literal:pw";
  Target ftp = ftp_target("offsite", "backups");
  ftp.password = "literal:pw";
  struct Case {
    const char* label;
    Target target;
    int features_code;
    // How often the features are queried. For a local path and for FTP the answer is known from
    // the kind of target, so no call is made, encrypted or not.
    std::size_t asked;
  };
  const Case cases[] = {
      {"local path", local, 0, 0},
      {"encrypted local path", encrypted_local, 0, 0},
      {"ftp", ftp, 0, 0},
      {"remote that could not be asked", rclone_target("cloud", "myremote", "backups"), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    // The fixture says that the remote can purge in one call. The first three cases must not be
    // led by it, as they do not ask, and in the last one the failing exit status makes the output
    // worthless.
    fake.features_out = fixture("features_webdav.json");
    fake.features_code = c.features_code;
    test::Recorder console;
    const auto store = open_store(c.target, fake, console);
    ASSERT_TRUE(store);
    const auto removed = test::remove(*store, {a}, console);
    EXPECT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(fake.count("backend"), c.asked);
    EXPECT_EQ(fake.count("purge"), 0U);
    // One "delete" for the snapshot folder and one for its marker.
    EXPECT_EQ(fake.count("delete"), 2U);
  }
}

TEST(RcloneCleanup, TheSnapshotJustMadeIsNeverTakenForAnInterruptedOne) {
  test::TempDir dir;
  const test::EnvVarOverride home("HOME", dir.path().string());
  std::filesystem::create_directories(dir / "Documents");
  Target target = rclone_target("cloud", "myremote", "backups");
  target.sources = {"~/Documents"};
  const std::string name = "2024-03-07T21-05-09";
  // A remote whose listing has not caught up with the removal of the new snapshot's marker.
  FakeRclone fake;
  fake.hook = [&](const Command& command) -> std::optional<Result<Exit>> {
    // The call in progress is already recorded when the hook runs, so this is true exactly during
    // the second listing.
    if (command.argv[1] == "lsf" && fake.count("lsf") == 2) {
      return exited(0, name + "/\n" + name + ".incomplete\n");
    }
    return std::nullopt;
  };
  test::Recorder console;
  const auto store = open_store(target, fake, console);
  ASSERT_TRUE(store);
  ASSERT_TRUE(test::backup(*store, name, DryRun::no, console));
  EXPECT_EQ(fake.count("purge"), 0U);
  // The single "deletefile" is the backup removing its own marker at the end. A cleanup of the new
  // snapshot would have added a purge and another removal.
  EXPECT_EQ(fake.count("deletefile"), 1U);
  EXPECT_EQ(console.out_lines().back(), "snapshot " + name + " complete");
}

TEST(RcloneCleanup, FailedListingIsSilent) {
  const Target target = rclone_target("cloud", "myremote", "backups");
  FakeRclone fake;
  // All calls fail, yet the store still opens, since a target without secrets starts no tool at
  // that point. The cleanup then reports that it removed nothing and leaves it to the caller's own
  // listing to show the error.
  fake.hook = [](const Command&) -> std::optional<Result<Exit>> { return start_failure(); };
  test::Recorder console;
  const auto store = open_store(target, fake, console);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->clear_interrupted().removed, 0U);
  EXPECT_TRUE(console.events().empty());
}

TEST(RclonePurge, ErrorTexts) {
  const Target target = rclone_target("cloud", "myremote", "backups");
  // Status 3 is an ordinary failure here. Only a listing reads it as a folder that is not there
  // yet.
  const struct {
    const char* label;
    Result<Exit> exit;
    std::optional<std::string> message;
  } cases[] = {
      {"deleted", exited(0), std::nullopt},
      {"failed", exited(3), "rclone purge failed (exit 3)"},
      {"failed saying why",
       complained(1, {"2024/03/07 21:05:09 ERROR : Attempt 1/3 failed with 1 errors and: "
                      "directory not empty"}),
       "rclone purge failed (exit 1): Attempt 1/3 failed with 1 errors and: directory not empty"},
      {"killed", signalled(), "rclone purge was killed by SIGKILL"},
      {"cannot start", Result<Exit>(Error::from_errno(ENOENT)),
       "could not start rclone: No such file or directory"},
  };
  const std::vector<std::string> batch{"2024-03-06T21-00-00", "2024-03-05T21-00-00"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    fake.features_out = features_without_purge;
    std::vector<std::string> marked;
    fake.hook = [&](const Command& command) -> std::optional<Result<Exit>> {
      // The names of the marker files have to be read while the copy is running, as their folder
      // is removed afterwards. They are sorted because a directory iterator returns entries in no
      // particular order.
      if (command.argv[1] == "copy") {
        for (const auto& entry : std::filesystem::directory_iterator(command.argv[2])) {
          marked.push_back(entry.path().filename().string());
        }
        std::ranges::sort(marked);
      }
      // The call that deletes the snapshot folders is the one that fails.
      const bool deletes = std::ranges::find(command.argv, "--rmdirs") != command.argv.end();
      return deletes ? std::optional(c.exit) : std::nullopt;
    };
    test::Recorder console;
    const auto store = open_store(target, fake, console);
    ASSERT_TRUE(store);
    // Both snapshots go in one call, marked before it and unmarked after it; anything else is
    // deleted on its own after them, marked the same way.
    auto names = batch;
    // This name does not have the form of a snapshot name, so it may not go into the batch, whose
    // filters rely on names without special characters. It gets its own sequence of marker, purge
    // and marker removal.
    names.emplace_back("draft");
    const auto purged = test::remove(*store, names, console);
    EXPECT_EQ(marked, (std::vector<std::string>{"2024-03-05T21-00-00.incomplete",
                                                "2024-03-06T21-00-00.incomplete"}));
    ASSERT_GE(fake.calls.size(), 3U);
    EXPECT_EQ(fake.calls[0].argv,
              (std::vector<std::string>{"rclone", "backend", "features", "myremote:"}));
    EXPECT_EQ(std::vector<std::string>(fake.calls[1].argv.begin(), fake.calls[1].argv.begin() + 2),
              (std::vector<std::string>{"rclone", "copy"}));
    // The argument skipped between these two comparisons is the temporary folder of the markers,
    // whose name is not fixed.
    EXPECT_EQ(std::vector<std::string>(fake.calls[1].argv.begin() + 3, fake.calls[1].argv.end()),
              (std::vector<std::string>{"myremote:backups/cloud", "--no-traverse"}));
    EXPECT_EQ(fake.calls[2].argv,
              (std::vector<std::string>{"rclone", "delete", "myremote:backups/cloud", "--rmdirs",
                                        "--include=/2024-03-06T21-00-00/**",
                                        "--include=/2024-03-05T21-00-00/**"}));
    EXPECT_EQ(fake.calls[2].out, process::Out::tee);
    EXPECT_EQ(fake.calls[2].err, process::Out::tee);
    if (c.message) {
      ASSERT_FALSE(purged);
      EXPECT_EQ(purged.error().message(), *c.message);
      // The snapshots stay marked: never listed again, and the next cleanup finishes them.
      EXPECT_EQ(fake.calls.size(), 3U);
      continue;
    }
    EXPECT_TRUE(purged) << purged.error().message();
    const auto lines = fake.tool_lines();
    // Leaves out the features query, the marker copy and the deletion, which were compared one by
    // one above. What remains starts with the removal of the batch's markers and ends with the
    // three calls for the other folder.
    const std::vector<std::string> after(lines.begin() + 3, lines.end());
    EXPECT_EQ(after, (std::vector<std::string>{
                         "rclone delete myremote:backups/cloud "
                         "--include=/2024-03-06T21-00-00.incomplete "
                         "--include=/2024-03-05T21-00-00.incomplete",
                         "rclone touch myremote:backups/cloud/draft.incomplete",
                         "rclone purge myremote:backups/cloud/draft",
                         "rclone deletefile myremote:backups/cloud/draft.incomplete"}));
  }
}

TEST(RclonePurge, ManySnapshotsGoInBatchesAndAStopRequestEndsTheDeletionBetweenThem) {
  const Target target = rclone_target("cloud", "myremote", "backups");
  std::vector<std::string> names;
  // Makes 28 times 6, so 168 different valid names, which is more than one batch can hold.
  for (int day = 1; day <= 28; ++day) {
    for (int hour = 0; hour < 6; ++hour) {
      names.push_back(fmt::format("2024-02-{:02}T{:02}-00-00", day, hour));
    }
  }
  // Rounds up: with a batch size of 100 this is (168 + 99) / 100, so 2 batches of 100 and 68
  // names. The check below keeps the test meaningful should the batch size grow, as a single batch
  // would have no gap in which to stop.
  const std::size_t batches = (names.size() + rclone::delete_batch - 1) / rclone::delete_batch;
  ASSERT_GT(batches, 1U);
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "whole");
    FakeRclone fake;
    fake.features_out = features_without_purge;
    fake.hook = [&](const Command&) -> std::optional<Result<Exit>> {
      // The signal arrives while the first batch is being removed.
      if (stopped) {
        process::request_stop(SIGTERM);
      }
      // All calls succeed with empty output, the features query as well. Features that cannot be
      // read also lead to deletion in batches.
      return exited(0);
    };
    test::Recorder console;
    const auto store = open_store(target, fake, console);
    ASSERT_TRUE(store);
    const auto purged = test::remove(*store, names, console);
    // The stop request is a state of the whole process. It is cleared before the first assertion
    // that may leave the test, so that a failure here does not stop the tests that follow.
    process::clear_stop();
    // The remote asked once, then each batch: its markers written, its folders deleted, its
    // markers removed.
    std::vector<std::string> included;
    std::vector<std::string> unmarked;
    ASSERT_EQ(fake.count("backend"), 1U);
    // One query and three calls per batch. This check also makes the accesses at i + 1 and i + 2
    // in the loop valid.
    ASSERT_EQ(fake.calls.size() % 3, 1U);
    for (std::size_t i = 1; i < fake.calls.size(); i += 3) {
      EXPECT_EQ(fake.calls[i].argv[1], "copy");
      const auto& deletion = fake.calls[i + 1].argv;
      EXPECT_EQ(
          std::vector<std::string>(deletion.begin(), deletion.begin() + 4),
          (std::vector<std::string>{"rclone", "delete", "myremote:backups/cloud", "--rmdirs"}));
      // Skips the program, the subcommand, the root and "--rmdirs", which leaves the filters. The
      // marker removal has no "--rmdirs", so there the filters begin one position earlier.
      included.insert(included.end(), deletion.begin() + 4, deletion.end());
      const auto& markers = fake.calls[i + 2].argv;
      EXPECT_EQ(std::vector<std::string>(markers.begin(), markers.begin() + 3),
                (std::vector<std::string>{"rclone", "delete", "myremote:backups/cloud"}));
      unmarked.insert(unmarked.end(), markers.begin() + 3, markers.end());
    }
    std::vector<std::string> expected;
    std::vector<std::string> expected_markers;
    for (const auto& name : names) {
      expected.push_back("--include=/" + name + "/**");
      expected_markers.push_back("--include=/" + name + ".incomplete");
    }
    if (stopped) {
      ASSERT_FALSE(purged);
      EXPECT_EQ(purged.error().message(), "interrupted");
      // The query and one complete batch. A request to stop does not break up a batch: its markers
      // are still removed, and the next batch is not begun.
      EXPECT_EQ(fake.calls.size(), 4U);
      // The first batch holds the first 100 names in the given order, so cutting the expected list
      // to that length leaves exactly its filters.
      expected.resize(rclone::delete_batch);
      expected_markers.resize(rclone::delete_batch);
    } else {
      EXPECT_TRUE(purged) << purged.error().message();
      EXPECT_EQ(fake.calls.size(), 1 + 3 * batches);
    }
    EXPECT_EQ(included, expected);
    EXPECT_EQ(unmarked, expected_markers);
  }
}

// ---------------------------------------------------------------------------------------------
// check and verify support

TEST(RcloneCheck, DifferenceCountFromStderr) {
  // The number has to be a word of its own directly before the phrase, so "x12" does not count. In
  // "a + differences found" the sign has no digits and the search moves on to the next line. The
  // largest accepted value is 2^64 - 1; one more is treated as no number instead of wrapping
  // round.
  const struct {
    const char* label;
    std::string err;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"captured differences", fixture("check_differences.txt"), 1},
      {"captured match", fixture("check_match.txt"), 0},
      {"captured missing remote", fixture("check_missing_remote.txt"), 2},
      {"plus sign", "NOTICE: x: +7 differences found\n", 7},
      {"lone plus skipped, later line counts",
       "a + differences found\r\nNOTICE: 'a b': 4 differences found\r\n", 4},
      {"word glued to the number", "x12 differences found\n", std::nullopt},
      {"not a number", "many differences found\n", std::nullopt},
      {"only the first occurrence per line", "x differences found 3 differences found\n",
       std::nullopt},
      {"largest value", "18446744073709551615 differences found", 18446744073709551615ULL},
      {"too large", "18446744073709551616 differences found", std::nullopt},
      {"at line start", "differences found\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_difference_count(c.err), c.expected);
  }
}

TEST(RcloneCheck, ReadingRule) {
  // A count on stderr beats the exit status, so "0 differences found" with status 1 is a clean
  // result. Without a count, status 0 means no differences and everything else is an error. A
  // killed run has said nothing, so its message ends after the colon and the blank.
  const struct {
    const char* label;
    Exit exit;
    std::optional<std::uint64_t> count;
    std::string failure;
  } cases[] = {
      {"differences, failing exit", exited(1, "", fixture("check_differences.txt")), 1, ""},
      {"zero differences, failing exit", exited(1, "", "NOTICE: 0 differences found\n"), 0, ""},
      {"clean exit without a count", exited(0, "", ""), 0, ""},
      {"failure without a count", exited(3, "", "\n  ERROR : directory not found  \n"),
       std::nullopt, "rclone check failed: ERROR : directory not found"},
      {"killed", signalled(), std::nullopt, "rclone check failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto read = read_check(c.exit);
    if (c.count) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.count);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.failure);
    }
  }
}

TEST(RcloneCheck, ModeFollowsTheHashesOfTheStorage) {
  Target local = rclone_target("cloud", "", "/mnt/usb/");
  Target local_crypt = local;
  local_crypt.crypt_password = "secret";
  Target dav = rclone_target("cloud", " dav ", "backups/");
  Target dav_crypt = dav;
  dav_crypt.crypt_password = "secret";
  Target ftp = ftp_target("offsite", "/backups/");
  Target ftp_crypt = ftp;
  ftp_crypt.crypt_password = "secret";
  const struct {
    const char* label;
    Target target;
    // For an encrypted target this is the wrapped remote with its folder, "dav:backups", as the
    // hashes are those of the stored, encrypted bytes. The unencrypted target on the same server
    // is asked as plain "dav:".
    std::string storage;
    std::string features;
    // Without usable hashes the answer is a download for encrypted and plain targets alike. A
    // features query that gave no JSON has the same effect, so a local path, which would normally
    // compare hashes, is read back in full.
    CheckMode mode;
  } cases[] = {
      {"local path", local, "/mnt/usb/cloud", fixture("features_local.json"), CheckMode::hash},
      {"encrypted local path: crypt keeps the local hashes of the ciphertext", local_crypt,
       "/mnt/usb", fixture("features_local.json"), CheckMode::crypt},
      {"plain webdav has no hash", dav, "dav:", fixture("features_webdav.json"),
       CheckMode::download},
      {"owncloud lists hashes", dav, "dav:", fixture("features_webdav_owncloud.json"),
       CheckMode::hash},
      {"encrypted owncloud", dav_crypt, "dav:backups", fixture("features_webdav_owncloud.json"),
       CheckMode::crypt},
      {"encrypted plain webdav", dav_crypt, "dav:backups", fixture("features_webdav.json"),
       CheckMode::download},
      {"ftp", ftp, ":ftp:", fixture("features_ftp.json"), CheckMode::download},
      {"encrypted ftp", ftp_crypt, ":ftp:backups", fixture("features_ftp.json"),
       CheckMode::download},
      {"query answers no JSON", local, "/mnt/usb/cloud", "oops", CheckMode::download},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(storage_remote(c.target), c.storage);
    EXPECT_EQ(check_mode(c.target, parse_features(c.features)), c.mode);
  }
}

TEST(RcloneCheck, ArgumentsPerMode) {
  Target target = rclone_target("cloud", "", "/mnt/usb");
  // rsync anchors "/Documents/old" above the folder, as the backup did.
  target.exclude = {"*.tmp", "cache/", "/Documents/old"};
  // The arguments are built from the remote path as given. The target itself has no passphrase
  // here, which shows that the mode alone selects "check" or "cryptcheck".
  const std::string remote = "kcrypt:cloud/2024-03-07T21-05-09/Documents";
  const struct {
    const char* label;
    CheckMode mode;
    std::vector<std::string> args;
  } cases[] = {
      {"hash",
       CheckMode::hash,
       {"check", "/home/ulvek/Documents", remote, "--one-way", "--links", "--exclude=*.tmp",
        "--exclude=*.tmp/**", "--exclude=cache/**", "--exclude=/old", "--exclude=/old/**"}},
      {"crypt",
       CheckMode::crypt,
       {"cryptcheck", "/home/ulvek/Documents", remote, "--one-way", "--links", "--exclude=*.tmp",
        "--exclude=*.tmp/**", "--exclude=cache/**", "--exclude=/old", "--exclude=/old/**"}},
      {"download",
       CheckMode::download,
       {"check", "/home/ulvek/Documents", remote, "--one-way", "--links", "--exclude=*.tmp",
        "--exclude=*.tmp/**", "--exclude=cache/**", "--exclude=/old", "--exclude=/old/**",
        "--download"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check_args(target, "/home/ulvek/Documents", remote, c.mode), c.args);
  }
  // Without patterns the list ends at "--links"; the filters are the one variable part in front of
  // the download option.
  target.exclude.clear();
  EXPECT_EQ(
      check_args(target, "/home/ulvek/Documents", remote, CheckMode::hash),
      (std::vector<std::string>{"check", "/home/ulvek/Documents", remote, "--one-way", "--links"}));
}

TEST(RcloneCheck, HashesThatCouldNotBeChecked) {
  const struct {
    const char* label;
    std::string err;
    bool unchecked;
    // The two answers differ when some hashes were delivered. With 1 unchecked among 3 matching
    // files the first is true and this one false, as two files were really compared by hash.
    bool none_checked;
  } cases[] = {
      {"plain webdav, sizes only", fixture("check_match.txt"), true, true},
      {"cryptcheck on owncloud", fixture("cryptcheck_owncloud.txt"), true, true},
      {"local check by md5", fixture("check_local_differences.txt"), false, false},
      {"one of three without a hash",
       "NOTICE: x: 0 differences found\nNOTICE: x: 1 hashes could not be checked\n"
       "NOTICE: x: 3 matching files\n",
       true, false},
      {"zero hashes", "NOTICE: x: 0 hashes could not be checked\n", false, false},
      {"no count", "NOTICE: some hashes could not be checked\n", false, false},
      {"nothing", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hashes_unchecked(c.err), c.unchecked);
    EXPECT_EQ(no_hash_checked(c.err), c.none_checked);
  }
}

TEST(RcloneCheck, FolderComparisonDownloadsWhenHashesWereNotChecked) {
  // As for a user with an rclone configuration of their own, so no quiet one is added.
  test::ScopedEnv rclone_config;
  rclone_config.set("RCLONE_CONFIG", "/dev/null");

  test::TempDir dir;
  const test::EnvVarOverride home("HOME", dir.path().string());
  std::filesystem::create_directories(dir / "Documents");
  const std::string local = (dir / "Documents").string();
  Target plain = rclone_target("cloud", "dav", "backups");
  plain.exclude = {"*.tmp"};
  plain.sources = {"~/Documents"};
  Target encrypted = plain;
  encrypted.crypt_password = "cpw";
  const std::string name = "2024-03-07T21-05-09";
  // The path comes from `snapshot_path`, so the same helper gives a plain remote path for one
  // target and a path in the crypt remote for the other.
  const auto line = [&](const char* subcommand, const Target& target) {
    return fmt::format("rclone {} {} {}/Documents --one-way --links --exclude=*.tmp "
                       "--exclude=*.tmp/**",
                       subcommand, local, snapshot_path(target, name));
  };
  const std::string check = line("check", plain);
  const std::string crypt = line("cryptcheck", encrypted);
  const std::string download = check + " --download";
  // Reports no differences, but also three files whose hashes were missing. Taken alone the zero
  // would pass as a match although only the sizes were compared, so the store has to repeat the
  // comparison with a download.
  const std::string unchecked =
      "NOTICE: 0 differences found\nNOTICE: 3 hashes could not be checked\n";
  const std::string owncloud = fixture("features_webdav_owncloud.json");
  const struct {
    const char* label;
    const Target& target;
    std::string features; // of the storage, which decide the first mode
    // Used up in order, one per check call. When a second answer follows, its count is the one
    // that must be returned.
    std::vector<Result<Exit>> answers;
    std::vector<std::string> lines;
    std::optional<std::uint64_t> count;
    std::string failure;
  } cases[] = {
      {"hashes compared",
       plain,
       owncloud,
       {exited(1, "", fixture("check_local_differences.txt"))},
       {check},
       1,
       ""},
      {"listed hashes not delivered",
       plain,
       owncloud,
       {exited(0, "", unchecked), exited(1, "", "NOTICE: 1 differences found\n")},
       {check, download},
       1,
       ""},
      {"cryptcheck without hashes",
       encrypted,
       owncloud,
       {exited(0, "", fixture("cryptcheck_owncloud.txt")),
        exited(0, "", "NOTICE: 0 differences found\n")},
       {crypt, line("check", encrypted) + " --download"},
       0,
       ""},
      {"download is final",
       plain,
       fixture("features_webdav.json"),
       {exited(0, "", unchecked)},
       {download},
       0,
       ""},
      {"rclone missing",
       plain,
       owncloud,
       {start_failure()},
       {check},
       std::nullopt,
       "could not run rclone: No such file or directory"},
      {"rclone gone for the second run",
       plain,
       owncloud,
       {exited(0, "", unchecked), start_failure()},
       {check, download},
       std::nullopt,
       "could not run rclone: No such file or directory"},
      {"second run fails",
       plain,
       owncloud,
       {exited(0, "", unchecked), exited(3, "", "boom\n")},
       {check, download},
       std::nullopt,
       "rclone check failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    fake.features_out = c.features;
    std::size_t next = 0;
    fake.hook = [&](const Command& command) -> std::optional<Result<Exit>> {
      if (command.argv[1] == "check" || command.argv[1] == "cryptcheck") {
        // at() throws when the store starts more checks than the case has answers for. The
        // "download is final" case relies on this: its output mentions unchecked hashes again, but
        // a download has already compared the content, so no further run may follow.
        return c.answers.at(next++);
      }
      return std::nullopt;
    };
    test::Recorder console;
    const auto store = open_store(c.target, fake, console);
    ASSERT_TRUE(store);
    const auto result = store->compare(name);
    // The storage is asked first: the remote the crypt remote wraps, when there is one.
    std::vector<std::string> lines{"rclone backend features " + storage_remote(c.target)};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(fake.tool_lines(), lines);
    // Also the features query of an encrypted target gets these pairs, although it goes to the
    // wrapped remote. Obscure calls are skipped below because they run before the pairs exist.
    const Env env = is_encrypted(c.target) ? Env{{"RCLONE_CONFIG_KCRYPT_TYPE", "crypt"},
                                                 {"RCLONE_CONFIG_KCRYPT_REMOTE", "dav:backups"},
                                                 {"RCLONE_CONFIG_KCRYPT_PASSWORD", "obs(cpw)"}}
                                           : Env{};
    for (const auto& call : fake.calls) {
      if (call.argv[1] == "obscure") {
        continue;
      }
      EXPECT_EQ(call.env, env);
      EXPECT_EQ(call.in, process::In::null);
      EXPECT_EQ(call.out, process::Out::capture);
      EXPECT_EQ(call.err, process::Out::capture);
    }
    if (c.count) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, *c.count);
      // A line is printed only when there are differences; a folder that matches stays silent.
      EXPECT_EQ(console.out_lines(),
                *c.count == 0 ? std::vector<std::string>{}
                              : std::vector<std::string>{
                                    fmt::format("    {} difference(s) under Documents", *c.count)});
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.failure);
    }
  }
}

TEST(RcloneCheck, StorageIsAskedOnceAndOnlyForFolderSources) {
  test::TempDir dir;
  const test::EnvVarOverride home("HOME", dir.path().string());
  std::filesystem::create_directories(dir / "Documents");
  std::filesystem::create_directories(dir / "Pictures");
  test::write_file(dir / "notes.txt", "n");
  Target target = rclone_target("cloud", "dav", "backups");
  // The file stands between the two folders, so the comparison has to skip it and carry on with
  // the next source.
  target.sources = {"~/Documents", "~/notes.txt", "~/Pictures"};
  FakeRclone fake;
  fake.hook = [](const Command& command) -> std::optional<Result<Exit>> {
    if (command.argv[1] == "check") {
      // The local folder is the first argument after the subcommand. Only the documents folder
      // reports differences, so the total of 2 shows that the counts are added up over the
      // folders.
      const bool documents = command.argv[2].ends_with("/Documents");
      return exited(documents ? 1 : 0, "",
                    documents ? "NOTICE: 2 differences found\n" : "NOTICE: 0 differences found\n");
    }
    return std::nullopt;
  };
  test::Recorder console;
  auto store = open_store(target, fake, console);
  ASSERT_TRUE(store);
  const auto differences = store->compare("2024-03-07T21-05-09");
  ASSERT_TRUE(differences) << differences.error().message();
  EXPECT_EQ(*differences, 2U);
  EXPECT_EQ(console.out_lines(),
            (std::vector<std::string>{"    2 difference(s) under Documents",
                                      "    skipped " + (dir / "notes.txt").string() +
                                          " (rclone verify supports directory sources)"}));
  EXPECT_EQ(fake.count("backend"), 1U);
  EXPECT_EQ(fake.count("check"), 2U);

  // With files alone there is nothing for rclone to check, so the store does not even ask for the
  // features. The new fake has to stay without a single call.
  target.sources = {"~/notes.txt"};
  FakeRclone files_only;
  store = open_store(target, files_only, console);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->compare("2024-03-07T21-05-09"));
  EXPECT_TRUE(files_only.calls.empty());
}

// What rclone 1.60 printed when a normal user copied sources it could not read (captured):
// only sources that could not be opened make a copy of the rest; any other fault, or a count
// of errors that the unreadable paths do not explain, keeps the copy a failure.
TEST(RcloneUnreadable, OnlySourcesThatCouldNotBeOpened) {
  const struct {
    const char* label;
    const char* fixture;
    // The last case names a folder whose path is merely the beginning of the real source's text.
    // "/tmp/u3cap/sr" is no parent of "/tmp/u3cap/src/locked", so paths must be compared by whole
    // components and not as strings.
    std::string source;
    // In rclone's order and without repeats: three attempts report each path three times, yet it
    // appears once. The source's trailing slash makes no difference to the paths.
    std::optional<std::vector<std::string>> paths;
  } cases[] = {
      {"a file and a folder, three attempts", "copy_unreadable.txt", "/tmp/u3cap/src",
       std::vector<std::string>{"/tmp/u3cap/src/secret.txt", "/tmp/u3cap/src/locked"}},
      {"the same with the source's trailing slash", "copy_unreadable.txt", "/tmp/u3cap/src/",
       std::vector<std::string>{"/tmp/u3cap/src/secret.txt", "/tmp/u3cap/src/locked"}},
      {"a single file", "copyto_unreadable.txt", "/tmp/u3cap/src/secret.txt",
       std::vector<std::string>{"/tmp/u3cap/src/secret.txt"}},
      {"the source folder itself, not retried", "copy_unreadable_source_folder.txt",
       "/tmp/u3cap/src/locked", std::vector<std::string>{"/tmp/u3cap/src/locked"}},
      {"a destination that refused a write too", "copy_unreadable_and_unwritable.txt",
       "/tmp/u3cap/src", std::nullopt},
      {"a folder whose entries cannot be looked at: an error of another kind",
       "copy_unlistable_folder.txt", "/tmp/u3cap/src2", std::nullopt},
      {"paths outside the source", "copy_unreadable.txt", "/tmp/u3cap/sr", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // As the runner keeps them: every line that ends so, and the last lines.
    std::vector<std::string> collected;
    std::vector<std::string> lines;
    for (const auto& line : test::lines_of(fixture(c.fixture))) {
      if (line.empty()) {
        continue;
      }
      lines.push_back(line);
      if (line.ends_with(denied_line)) {
        collected.push_back(line);
      }
    }
    // At most the last 40 lines. The minimum keeps a short capture from reaching back before its
    // first line, and the cast makes the unsigned size fit for iterator arithmetic.
    const std::vector<std::string> tail(
        lines.end() - static_cast<long>(std::min<std::size_t>(lines.size(), 40)), lines.end());
    EXPECT_EQ(only_unreadable(collected, tail, c.source), c.paths);
  }
  // The closing line is what counts the errors: without it nothing is trusted.
  const auto lines = test::lines_of(fixture("copy_unreadable.txt"));
  // Here all lines are passed as the first argument, which does no harm because those with another
  // ending are passed over. What is missing is the closing line with the count, so the denied
  // paths cannot be shown to explain the whole failure.
  EXPECT_EQ(only_unreadable(lines, {"Transferred: 4 B / 4 B"}, "/tmp/u3cap/src"), std::nullopt);
}

// What rclone 1.60 said when its server could not be reached, and when it could and refused:
// only the first kind makes an optional target's destination absent.
TEST(RcloneUnreachable, OnlyADialThatReachedNoServer) {
  // The whole of stderr has to be searched. In the s3 case the refused connection stands in the
  // middle and the closing line no longer mentions it. A reset connection is reported for a read
  // and not for a dial, so there the server had been reached.
  const struct {
    const char* label;
    std::string err;
    bool unreachable;
  } cases[] = {
      {"webdav refused",
       "2027/01/03 16:37:40 Failed to create file system for \"dav:backups\": read metadata "
       "failed: Propfind \"http://127.0.0.1:1/backups\": dial tcp 127.0.0.1:1: connect: "
       "connection refused\n",
       true},
      {"webdav name that does not resolve",
       "2027/01/03 16:37:40 Failed to create file system for \"dav:backups\": read metadata "
       "failed: Propfind \"http://no-such-host.invalid:8080/backups\": dial tcp: lookup "
       "no-such-host.invalid on 10.255.255.53:53: no such host\n",
       true},
      {"ftp refused",
       "2027/01/03 16:37:53 Failed to create file system for \":ftp:backups\": NewFs: failed to "
       "make FTP connection to \"127.0.0.1:1\": dial tcp 127.0.0.1:1: connect: connection "
       "refused\n",
       true},
      {"ftp without a route",
       "2027/01/03 16:37:53 Failed to create file system for \":ftp:backups\": NewFs: failed to "
       "make FTP connection to \"192.0.2.1:21\": dial tcp 192.0.2.1:21: connect: no route to "
       "host\n",
       true},
      {"s3 refused, its cause on a line of its own",
       "2027/01/03 16:38:07 ERROR : : error listing: RequestError: send request failed\n"
       "caused by: Get \"http://127.0.0.1:1/bucket?delimiter=%2F&max-keys=1000&prefix=x%2F\": "
       "dial tcp 127.0.0.1:1: connect: connection refused\n"
       "2027/01/03 16:38:07 Failed to lsf with 2 errors: last error was: error in ListJSON: "
       "RequestError: send request failed\n",
       true},
      {"timed out",
       "2027/01/03 16:40:00 Failed to create file system for \"dav:backups\": read metadata "
       "failed: Propfind \"http://192.0.2.1:8080/backups\": dial tcp 192.0.2.1:8080: i/o "
       "timeout\n",
       true},
      {"ftp login refused",
       "2026/12/21 04:13:59 Failed to create file system for \":ftp:backups\": NewFs: failed to "
       "make FTP connection to \"127.0.0.1:2121\": 530 Authentication failed.\n",
       false},
      {"webdav login refused",
       "2027/01/03 16:41:00 Failed to create file system for \"dav:backups\": read metadata "
       "failed: 401 Unauthorized\n",
       false},
      {"missing folder",
       "2027/01/03 16:37:40 ERROR : : error listing: directory not found\n"
       "2027/01/03 16:37:40 Failed to lsf with 2 errors: last error was: error in ListJSON: "
       "directory not found\n",
       false},
      {"full disk", "2027/01/03 16:42:00 ERROR : a.txt: Failed to copy: 507 Insufficient Storage\n",
       false},
      {"connection reset by a server that answered",
       "2027/01/03 16:42:00 ERROR : a.txt: Failed to copy: read tcp 127.0.0.1:5000->"
       "127.0.0.1:8080: read: connection reset by peer\n",
       false},
      {"nothing said", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(unreachable(c.err), c.unreachable);
  }
}

// The tool line, then one read-only listing of the (crypt) root when rclone is there; a root
// that is not there under the key is looked for as a backup looks for it, and fails where a
// backup would refuse the stored snapshots.
TEST(RcloneVerify, VersionProbeThenOneListingOfTheRoot) {
  Target target = rclone_target("cloud", "myremote", "backups");
  // With a passphrase set, the root is "kcrypt:cloud", but the success line still names the
  // unencrypted place "myremote:backups/cloud", which is the one a user knows from the
  // configuration.
  target.crypt_password = "cpw";
  const std::string tool_ok = "  ✓ rclone backend → myremote:backups/cloud";
  const std::string missing =
      "  ✗ rclone not installed (apt install rclone, or https://rclone.org)";
  // The three call lists build on each other. A root that can be listed, or that fails for a
  // reason other than being absent, ends the probe after two calls. An absent one leads on to the
  // destination folder, and if that holds a folder of the target's name, the unencrypted root is
  // listed too.
  const std::vector<std::string> root = {"rclone version", "rclone lsf kcrypt:cloud"};
  std::vector<std::string> dest = root;
  dest.emplace_back("rclone lsf myremote:backups");
  std::vector<std::string> plain = dest;
  plain.emplace_back("rclone lsf myremote:backups/cloud");
  // Status 3 without output, a folder that does not exist. It also fills the answers a case does
  // not expect to be asked for; the list of calls in `ran` would show it if they were.
  const Result<Exit> absent = exited(3);
  const struct {
    const char* label;
    // A non-zero exit of the version probe is reported the same way as a program that could not
    // start, and in both cases no listing follows.
    Result<Exit> version;
    Result<Exit> listing;
    Result<Exit> dest_listing;
    Result<Exit> plain_listing;
    bool passed;
    std::vector<std::string> lines;
    std::vector<std::string> ran;
  } cases[] = {
      {"installed, root holds snapshots",
       exited(0, "rclone v1.60.1\n"),
       exited(0),
       absent,
       absent,
       true,
       {tool_ok, "  ✓ remote reachable"},
       root},
      {"installed, root not there yet",
       exited(0),
       exited(3),
       absent,
       absent,
       true,
       {tool_ok, "  ✓ remote reachable (no snapshots yet)"},
       dest},
      {"another key wrote the snapshots",
       exited(0),
       exited(3),
       exited(0, "cloud/\nskarvel-encrypted-" + std::string(16, '0') + "\n" +
                     key_check::note_file(target) + "\n"),
       absent,
       false,
       {tool_ok, "  ✗ the encryption passphrase (or salt) does not open the snapshots stored at "
                 "myremote:backups"},
       dest},
      {"unencrypted snapshots under the target's name",
       exited(0),
       exited(3),
       exited(0, "cloud/\n"),
       exited(0, "2024-03-07T21-05-09/\n"),
       false,
       {tool_ok, "  ✗ target 'cloud' has an encryption passphrase now, but the snapshots already "
                 "stored at myremote:backups are not encrypted — nothing was changed"},
       plain},
      {"the destination folder cannot be listed",
       exited(0),
       exited(3),
       exited(1, "",
              "2026/12/21 04:13:59 ERROR : : error listing: 403 Forbidden\n"
              "2026/12/21 04:13:59 Failed to lsf with 2 errors: last error was: error in "
              "ListJSON: 403 Forbidden\n"),
       absent,
       false,
       {tool_ok,
        "  ✗ remote: could not list myremote:backups: Failed to lsf with 2 errors: last error "
        "was: error in ListJSON: 403 Forbidden"},
       dest},
      {"installed, remote refuses",
       exited(0),
       exited(1, "",
              "2026/12/21 04:13:56 NOTICE: Config file \"/x/rclone.conf\" not found - using "
              "defaults\n2026/12/21 04:13:59 Failed to create file system for \"kcrypt:cloud\": "
              "couldn't connect: 530 Authentication failed.\n"),
       absent,
       absent,
       false,
       {tool_ok, "  ✗ remote: couldn't connect: 530 Authentication failed."},
       root},
      {"installed, listing killed",
       exited(0),
       signalled(),
       absent,
       absent,
       false,
       {tool_ok, "  ✗ remote: rclone was killed by SIGKILL"},
       root},
      {"missing", start_failure(), exited(0), absent, absent, false, {missing}, {"rclone version"}},
      {"broken", exited(2), exited(0), absent, absent, false, {missing}, {"rclone version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    // The listings differ only in the path, so the answer is picked by it: the destination folder,
    // the unencrypted root below it, and for any other path the crypt root.
    fake.hook = [&](const Command& command) -> std::optional<Result<Exit>> {
      if (command.argv[1] == "version") {
        return c.version;
      }
      if (command.argv[1] == "lsf") {
        if (command.argv[2] == "myremote:backups") {
          return c.dest_listing;
        }
        if (command.argv[2] == "myremote:backups/cloud") {
          return c.plain_listing;
        }
        return c.listing;
      }
      return std::nullopt;
    };
    test::Recorder console;
    const auto store = open_store(target, fake, console);
    ASSERT_TRUE(store);
    // Opening the store has already made the obscure call for the passphrase. The two counts are
    // taken here because one includes such calls and the other leaves them out.
    const std::size_t before = fake.calls.size();
    const std::size_t tools_before = fake.tool_lines().size();
    EXPECT_EQ(store::report(console, store->verify()), c.passed);
    EXPECT_EQ(console.out_lines(), c.lines);
    // The probe runs without the target's environment; the listings go through the crypt
    // remote and the storage and write nothing.
    ASSERT_GT(fake.calls.size(), before);
    // The first call after opening is the version probe. It must work without the target's
    // variables, as it only asks whether the program can be run.
    EXPECT_TRUE(fake.calls[before].env.empty());
    for (std::size_t k = before; k < fake.calls.size(); ++k) {
      EXPECT_EQ(fake.calls[k].in, process::In::null);
    }
    const auto tools = fake.tool_lines();
    // Cuts off whatever ran before the probe, so that the comparison covers the calls of verify
    // alone.
    const std::vector<std::string> ran(tools.begin() + static_cast<long>(tools_before),
                                       tools.end());
    EXPECT_EQ(ran, c.ran);
  }
}

} // namespace
} // namespace skarvel::rclone
