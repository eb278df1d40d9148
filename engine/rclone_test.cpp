/*
 * Tests the rclone layer from path building up to whole backup, cleanup and check runs. Most tests
 * are tables of cases, each looped under a SCOPED_TRACE label so that a failure names its row.
 * Runs go through a process::Runner, usually that of FakeRclone, which records each command and
 * answers from fields the test sets beforehand; the assertions then compare the recorded commands,
 * the printed text and the result. One test runs the real rclone tool and needs it installed.
 * Backup tests also need real files under a temporary HOME, since the choice between "copy" and
 * "copyto" asks the file system.
 */
#include "engine/rclone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/snapshot.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/support.hpp"

namespace skarvel::rclone {
namespace {

using process::Command;
using process::Exit;

// Builds the path from the source directory, so the tests can be started from any working
// directory.
std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/fixtures/rclone" / name);
}

// Leaves sources, excludes and secrets untouched, so a test sets just the fields it is about. An
// empty `host` makes `dest` a local path.
Target rclone_target(std::string name, std::string host, std::string dest) {
  Target target;
  target.name = std::move(name);
  target.backend = Backend::rclone;
  target.host = std::move(host);
  target.dest = std::move(dest);
  target.port = 0;
  return target;
}

// Starts from rclone_target and changes backend and user. The port stays 0, which the environment
// tests expect to see as "21".
Target ftp_target(std::string name, std::string dest) {
  Target target = rclone_target(std::move(name), "ftp.example.org", std::move(dest));
  target.backend = Backend::ftp;
  target.user = "bob";
  return target;
}

using test::exited;
using test::signalled;

// A scripted rclone: "obscure" answers "obs(<secret>)", "lsf" and "backend features" answer
// what the test set, everything else succeeds unless `hook` says otherwise. Every call is
// recorded.
class FakeRclone {
public:
  // The answer fields are read at the time of each call, so a test may set them at any point
  // before the run. They do not change by themselves: two listings in one run get the same text.
  std::string lsf_out;
  int lsf_code = 0;
  // By default the remote copies on the server and keeps times, so --copy-dest is in use unless a
  // test replaces this.
  std::string features_out = fixture("features_webdav_owncloud.json");
  int features_code = 0;
  bool obscure_fails = false;
  // Asked before the standard answers. Returning nullopt falls through to them, so a hook needs to
  // handle only the commands it wants to fail.
  std::function<std::optional<Result<Exit>>(const Command&)> hook;
  // Holds the commands in the order they were started, including those a hook answered.
  std::vector<Command> calls;

  process::Runner runner() {
    // Captures `this`, so the fake must outlive the runner and stay where it is.
    return [this](const Command& command) { return answer(command); };
  }

  // The argv of every call but the obscure ones, rendered.
  std::vector<std::string> tool_lines() const {
    std::vector<std::string> lines;
    for (const auto& call : calls) {
      // Obscuring is preparation and would clutter the expected sequences. A test that cares about
      // it uses count("obscure") or reads `calls`.
      if (call.argv.size() > 1 && call.argv[1] == "obscure") {
        continue;
      }
      lines.push_back(render({call.argv[0], {call.argv.begin() + 1, call.argv.end()}}));
    }
    return lines;
  }

  std::size_t count(const std::string& subcommand) const {
    std::size_t n = 0;
    for (const auto& call : calls) {
      // Compares the whole word, so counting "copy" does not include "copyto".
      n += call.argv.size() > 1 && call.argv[1] == subcommand ? 1 : 0;
    }
    return n;
  }

private:
  Result<Exit> answer(const Command& command) {
    // Recorded before the hook gets its say, so a command scripted to fail still shows up in
    // `calls`.
    calls.push_back(command);
    if (hook) {
      if (auto scripted = hook(command)) {
        return std::move(*scripted);
      }
    }
    // `at` throws when a command has no subcommand, which makes such a call fail the test instead
    // of getting an answer.
    const std::string& sub = command.argv.at(1);
    if (sub == "obscure") {
      // Wrapping the input shows which secret ended up in which variable. The newline imitates the
      // tool's output and has to be trimmed by the code under test.
      return obscure_fails ? exited(1) : exited(0, "obs(" + command.input + ")\n");
    }
    if (sub == "lsf") {
      return exited(lsf_code, lsf_out);
    }
    if (sub == "backend") {
      return exited(features_code, features_out);
    }
    // Reached by touch, copy, copyto, deletefile and purge, among others: they succeed and print
    // nothing.
    return exited(0);
  }
};

// Carries the "could not start rclone" context already. Some tests use the bare ENOENT error
// instead, to show that the message comes out the same and the context is not doubled.
Result<Exit> start_failure() { return Error::from_errno(ENOENT).context("could not start rclone"); }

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
  Target encrypted_ftp = ftp_target("offsite", "/backups/");
  // The reference is never resolved in this test. Being non-blank is enough to switch the root to
  // "kcrypt:".
  encrypted_ftp.crypt_password = "keyring:";
  Target blank_crypt = rclone_target("cloud", "", "/mnt/usb/");
  blank_crypt.crypt_password = "   ";
  // The columns are base, root and features_remote. Only encryption makes root differ from base:
  // the encrypted ftp target keeps ":ftp:backups/offsite" as its base while its root becomes
  // "kcrypt:offsite".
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
    // Snapshot, marker, purge and list arguments must all start from root, so the encrypted row
    // proves that none of them uses the plain path by mistake.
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

TEST(RcloneBasename, LastComponentOfTheExpandedSource) {
  // Fixes what "~" expands to, so the bare "~" case can expect the last component of this HOME.
  const test::EnvVarOverride home("HOME", "/home/ulvek");
  // "/srv/.." resolves to the file system root and has no name left, hence "data", while
  // "/srv/photos/." still ends in "photos". In the last row the byte FF is not valid UTF-8 and
  // becomes the replacement character, three bytes long.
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
// Environment, obscuring, preflight

TEST(RcloneEnv, PairsInOrderForEachKindOfTarget) {
  struct Case {
    const char* label;
    Target target;
    Env expected;
  };
  // The blanks around host and user must be gone in the expected pairs, and the port left at 0
  // must come out as "21".
  Target ftp_default_port = ftp_target("offsite", "/backups/");
  ftp_default_port.host = " ftp.example.org ";
  ftp_default_port.user = " bob ";
  ftp_default_port.password = "pw";
  Target ftp_blank_password = ftp_target("offsite", "/backups/");
  ftp_blank_password.port = 2121;
  // White space only counts as no password, so what gets obscured is the empty text rather than
  // the blanks.
  ftp_blank_password.password = "  \t";
  Target ftp_empty_literal = ftp_target("offsite", "/backups/");
  // Unlike the blank password, this reference is set but resolves to nothing. Both must lead to
  // the same pairs.
  ftp_empty_literal.password = "literal:";
  Target encrypted_ftp = ftp_target("offsite", "/backups/");
  encrypted_ftp.crypt_password = "cpw";
  Target salted_remote = rclone_target("cloud", " myremote ", "backups//");
  salted_remote.crypt_password = "cpw";
  salted_remote.crypt_salt = "salt";
  Target encrypted_local = rclone_target("cloud", "", "/mnt/usb/");
  // The trailing space belongs to the secret: what follows "literal:" is taken as it stands, so
  // "obs(cpw )" is expected.
  encrypted_local.crypt_password = "literal:cpw ";
  const std::vector<Case> cases = {
      {"local path", rclone_target("cloud", "", "/mnt/usb/"), {}},
      {"ftp, port 0, password",
       ftp_default_port,
       {{"RCLONE_FTP_HOST", "ftp.example.org"},
        {"RCLONE_FTP_USER", "bob"},
        {"RCLONE_FTP_PORT", "21"},
        {"RCLONE_FTP_DISABLE_MLSD", "true"},
        {"RCLONE_FTP_PASS", "obs(pw)"}}},
      // Without a password rclone still needs the variable: the obscured empty text.
      {"ftp, blank password",
       ftp_blank_password,
       {{"RCLONE_FTP_HOST", "ftp.example.org"},
        {"RCLONE_FTP_USER", "bob"},
        {"RCLONE_FTP_PORT", "2121"},
        {"RCLONE_FTP_DISABLE_MLSD", "true"},
        {"RCLONE_FTP_PASS", "obs()"}}},
      // A set reference that resolves to the empty password logs in without one, too.
      {"ftp, password resolving to empty",
       ftp_empty_literal,
       {{"RCLONE_FTP_HOST", "ftp.example.org"},
        {"RCLONE_FTP_USER", "bob"},
        {"RCLONE_FTP_PORT", "21"},
        {"RCLONE_FTP_DISABLE_MLSD", "true"},
        {"RCLONE_FTP_PASS", "obs()"}}},
      {"encrypted ftp",
       encrypted_ftp,
       {{"RCLONE_FTP_HOST", "ftp.example.org"},
        {"RCLONE_FTP_USER", "bob"},
        {"RCLONE_FTP_PORT", "21"},
        {"RCLONE_FTP_DISABLE_MLSD", "true"},
        {"RCLONE_FTP_PASS", "obs()"},
        {"RCLONE_CONFIG_KCRYPT_TYPE", "crypt"},
        {"RCLONE_CONFIG_KCRYPT_REMOTE", ":ftp:backups"},
        {"RCLONE_CONFIG_KCRYPT_PASSWORD", "obs(cpw)"}}},
      {"encrypted remote with salt",
       salted_remote,
       {{"RCLONE_CONFIG_KCRYPT_TYPE", "crypt"},
        {"RCLONE_CONFIG_KCRYPT_REMOTE", "myremote:backups"},
        {"RCLONE_CONFIG_KCRYPT_PASSWORD", "obs(cpw)"},
        {"RCLONE_CONFIG_KCRYPT_PASSWORD2", "obs(salt)"}}},
      {"encrypted local path",
       encrypted_local,
       {{"RCLONE_CONFIG_KCRYPT_TYPE", "crypt"},
        {"RCLONE_CONFIG_KCRYPT_REMOTE", "/mnt/usb"},
        {"RCLONE_CONFIG_KCRYPT_PASSWORD", "obs(cpw )"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new fake for each row, so the loop over its calls sees only the commands of this target.
    FakeRclone fake;
    const auto env = env_for(c.target, fake.runner());
    ASSERT_TRUE(env) << env.error().message();
    // Compares the whole sequence: a different order or an extra pair fails as well as a wrong
    // value.
    EXPECT_EQ(*env, c.expected);
    // Every secret went through stdin of "rclone obscure -", never an argument.
    for (const auto& call : fake.calls) {
      // Since argv must equal these three words, the secret can have travelled only through the
      // input. The environment has to be empty too, as obscuring comes before the pairs exist.
      EXPECT_EQ(call.argv, (std::vector<std::string>{"rclone", "obscure", "-"}));
      EXPECT_EQ(call.in, process::In::data);
      EXPECT_EQ(call.err, process::Out::discard);
      EXPECT_TRUE(call.env.empty());
    }
  }
}

// env_for does not treat failed obscuring as an error and passes an empty value on. Reporting that
// failure is the job of preflight.
TEST(RcloneEnv, ObscuringFailureLeavesAnEmptyValue) {
  Target target = rclone_target("cloud", "", "/mnt/usb");
  target.crypt_password = "cpw";
  FakeRclone fake;
  fake.obscure_fails = true;
  const auto env = env_for(target, fake.runner());
  ASSERT_TRUE(env);
  // The password is the third pair, after TYPE and REMOTE.
  EXPECT_EQ(env->at(2), (std::pair<std::string, std::string>{"RCLONE_CONFIG_KCRYPT_PASSWORD", ""}));
}

// The variable is removed first, so a value from the developer's shell cannot make the references
// resolve. Each message has to name the target, the field and the variable.
TEST(RcloneEnv, UnresolvableSecretIsTheError) {
  ::unsetenv("SKARVEL_TEST_UNSET_SECRET");
  struct Case {
    const char* label;
    Target target;
    std::string message;
  };
  Target crypt = rclone_target("cloud", "", "/mnt/usb");
  crypt.crypt_password = "env:SKARVEL_TEST_UNSET_SECRET";
  Target ftp = ftp_target("offsite", "/");
  // The blanks around the reference must not appear in the message.
  ftp.password = " env:SKARVEL_TEST_UNSET_SECRET ";
  // The passphrase reference is bad as well, so this target shows which of two problems is
  // reported: the ftp password comes first.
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
    const auto env = env_for(c.target, fake.runner());
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message(), c.message);
  }
  // The preflight reports the same resolution errors, unchanged (the salt is not checked).
  FakeRclone fake;
  // Taking the texts from `cases` ties both entry points to one wording.
  EXPECT_EQ(preflight(crypt, fake.runner()).error().message(), cases[0].message);
  EXPECT_EQ(preflight(ftp, fake.runner()).error().message(), cases[1].message);
  // With an unresolvable salt the preflight still succeeds, so that error appears only when
  // env_for builds the pairs.
  EXPECT_TRUE(preflight(salt, fake.runner()));
}

TEST(RcloneObscure, FailuresGiveTheEmptyText) {
  // Three different ways to fail, one expected result. The row with exit code 2 also prints
  // something, which must not be taken for an obscured value.
  const struct {
    const char* label;
    Result<Exit> exit;
  } cases[] = {
      {"cannot start", start_failure()},
      {"non-zero exit", exited(2, "garbage\n")},
      {"killed", signalled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Captures the row by reference, which works because the runner does not live beyond this turn
    // of the loop.
    const process::Runner runner = [&](const Command&) { return c.exit; };
    EXPECT_EQ(obscure("secret", runner), "");
  }
  // For an empty secret, the flag shows that the result is given without starting the tool at all.
  bool started = false;
  const process::Runner runner = [&](const Command&) -> Result<Exit> {
    started = true;
    return exited(0, "x");
  };
  EXPECT_EQ(obscure("", runner), "");
  EXPECT_FALSE(started);
  // The output is trimmed on both sides, and the invalid byte FF becomes the three-byte
  // replacement character.
  const process::Runner padded = [](const Command&) -> Result<Exit> {
    return exited(0, "  abc\xff\n");
  };
  EXPECT_EQ(obscure("secret", padded), "abc\xEF\xBF\xBD");
}

// Runs the installed rclone instead of a fake, because only the tool itself can prove that the
// obscured text is readable to it.
TEST(RcloneObscure, RealToolRoundTrip) {
  test::TempDir dir;
  const auto config = test::isolate_rclone_config(dir.path());
  const std::string obscured = obscure("s3cret pass");
  // An empty result carries no reason, so the same command is run again with its error output
  // available for the failure message.
  if (obscured.empty()) {
    // Show why the tool refused: obscure itself hides its stderr.
    process::Command probe{{"rclone", "obscure", "-"}, {}, process::In::data, "s3cret pass"};
    const auto exit = process::run(probe);
    FAIL() << "rclone obscure gave nothing: "
           << (exit ? fmt::format("exit {}: {}", exit->code, exit->err) : exit.error().message());
  }
  // A tool that echoed its input would pass the test for an empty result; this rules it out.
  EXPECT_EQ(obscured.find("s3cret"), std::string::npos);
  // rclone itself must read the value back as the plaintext (the argument here is the
  // obscured form, which is what the environment carries anyway; it may start with "-").
  auto revealed = process::run({{"rclone", "reveal", "--", obscured}});
  ASSERT_TRUE(revealed);
  EXPECT_EQ(revealed->out, "s3cret pass\n") << revealed->err;
}

TEST(RclonePreflight, MessagesWhenObscuringFails) {
  Target ftp = ftp_target("offsite", "/");
  ftp.password = "pw";
  Target crypt = rclone_target("cloud", "", "/mnt/usb");
  crypt.crypt_password = "cpw";
  // Copies the ftp target and adds a passphrase, so both secrets need obscuring and the order of
  // the two steps becomes visible.
  Target both = ftp;
  both.crypt_password = "cpw";
  const struct {
    const char* label;
    // A reference to the locals above, which stay alive for the whole loop.
    const Target& target;
    const char* message;
  } cases[] = {
      {"ftp password", ftp,
       "could not obscure the FTP password — is rclone installed and working?"},
      {"passphrase", crypt,
       "could not obscure the encryption passphrase — is rclone installed and working?"},
      {"ftp first", both, "could not obscure the FTP password — is rclone installed and working?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // No command can be started, so each row fails at the first secret it has to obscure.
    const process::Runner missing = [](const Command&) { return start_failure(); };
    const auto checked = preflight(c.target, missing);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
  }
  FakeRclone fake;
  Target blank = ftp_target("offsite", "/");
  blank.password = "   ";
  EXPECT_TRUE(preflight(blank, fake.runner()));
  EXPECT_TRUE(preflight(both, fake.runner()));
  // Both targets share this fake. The blank password starts nothing and the target with two
  // secrets starts two commands, which makes 2 in total.
  EXPECT_EQ(fake.count("obscure"), 2U);
}

// ---------------------------------------------------------------------------------------------
// Remote features

TEST(RcloneFeatures, ReadsCapturedOutput) {
  // Separates an answer that lacks support from no answer at all: "{}" gives Features with nothing
  // set, while an array, an error text or empty output gives nullopt.
  const struct {
    const char* label;
    std::string json;
    std::optional<Features> expected;
  } cases[] = {
      {"local", fixture("features_local.json"),
       Features{false,
                true,
                {"md5", "sha1", "whirlpool", "crc32", "sha256", "dropbox", "hidrive", "mailru",
                 "quickxor"}}},
      {"plain webdav: copies, keeps no times, no hashes", fixture("features_webdav.json"),
       Features{true, false, {}}},
      {"webdav told it is owncloud", fixture("features_webdav_owncloud.json"),
       Features{true, true, {"md5", "sha1"}}},
      {"ftp", fixture("features_ftp.json"), Features{false, true, {}}},
      {"crypt over plain webdav", fixture("features_crypt_webdav.json"), Features{true, false, {}}},
      {"no members", "{}", Features{false, false, {}}},
      {"Copy not a boolean", R"({"Precision": 1, "Features": {"Copy": "true"}})",
       Features{false, true, {}}},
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
  // The boundary row is one below the value for unsupported times, 3153600000000000000, and must
  // still count as keeping them. In the row with Precision 1.5 neither member has a usable type,
  // so both flags stay false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_features(c.json), c.expected);
  }
}

TEST(RcloneFeatures, QueryFailuresAnswerFalse) {
  const Target target = rclone_target("cloud", "dav", "backups");
  {
    // The default answer both copies and keeps times, so both questions are answered with yes.
    FakeRclone fake;
    EXPECT_TRUE(supports_server_side_copy(target, fake.runner()));
    EXPECT_TRUE(copy_dest_safe(target, fake.runner()));
    // Each question runs its own query, so two identical lines are expected. Only "dav:" is asked,
    // without the folder.
    EXPECT_EQ(fake.tool_lines(), (std::vector<std::string>{"rclone backend features dav:",
                                                           "rclone backend features dav:"}));
    EXPECT_EQ(fake.calls[0].in, process::In::null);
    EXPECT_EQ(fake.calls[0].out, process::Out::capture);
  }
  {
    FakeRclone fake;
    // This remote copies on the server but keeps no times: the first question is still true, the
    // second must become false.
    fake.features_out = fixture("features_webdav.json");
    EXPECT_TRUE(supports_server_side_copy(target, fake.runner()));
    EXPECT_FALSE(copy_dest_safe(target, fake.runner()));
  }
  {
    FakeRclone fake;
    // The output is still a valid answer, so only the exit code can make this false.
    fake.features_code = 1;
    EXPECT_FALSE(supports_server_side_copy(target, fake.runner()));
  }
  {
    FakeRclone fake;
    fake.features_out = "not json";
    EXPECT_FALSE(copy_dest_safe(target, fake.runner()));
  }
  {
    const process::Runner missing = [](const Command&) { return start_failure(); };
    EXPECT_FALSE(supports_server_side_copy(target, missing));
  }
  {
    ::unsetenv("SKARVEL_TEST_UNSET_SECRET");
    Target encrypted = target;
    // The reference cannot be resolved, so there is no usable environment. The answer must be
    // false without a query having been started.
    encrypted.crypt_password = "env:SKARVEL_TEST_UNSET_SECRET";
    FakeRclone fake;
    EXPECT_FALSE(supports_server_side_copy(encrypted, fake.runner()));
    EXPECT_EQ(fake.count("backend"), 0U);
  }
}

// ---------------------------------------------------------------------------------------------
// Backup commands

class RcloneBackup : public ::testing::Test {
protected:
  void SetUp() override {
    // The files must really exist, because a regular file is copied with "copyto" and everything
    // else with "copy".
    test::write_file(m_home / "Documents/report.odt", "r");
    test::write_file(m_home / "notes.txt", "n");
    m_target = rclone_target("cloud", "myremote", "backups");
    // One folder and one single file, so each run contains both kinds of copy. The tilde resolves
    // through the HOME override below.
    m_target.sources = {"~/Documents", "~/notes.txt"};
    m_target.exclude = {"*.tmp"};
    m_target.bwlimit = "2M";
  }

  std::vector<std::string> lines(const std::vector<Invocation>& calls) const {
    std::vector<std::string> out;
    for (const auto& call : calls) {
      // The prefix equals what run_target prints in front of each command.
      out.push_back("$ " + render(call));
    }
    return out;
  }

  std::string home() const { return m_home.string(); }

  // The order of these members matters: the next two are initialized from m_dir, so it has to be
  // declared first. Destruction goes the other way, and the HOME override ends before the
  // directory does.
  test::TempDir m_dir;
  std::filesystem::path m_home = m_dir.path() / "home";
  test::EnvVarOverride m_home_env{"HOME", (m_dir.path() / "home").string()};
  Target m_target;
};

TEST_F(RcloneBackup, CopyCommandsPerSource) {
  const std::string h = home();
  // Combines several edge cases: a pattern with a space, a blank bandwidth limit that must produce
  // no option, a source that does not exist and one with a trailing slash.
  Target spaced = m_target;
  spaced.exclude = {"My Stuff/**", "*.tmp"};
  spaced.bwlimit = "  ";
  spaced.sources = {h + "/missing", h + "/Documents/"};
  Target empty = m_target;
  empty.sources.clear();
  const struct {
    const char* label;
    // Refers to the targets above instead of copying them, so they must not change before the loop
    // has finished.
    const Target& target;
    std::optional<std::string> previous;
    DryRun dry_run;
    std::vector<std::string> expected;
  } cases[] = {
      {"with a previous snapshot",
       m_target,
       "2024-03-06T21-00-00",
       DryRun::no,
       {"$ rclone copy -v --exclude=*.tmp --bwlimit=2M --copy-dest "
        "myremote:backups/cloud/2024-03-06T21-00-00/Documents -- " +
            h + "/Documents myremote:backups/cloud/2024-03-07T21-05-09/Documents",
        "$ rclone copyto -v --bwlimit=2M -- " + h +
            "/notes.txt myremote:backups/cloud/2024-03-07T21-05-09/notes.txt"}},
      {"dry run, first snapshot",
       m_target,
       std::nullopt,
       DryRun::yes,
       {"$ rclone copy --dry-run -v --exclude=*.tmp --bwlimit=2M -- " + h +
            "/Documents myremote:backups/cloud/2024-03-07T21-05-09/Documents",
        "$ rclone copyto --dry-run -v --bwlimit=2M -- " + h +
            "/notes.txt myremote:backups/cloud/2024-03-07T21-05-09/notes.txt"}},
      {"missing source is a folder; blank bwlimit; quoted pattern",
       spaced,
       "2024-03-06T21-00-00",
       DryRun::no,
       {"$ rclone copy -v '--exclude=My Stuff/**' --exclude=*.tmp --copy-dest "
        "myremote:backups/cloud/2024-03-06T21-00-00/missing -- " +
            h + "/missing myremote:backups/cloud/2024-03-07T21-05-09/missing",
        "$ rclone copy -v '--exclude=My Stuff/**' --exclude=*.tmp --copy-dest "
        "myremote:backups/cloud/2024-03-06T21-00-00/Documents -- " +
            h + "/Documents/ myremote:backups/cloud/2024-03-07T21-05-09/Documents"}},
      {"no sources", empty, "2024-03-06T21-00-00", DryRun::no, {}},
  };
  // The single file gets neither --exclude nor --copy-dest. For "/Documents/" the slash stays in
  // the source argument, but the destination folder is plain "Documents".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lines(backup_cmds(c.target, "2024-03-07T21-05-09", c.previous, c.dry_run)),
              c.expected);
  }
  // The pattern with a space stays one argument.
  const auto calls = backup_cmds(spaced, "2024-03-07T21-05-09", std::nullopt, DryRun::no);
  // Index 2 follows "copy" and "-v". The rendered text shows quotes around this argument, while
  // the argument itself must hold none.
  EXPECT_EQ(calls.at(0).args.at(2), "--exclude=My Stuff/**");
}

TEST_F(RcloneBackup, RunCommandsChooseThePreviousSnapshot) {
  const std::string h = home();
  const std::string name = "2024-03-07T21-05-09";
  // The four expected lines are built once; between the rows only the --copy-dest part of the
  // folder copy changes.
  const std::string touch = "rclone touch myremote:backups/cloud/" + name + ".incomplete";
  const std::string deletefile = "rclone deletefile myremote:backups/cloud/" + name + ".incomplete";
  const std::string file_copy = "rclone copyto -v --bwlimit=2M -- " + h +
                                "/notes.txt myremote:backups/cloud/" + name + "/notes.txt";
  // An empty `previous` stands for a full upload without --copy-dest.
  const auto folder_copy = [&](const std::string& previous) {
    std::string line = "rclone copy -v --exclude=*.tmp --bwlimit=2M ";
    if (!previous.empty()) {
      line += "--copy-dest myremote:backups/cloud/" + previous + "/Documents ";
    }
    return line + "-- " + h + "/Documents myremote:backups/cloud/" + name + "/Documents";
  };
  // The newest folder by time, 22-00-00, has a marker and is out. "old" and "zzz" sort after any
  // date but are not snapshot times, and notes.txt is a file. That leaves 2024-03-06T21-00-00.
  const std::string listed = "2024-03-05T10-00-00/\n2024-03-06T21-00-00/\nold/\nzzz/\n"
                             "2024-03-06T22-00-00/\n2024-03-06T22-00-00.incomplete\nnotes.txt\n";
  const struct {
    const char* label;
    std::string lsf_out;
    int lsf_code;
    std::string features;
    std::vector<std::string> expected;
    // Expected to be 0 where no earlier snapshot exists: without a candidate for --copy-dest there
    // is no reason to ask the remote.
    std::size_t feature_queries;
  } cases[] = {
      {"first run: root missing",
       "",
       3,
       fixture("features_webdav_owncloud.json"),
       {touch, folder_copy(""), file_copy, deletefile},
       0},
      {"newest complete snapshot, remote keeps times",
       listed,
       0,
       fixture("features_webdav_owncloud.json"),
       {touch, folder_copy("2024-03-06T21-00-00"), file_copy, deletefile},
       1},
      {"remote copies but keeps no times: full upload",
       listed,
       0,
       fixture("features_webdav.json"),
       {touch, folder_copy(""), file_copy, deletefile},
       1},
      {"remote without server-side copy",
       listed,
       0,
       fixture("features_local.json"),
       {touch, folder_copy(""), file_copy, deletefile},
       1},
      {"features query fails", listed, 0, "", {touch, folder_copy(""), file_copy, deletefile}, 1},
      {"only non-snapshot folders",
       "old/\ndraft/\ndraft.incomplete\n",
       0,
       fixture("features_webdav_owncloud.json"),
       {touch, folder_copy(""), file_copy, deletefile},
       0},
  };
  // The first row has lsf exit with 3, as for a root that does not exist yet, and must still give
  // a full list of commands. A failed features query costs only the --copy-dest option, not the
  // run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    fake.lsf_out = c.lsf_out;
    fake.lsf_code = c.lsf_code;
    fake.features_out = c.features;
    const auto calls = run_cmds(m_target, name, DryRun::no, fake.runner());
    ASSERT_TRUE(calls) << calls.error().message();
    std::vector<std::string> rendered;
    for (const auto& call : *calls) {
      rendered.push_back(render(call));
    }
    // Compares the order too: touch has to come first and deletefile last.
    EXPECT_EQ(rendered, c.expected);
    EXPECT_EQ(fake.count("backend"), c.feature_queries);
    EXPECT_EQ(fake.count("touch"), 0U); // building the list runs nothing that writes
  }
}

TEST_F(RcloneBackup, DryRunHasNoMarkers) {
  FakeRclone fake;
  fake.lsf_out = "2024-03-06T21-00-00/\n";
  const auto calls = run_cmds(m_target, "2024-03-07T21-05-09", DryRun::yes, fake.runner());
  ASSERT_TRUE(calls);
  // One command for each of the two sources. Marker commands would have made it four.
  ASSERT_EQ(calls->size(), 2U);
  EXPECT_EQ(calls->at(0).args.at(0), "copy");
  EXPECT_EQ(calls->at(0).args.at(1), "--dry-run");
  EXPECT_EQ(calls->at(1).args.at(0), "copyto");
}

TEST_F(RcloneBackup, ExistingSnapshotNameIsRefused) {
  const std::string name = "2024-03-07T21-05-09";
  // The three rows cover the places a name can turn up: a complete folder, a folder with its
  // marker, and a marker without a folder.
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
    // A dry run is refused as well; otherwise it would promise a backup that the real run then
    // declines.
    for (const DryRun dry_run : {DryRun::no, DryRun::yes}) {
      FakeRclone fake;
      fake.lsf_out = c.lsf_out;
      const auto calls = run_cmds(m_target, name, dry_run, fake.runner());
      ASSERT_FALSE(calls);
      EXPECT_EQ(calls.error().message(),
                "snapshot 2024-03-07T21-05-09 already exists on the target — the clock went "
                "back or two runs started within one second; nothing was written");
      // The listing is the only command started: the refusal comes before the features query and
      // before anything is written.
      EXPECT_EQ(fake.tool_lines(), (std::vector<std::string>{"rclone lsf myremote:backups/cloud"}));
    }
  }
}

TEST_F(RcloneBackup, RunTargetPrintsAndRunsEveryCommand) {
  FakeRclone fake;
  // Holds one complete snapshot, to copy from, and one interrupted one, to clean up. The same text
  // answers the second listing too, so the cleanup finds the old marker there.
  fake.lsf_out = "2024-03-06T21-00-00/\n2020-01-01T00-00-00/\n2020-01-01T00-00-00.incomplete\n";
  testing::internal::CaptureStdout();
  const auto name = run_target(m_target, DryRun::no, fake.runner());
  // Capturing ends before the first assertion, because a failed ASSERT leaves the test at once.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(name) << name.error().message();
  // The name comes from the clock, so the test checks its form and builds the expected texts from
  // the returned value.
  ASSERT_TRUE(snapshot::is_timestamp(*name));
  const std::string h = home();
  const std::string snap = "myremote:backups/cloud/" + *name;
  // The queries, the cleanup commands and the second listing are not printed; the cleanup reports
  // only its count. The line "complete" comes last.
  EXPECT_EQ(out, "$ rclone touch " + snap + ".incomplete\n" +
                     "$ rclone copy -v --exclude=*.tmp --bwlimit=2M --copy-dest "
                     "myremote:backups/cloud/2024-03-06T21-00-00/Documents -- " +
                     h + "/Documents " + snap + "/Documents\n" +
                     "$ rclone copyto -v --bwlimit=2M -- " + h + "/notes.txt " + snap +
                     "/notes.txt\n" + "$ rclone deletefile " + snap + ".incomplete\n" +
                     "  removed 1 interrupted snapshot(s)\n" + "snapshot " + *name + " complete\n");
  // Cleanup starts with a fresh listing, and only after the new snapshot has lost its marker. For
  // the old one the folder is purged before its marker is deleted.
  EXPECT_EQ(fake.tool_lines(),
            (std::vector<std::string>{
                "rclone lsf myremote:backups/cloud",
                "rclone backend features myremote:", "rclone touch " + snap + ".incomplete",
                "rclone copy -v --exclude=*.tmp --bwlimit=2M --copy-dest "
                "myremote:backups/cloud/2024-03-06T21-00-00/Documents -- " +
                    h + "/Documents " + snap + "/Documents",
                "rclone copyto -v --bwlimit=2M -- " + h + "/notes.txt " + snap + "/notes.txt",
                "rclone deletefile " + snap + ".incomplete", "rclone lsf myremote:backups/cloud",
                "rclone purge myremote:backups/cloud/2020-01-01T00-00-00",
                "rclone deletefile myremote:backups/cloud/2020-01-01T00-00-00.incomplete"}));
  // The transfers run with the program's own terminal.
  for (const auto& call : fake.calls) {
    // With inherited streams the user sees rclone's own progress and errors directly.
    if (call.argv[1] == "copy" || call.argv[1] == "touch") {
      EXPECT_EQ(call.in, process::In::inherit);
      EXPECT_EQ(call.out, process::Out::inherit);
      EXPECT_EQ(call.err, process::Out::inherit);
    }
  }
}

TEST_F(RcloneBackup, RunTargetCarriesTheEnvironmentToEveryCommand) {
  m_target.crypt_password = "cpw";
  FakeRclone fake;
  testing::internal::CaptureStdout();
  const auto name = run_target(m_target, DryRun::no, fake.runner());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(name);
  // The salt is not set, so there is no PASSWORD2 pair.
  const Env expected = {{"RCLONE_CONFIG_KCRYPT_TYPE", "crypt"},
                        {"RCLONE_CONFIG_KCRYPT_REMOTE", "myremote:backups"},
                        {"RCLONE_CONFIG_KCRYPT_PASSWORD", "obs(cpw)"}};
  for (const auto& call : fake.calls) {
    // The obscure calls are left out: they run before this environment exists.
    if (call.argv[1] != "obscure") {
      SCOPED_TRACE(call.argv[1]);
      EXPECT_EQ(call.env, expected);
      for (const auto& arg : call.argv) {
        // Neither the plain passphrase nor its obscured form "obs(cpw)" may appear, as both
        // contain this text.
        EXPECT_EQ(arg.find("cpw"), std::string::npos);
      }
    }
  }
  // The first line is the listing. It is empty, so no features query follows and touch is already
  // the second command.
  EXPECT_EQ(fake.tool_lines().at(1), "rclone touch kcrypt:cloud/" + *name + ".incomplete");
}

TEST_F(RcloneBackup, RunTargetDryRun) {
  FakeRclone fake;
  // The only folder is an interrupted one. It cannot serve as the previous snapshot, so no
  // --copy-dest is expected, and a dry run must not remove it either.
  fake.lsf_out = "2020-01-01T00-00-00/\n2020-01-01T00-00-00.incomplete\n";
  testing::internal::CaptureStdout();
  const auto name = run_target(m_target, DryRun::yes, fake.runner());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(name);
  const std::string h = home();
  const std::string snap = "myremote:backups/cloud/" + *name;
  EXPECT_EQ(out, "$ rclone copy --dry-run -v --exclude=*.tmp --bwlimit=2M -- " + h + "/Documents " +
                     snap + "/Documents\n" + "$ rclone copyto --dry-run -v --bwlimit=2M -- " + h +
                     "/notes.txt " + snap + "/notes.txt\n" + "(dry run: no snapshot created)\n");
  EXPECT_EQ(fake.count("touch"), 0U);
  EXPECT_EQ(fake.count("deletefile"), 0U);
  EXPECT_EQ(fake.count("purge"), 0U);
  // Just the listing for choosing the commands; the second one, which belongs to the cleanup, must
  // not happen.
  EXPECT_EQ(fake.count("lsf"), 1U);
}

TEST_F(RcloneBackup, RunTargetStopsAtTheFirstFailure) {
  const struct {
    const char* label;
    std::string failing;
    Result<Exit> exit;
    std::string message;
    // The number of lines on standard output. Each command is printed before it starts, so a
    // failing "copyto" has three lines: touch, copy and itself.
    std::size_t printed;
  } cases[] = {
      {"marker cannot be written", "touch", exited(1), "rclone failed (exit 1)", 1},
      {"partial copy", "copy", exited(23), "rclone failed (exit 23)", 2},
      {"copy killed", "copy", signalled(), "rclone failed (exit -1)", 2},
      {"file copy cannot start", "copyto", start_failure(),
       "could not start rclone: No such file or directory", 3},
      {"file copy cannot start (bare reason)", "copyto", Result<Exit>(Error::from_errno(ENOENT)),
       "could not start rclone: No such file or directory", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    // Fails just the named subcommand. The comparison is with the whole word, so "copy" does not
    // make "copyto" fail.
    fake.hook = [&](const Command& command) -> std::optional<Result<Exit>> {
      if (command.argv[1] == c.failing) {
        return c.exit;
      }
      return std::nullopt;
    };
    testing::internal::CaptureStdout();
    // The result must be the error of the failed command, with the exit code in it; a killed
    // process shows as -1. When rclone cannot be started, both forms of the error must read the
    // same.
    const auto name = run_target(m_target, DryRun::no, fake.runner());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message(), c.message);
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), c.printed);
    // No success line may appear once a command has failed.
    EXPECT_EQ(out.find(" complete\n"), std::string::npos);
    EXPECT_EQ(fake.count("deletefile"), 0U); // the marker stays for the next cleanup
  }
}

TEST_F(RcloneBackup, RunTargetPreflightFailurePrintsNothing) {
  m_target.crypt_password = "cpw";
  FakeRclone fake;
  // Makes the preflight fail, which comes before the listing and before any output.
  fake.obscure_fails = true;
  testing::internal::CaptureStdout();
  const auto name = run_target(m_target, DryRun::no, fake.runner());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(),
            "could not obscure the encryption passphrase — is rclone installed and working?");
  // Obscure calls are not part of tool_lines, so an empty list means that rclone was started for
  // nothing else.
  EXPECT_TRUE(fake.tool_lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Listing, cleanup, purge

TEST(RcloneListing, ParsesLsfOutput) {
  // The expected value lists the snapshots first, then each marker with a flag that tells whether
  // its folder exists.
  const struct {
    const char* label;
    std::string text;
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
  // February 30 is not a snapshot time: its marker is dropped, and the folder stays in the list as
  // an ordinary name. With several markers the result follows the order of the markers, not of the
  // folders, and a repeated marker is reported twice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_listing(c.text), c.expected);
  }
}

TEST(RcloneListing, OnlyStartAndEnvironmentFailuresAreErrors) {
  const Target target = rclone_target("cloud", "myremote", "backups");
  {
    FakeRclone fake;
    // The exit code is non-zero although there is output. The output must be ignored and the
    // result be an empty listing, not an error.
    fake.lsf_code = 3;
    fake.lsf_out = "2024-03-06T21-00-00/\n";
    const auto listed = listing(target, fake.runner());
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, Listing{});
    EXPECT_EQ(fake.calls.at(0).in, process::In::null);
    EXPECT_EQ(fake.calls.at(0).out, process::Out::capture);
    EXPECT_EQ(fake.calls.at(0).err, process::Out::capture);
  }
  {
    // The bare system error has to gain the "could not start rclone" context on its way up.
    const process::Runner missing = [](const Command&) -> Result<Exit> {
      return Error::from_errno(ENOENT);
    };
    const auto listed = list_snapshots(target, missing);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "could not start rclone: No such file or directory");
  }
  {
    FakeRclone fake;
    fake.lsf_out = fixture("lsf_root.txt");
    const auto names = list_snapshots(target, fake.runner());
    ASSERT_TRUE(names);
    // Only the names of complete snapshots are returned, so the interrupted one from the same
    // fixture is left out.
    EXPECT_EQ(*names, (std::vector<std::string>{"2024-03-06T21-00-00", "old"}));
  }
}

TEST(RcloneCleanup, RemovesInterruptedSnapshotsFolderFirst) {
  const Target target = rclone_target("cloud", "myremote", "backups");
  FakeRclone fake;
  // Each day is one situation: 01 is removed normally, 02 is a marker alone, 03 fails to purge, 04
  // is the name to spare, 05 fails to lose its marker and 06 is complete.
  fake.lsf_out = "2024-03-01T00-00-00/\n2024-03-01T00-00-00.incomplete\n"
                 "2024-03-02T00-00-00.incomplete\n"
                 "2024-03-03T00-00-00/\n2024-03-03T00-00-00.incomplete\n"
                 "2024-03-04T00-00-00/\n2024-03-04T00-00-00.incomplete\n"
                 "2024-03-05T00-00-00.incomplete\n"
                 "2024-03-06T00-00-00/\n";
  // Lets exactly two commands fail, chosen by subcommand and by the end of the path, which is the
  // last argument.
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
  testing::internal::CaptureStderr();
  // The second argument names a snapshot to leave alone even though it has a marker, such as one
  // that is still being written.
  const auto removed = cleanup_stale(target, "2024-03-04T00-00-00", fake.runner());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  warning: could not remove interrupted snapshot 2024-03-03T00-00-00: rclone purge "
            "failed (exit 1)\n"
            "  warning: could not remove marker 2024-03-05T00-00-00.incomplete\n");
  // Only fully removed entries are returned: 03 and 05 are missing, as each had a step that
  // failed.
  EXPECT_EQ(removed, (std::vector<std::string>{"2024-03-01T00-00-00", "2024-03-02T00-00-00"}));
  const std::string r = "myremote:backups/cloud/";
  // After the failed purge of 03 its marker is not deleted, so the remaining folder is still known
  // as interrupted. Day 02 needs no purge because it has no folder.
  EXPECT_EQ(fake.tool_lines(),
            (std::vector<std::string>{
                "rclone lsf myremote:backups/cloud", "rclone purge " + r + "2024-03-01T00-00-00",
                "rclone deletefile " + r + "2024-03-01T00-00-00.incomplete",
                "rclone deletefile " + r + "2024-03-02T00-00-00.incomplete",
                "rclone purge " + r + "2024-03-03T00-00-00",
                "rclone deletefile " + r + "2024-03-05T00-00-00.incomplete"}));
}

TEST(RcloneCleanup, FailedListingIsSilent) {
  const Target target = rclone_target("cloud", "myremote", "backups");
  const process::Runner missing = [](const Command&) { return start_failure(); };
  testing::internal::CaptureStderr();
  // Cleanup only returns names, so a listing that could not start looks like having nothing to do:
  // an empty result and no warning.
  EXPECT_TRUE(cleanup_stale(target, "", missing).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RclonePurge, ErrorTexts) {
  const Target target = rclone_target("cloud", "myremote", "backups");
  // The failure texts contain the exit code, while a start failure gives the system's reason and
  // no code.
  const struct {
    const char* label;
    Result<Exit> exit;
    std::optional<std::string> message;
  } cases[] = {
      {"deleted", exited(0), std::nullopt},
      {"failed", exited(3), "rclone purge failed (exit 3)"},
      {"killed", signalled(), "rclone purge failed (exit -1)"},
      {"cannot start", Result<Exit>(Error::from_errno(ENOENT)),
       "could not start rclone: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Command> calls;
    const process::Runner runner = [&](const Command& command) {
      calls.push_back(command);
      // The runner both records the command and gives the answer of the row, so one call serves
      // for the result and the argument checks.
      return c.exit;
    };
    const auto purged = purge(target, "2024-03-06T21-00-00", runner);
    if (c.message) {
      ASSERT_FALSE(purged);
      EXPECT_EQ(purged.error().message(), *c.message);
    } else {
      EXPECT_TRUE(purged);
    }
    // Exactly one command: purging neither lists first nor tries again after a failure.
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{
                                 "rclone", "purge", "myremote:backups/cloud/2024-03-06T21-00-00"}));
    EXPECT_EQ(calls[0].out, process::Out::inherit);
  }
}

// ---------------------------------------------------------------------------------------------
// check and verify support

TEST(RcloneCheck, DifferenceCountFromStderr) {
  // The count is the whole word in front of "differences found". These rows fix what counts as a
  // number and which line is used.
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
  // "+7" is accepted, a lone "+" is not, and the search then goes on to the next line. In the row
  // with two phrases on one line, the first has "x" before it, so the 3 is never looked at. The
  // last value that fits 64 bits is read, and one more gives nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_difference_count(c.err), c.expected);
  }
}

TEST(RcloneCheck, ReadingRule) {
  // The count on the error output decides before the exit code does. Exit 1 with "0 differences
  // found" is therefore a result of 0, not a failure.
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
  // Without a count, exit 0 means no differences, and any other exit is an error holding the
  // trimmed output. The killed process wrote nothing, so its message ends after the colon.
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
  // Pairs of the same storage without and with encryption, to show that the hashes of the storage
  // decide first and encryption only chooses between the two hash modes.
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
    // The remote that must be asked. For encrypted targets it is the wrapped one, such as
    // "dav:backups", never "kcrypt:".
    std::string storage;
    std::string features;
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
    FakeRclone fake;
    fake.features_out = c.features;
    const auto reported = storage_features(c.target, fake.runner());
    // A single query, sent to the storage below the encryption.
    EXPECT_EQ(fake.tool_lines(),
              (std::vector<std::string>{"rclone backend features " + c.storage}));
    EXPECT_EQ(check_mode(c.target, reported), c.mode);
  }
  FakeRclone failing;
  // A failed query gives no features, and the mode falls back to comparing downloaded content.
  failing.features_code = 1;
  EXPECT_EQ(check_mode(local, storage_features(local, failing.runner())), CheckMode::download);
}

TEST(RcloneCheck, ArgumentsPerMode) {
  Target target = rclone_target("cloud", "", "/mnt/usb");
  target.exclude = {"*.tmp", "cache/"};
  const std::string remote = "kcrypt:cloud/2024-03-07T21-05-09/Documents";
  // The excludes come in the order of the target, and --download follows them at the end. Only the
  // crypt row changes the subcommand.
  const struct {
    const char* label;
    CheckMode mode;
    std::vector<std::string> args;
  } cases[] = {
      {"hash",
       CheckMode::hash,
       {"check", "/home/ulvek/Documents", remote, "--one-way", "--exclude=*.tmp",
        "--exclude=cache/"}},
      {"crypt",
       CheckMode::crypt,
       {"cryptcheck", "/home/ulvek/Documents", remote, "--one-way", "--exclude=*.tmp",
        "--exclude=cache/"}},
      {"download",
       CheckMode::download,
       {"check", "/home/ulvek/Documents", remote, "--one-way", "--exclude=*.tmp",
        "--exclude=cache/", "--download"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check_args(target, "/home/ulvek/Documents", remote, c.mode), c.args);
  }
  // Without patterns no exclude option is left over, not even an empty one.
  target.exclude.clear();
  EXPECT_EQ(check_args(target, "/home/ulvek/Documents", remote, CheckMode::hash),
            (std::vector<std::string>{"check", "/home/ulvek/Documents", remote, "--one-way"}));
}

TEST(RcloneCheck, HashesThatCouldNotBeChecked) {
  // True needs a number above 0 in front of the phrase. The same match fixture reads as 0
  // differences in the count test, so a clean count alone does not show that content was compared.
  const struct {
    const char* label;
    std::string err;
    bool unchecked;
  } cases[] = {
      {"plain webdav, sizes only", fixture("check_match.txt"), true},
      {"cryptcheck on owncloud", fixture("cryptcheck_owncloud.txt"), true},
      {"local check by md5", fixture("check_local_differences.txt"), false},
      {"zero hashes", "NOTICE: x: 0 hashes could not be checked\n", false},
      {"no count", "NOTICE: some hashes could not be checked\n", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hashes_unchecked(c.err), c.unchecked);
  }
}

TEST(RcloneCheck, FolderComparisonDownloadsWhenHashesWereNotChecked) {
  Target target = rclone_target("cloud", "dav", "backups");
  target.exclude = {"*.tmp"};
  const std::string remote = "dav:backups/cloud/2024-03-07T21-05-09/Documents";
  const std::string local = "/home/ulvek/Documents";
  const std::string check = "rclone check " + local + " " + remote + " --one-way --exclude=*.tmp";
  const std::string crypt =
      "rclone cryptcheck " + local + " " + remote + " --one-way --exclude=*.tmp";
  const std::string download = check + " --download";
  // Reports no differences but admits that 3 hashes were not compared, which must lead to a second
  // run with --download.
  const std::string unchecked =
      "NOTICE: 0 differences found\nNOTICE: 3 hashes could not be checked\n";
  const struct {
    const char* label;
    CheckMode mode;
    // One answer for each run that is expected, in order.
    std::vector<Result<Exit>> answers;
    std::vector<std::string> lines;
    std::optional<std::uint64_t> count;
    std::string failure;
  } cases[] = {
      {"hashes compared",
       CheckMode::hash,
       {exited(1, "", fixture("check_local_differences.txt"))},
       {check},
       1,
       ""},
      {"listed hashes not delivered",
       CheckMode::hash,
       {exited(0, "", unchecked), exited(1, "", "NOTICE: 1 differences found\n")},
       {check, download},
       1,
       ""},
      {"cryptcheck without hashes",
       CheckMode::crypt,
       {exited(0, "", fixture("cryptcheck_owncloud.txt")),
        exited(0, "", "NOTICE: 0 differences found\n")},
       {crypt, download},
       0,
       ""},
      {"download is final", CheckMode::download, {exited(0, "", unchecked)}, {download}, 0, ""},
      {"rclone missing",
       CheckMode::hash,
       {start_failure()},
       {check},
       std::nullopt,
       "could not run rclone: No such file or directory"},
      {"rclone gone for the second run",
       CheckMode::hash,
       {exited(0, "", unchecked), start_failure()},
       {check, download},
       std::nullopt,
       "could not run rclone: No such file or directory"},
      {"second run fails",
       CheckMode::hash,
       {exited(0, "", unchecked), exited(3, "", "boom\n")},
       {check, download},
       std::nullopt,
       "rclone check failed: boom"},
  };
  // Any recognizable value will do: the test only checks that the environment arrives unchanged at
  // each run.
  const Env env = {{"RCLONE_CONFIG_KCRYPT_TYPE", "crypt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRclone fake;
    std::size_t next = 0;
    // Always answers, so the standard replies are never used. A run beyond the scripted ones makes
    // `at` throw, and the test fails.
    fake.hook = [&](const Command&) -> std::optional<Result<Exit>> { return c.answers.at(next++); };
    const auto result = check_folder(target, local, remote, c.mode, env, fake.runner());
    // Checked for failing rows too: the commands must be right even when the result is an error.
    EXPECT_EQ(fake.tool_lines(), c.lines);
    for (const auto& call : fake.calls) {
      EXPECT_EQ(call.env, env);
      EXPECT_EQ(call.in, process::In::null);
      EXPECT_EQ(call.out, process::Out::capture);
      EXPECT_EQ(call.err, process::Out::capture);
    }
    if (c.count) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, *c.count);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.failure);
    }
  }
}

TEST(RcloneCheck, VersionProbe) {
  std::vector<Command> calls;
  const process::Runner ok = [&](const Command& command) -> Result<Exit> {
    calls.push_back(command);
    return exited(0, "rclone v1.60.1\n");
  };
  // Only the exit code matters; the printed text is not compared with anything.
  EXPECT_TRUE(installed(ok));
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"rclone", "version"}));
  // The probe needs no target, so no secrets or remote settings are passed along.
  EXPECT_TRUE(calls[0].env.empty());
  EXPECT_EQ(calls[0].in, process::In::null);
  const process::Runner missing = [](const Command&) { return start_failure(); };
  EXPECT_FALSE(installed(missing));
  // A tool that starts but exits with an error counts as not installed, just like one that cannot
  // be started.
  const process::Runner broken = [](const Command&) -> Result<Exit> { return exited(2); };
  EXPECT_FALSE(installed(broken));
}

} // namespace
} // namespace skarvel::rclone
