/*
 * These tests open stores for ssh, rclone, ftp and local targets and check how secrets are
 * resolved, carried and reported, and how sources and labels are named. A case starts from one of
 * the target builders, adjusts a few fields and passes the target to open() with a recording
 * runner and a recording console. The runner answers tool calls itself, so the tests judge the
 * store by its results, the console lines and the recorded commands. The environment and the
 * keyring client must be in place before open(), because secrets are already resolved there.
 */
#include "engine/store.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/keyring.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/fake_runner.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::store {
namespace {

using Lines = std::vector<std::string>;
using process::Command;
using process::Exit;

// Sets no backend and no port, so the ssh cases rest on the defaults of Target.
Target nas() {
  Target target;
  target.name = "nas";
  target.host = "192.168.1.50";
  target.user = "backup";
  target.dest = "/srv/backups";
  return target;
}

// For rclone, host holds the name of the remote and dest the path below it, which the label test
// joins as "myremote:backups/cloud".
Target cloud() {
  Target target;
  target.name = "cloud";
  target.backend = Backend::rclone;
  target.host = "myremote";
  target.dest = "backups";
  target.port = 0;
  return target;
}

// The target is named "laptop", not "usb", and dest ends in a slash. The expected label
// "/media/usb/laptop" therefore shows that the name is appended with a single slash between.
Target usb() {
  Target target;
  target.name = "laptop";
  target.backend = Backend::local;
  target.dest = "/media/usb/";
  return target;
}

// Unlike the rclone and local targets, the label expected for this one ends with dest as written,
// without the target's name.
Target offsite() {
  Target target;
  target.name = "offsite";
  target.backend = Backend::ftp;
  target.host = "ftp.example.org";
  target.user = "bob";
  target.dest = "/backups/";
  target.port = 0;
  return target;
}

// A keyring that counts how often it was read.
class CountingKeyring final : public keyring::Client {
public:
  std::map<std::string, std::string> entries; // by account
  std::size_t reads = 0;

  Result<std::optional<std::string>> read(const keyring::Entry& entry) override {
    // Counted before the lookup, so a read that finds nothing also shows in the total.
    ++reads;
    const auto found = entries.find(entry.account);
    if (found == entries.end()) {
      // A missing account is a successful read with no value, which callers can tell apart from a
      // keyring that failed.
      return std::optional<std::string>();
    }
    return std::optional<std::string>(found->second);
  }
  Result<void> write(const keyring::Entry& /*entry*/, std::string_view /*secret*/) override {
    return Error("the test keyring is read-only");
  }
};

// Answers every tool with success and records it; `rclone obscure` answers "obs(<secret>)".
struct Recorder : test::FakeRunner {
  Recorder() {
    // The answer is built from the command's standard input, where the secret is expected. It ends
    // in a newline, while the values expected in the environment have none, so the store has to
    // strip it.
    on({"*", "obscure"},
       [](const Command& command) { return test::exited(0, "obs(" + command.input + ")\n"); });
  }
};

// A private home with one source folder; HOME is the only base for the askpass helper.
class StoreOpen : public ::testing::Test {
protected:
  test::TempDir m_dir;
  test::ScopedEnv m_env;

  void SetUp() override {
    // With both XDG variables gone, the askpass script can only be expected below HOME, at
    // .cache/skarvel. The secret variable is removed too, so a value in the developer's own shell
    // cannot change a result.
    m_env.set("HOME", m_dir.path().string())
        .set("XDG_RUNTIME_DIR", std::nullopt)
        .set("XDG_CACHE_HOME", std::nullopt)
        .unset("SKARVEL_TEST_UNSET_SECRET");
    // Gives the "~/Documents" source used by the tests a real folder to point at.
    std::filesystem::create_directories(m_dir / "Documents");
  }
};

// Opens a store, runs its operations and compares the keyring's read count before and after. An
// equal count shows that the secrets resolved by open() are reused by the later calls.
TEST_F(StoreOpen, ResolvesEachSecretOnceWhateverFollows) {
  Target ssh = nas();
  ssh.password = "keyring:";
  Target ftp = offsite();
  ftp.password = "keyring:";
  ftp.crypt_password = "keyring:";
  ftp.crypt_salt = "keyring:";
  const std::string script = (m_dir / ".cache" / "skarvel" / "askpass.sh").string();
  const struct {
    const char* label;
    Target target;
    // The number of fields set to "keyring:", which is also the number of reads expected: 1 for
    // ssh, 3 for ftp.
    std::size_t secrets;
    std::vector<std::pair<std::string, std::string>> carried; // pairs every tool call gets
  } cases[] = {
      {"ssh password through the askpass helper",
       ssh,
       1,
       {{"SSH_ASKPASS", script}, {"SKARVEL_SSH_SECRET", "nas-password"}}},
      {"ftp password, encryption passphrase and salt, obscured",
       ftp,
       3,
       {{"RCLONE_FTP_PASS", "obs(offsite-password)"},
        {"RCLONE_CONFIG_KCRYPT_PASSWORD", "obs(offsite-crypt_password)"},
        {"RCLONE_CONFIG_KCRYPT_PASSWORD2", "obs(offsite-crypt_salt)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CountingKeyring keyring;
    // All three accounts are filled in for either target, under names such as "offsite/crypt_salt"
    // with the value "offsite-crypt_salt". A mixed-up field would thus show as a wrong value in
    // the environment.
    for (const char* field : {"password", "crypt_password", "crypt_salt"}) {
      keyring.entries[c.target.name + "/" + field] = c.target.name + "-" + field;
    }
    // The keyring is not an argument of open(); this object is the only link between the two, so
    // it has to exist first.
    const keyring::ScopedClient scoped(keyring);
    Target target = c.target;
    target.sources = {"~/Documents"};
    Recorder recorder;
    test::Recorder console;
    auto opened = open(target, recorder.runner(), console);
    ASSERT_TRUE(opened) << opened.error().message();
    Store& store = **opened;
    EXPECT_EQ(keyring.reads, c.secrets);

    // Every operation that reaches the destination, some of them twice.
    ASSERT_TRUE(store.list());
    ASSERT_TRUE(test::backup(store, "2024-03-07T21-05-09", DryRun::no, console));
    ASSERT_TRUE(test::backup(store, "2024-03-08T21-05-09", DryRun::yes, console));
    ASSERT_TRUE(store.compare("2024-03-07T21-05-09"));
    (void)store.clear_interrupted();
    ASSERT_TRUE(store.restore("2024-03-07T21-05-09", {}, m_dir / "out", DryRun::no));
    ASSERT_TRUE(test::remove(store, {"2024-03-06T21-00-00", "2024-03-05T21-00-00"}, console));
    ASSERT_TRUE(store.list());

    EXPECT_EQ(keyring.reads, c.secrets);
    std::size_t obscured = 0;
    for (const auto& call : recorder.calls) {
      // The obscure calls produce the values that the other calls carry, so they are counted here
      // and left out of the environment check.
      if (call.argv.size() > 1 && call.argv[1] == "obscure") {
        ++obscured;
        continue;
      }
      SCOPED_TRACE(call.argv.front() + " " + call.argv.at(1));
      for (const auto& pair : c.carried) {
        // Compares name and value together, so a variable that is present with the wrong secret
        // fails as well.
        EXPECT_NE(std::ranges::find(call.env, pair), call.env.end()) << pair.first;
      }
    }
    // The ssh password reaches its helper in plain form, so no obscure call is expected. The ftp
    // case expects 3, one per secret, even though many commands follow.
    EXPECT_EQ(obscured, target.backend == Backend::ssh ? 0U : c.secrets);
  }
}

// A command that already read a target's secrets (verify's secret lines) hands them to the
// store, which then reads none again; an unset field is never looked up.
TEST_F(StoreOpen, SharedSecretsAreNotReadAgain) {
  CountingKeyring keyring;
  Target target = offsite();
  target.sources = {"~/Documents"};
  target.password = "keyring:";
  target.crypt_password = "keyring:";
  // An empty field resolves to an empty string without a keyring read, which the count of 1 below
  // confirms.
  target.crypt_salt.clear();
  keyring.entries["offsite/password"] = "pw";
  keyring.entries["offsite/crypt_password"] = "cpw";
  const keyring::ScopedClient scoped(keyring);

  secrets::TargetSecrets held(target);
  ASSERT_TRUE(held.get("password"));
  EXPECT_EQ(*held.get("password"), "pw");
  ASSERT_TRUE(held.get("crypt_salt"));
  EXPECT_EQ(*held.get("crypt_salt"), "");
  // The password was fetched twice and the salt twice, yet only the first password fetch reached
  // the keyring.
  EXPECT_EQ(keyring.reads, 1U);
  Recorder recorder;
  test::Recorder console;
  auto opened = open(target, recorder.runner(), console, Secrets::required, &held);
  ASSERT_TRUE(opened) << opened.error().message();
  // One read by the holder plus one for the passphrase makes 2; a store that ignored the holder
  // would read the password again and give 3.
  EXPECT_EQ(keyring.reads, 2U) << "only the passphrase was still to read";
  ASSERT_TRUE((*opened)->list());
  EXPECT_EQ(keyring.reads, 2U);
}

// A secret that cannot be resolved makes open() fail by default. With Secrets::reported the store
// opens, and the same message comes back from the operations that need the secret.
TEST_F(StoreOpen, ReportedSecretKeepsTheStoreAndFailsWhereItIsNeeded) {
  const std::string unset = "env:SKARVEL_TEST_UNSET_SECRET";
  Target ssh = nas();
  ssh.password = unset;
  Target rclone = cloud();
  rclone.crypt_password = unset;
  const struct {
    const char* label;
    Target target;
    std::string message;
    // The ssh store warns when it cannot clean up, while the rclone store stays silent, so the
    // expected lines differ by backend.
    Lines cleanup_warnings;
  } cases[] = {
      {"ssh",
       ssh,
       "target 'nas': password reads $SKARVEL_TEST_UNSET_SECRET, which is not set",
       {"  warning: could not clean interrupted snapshot work dirs"}},
      {"rclone",
       rclone,
       "target 'cloud': crypt_password reads $SKARVEL_TEST_UNSET_SECRET, which is not set",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Target target = c.target;
    target.sources = {"~/Documents"};
    Recorder recorder;
    test::Recorder console;
    const auto required = open(target, recorder.runner(), console);
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().message(), c.message);

    auto reported = open(target, recorder.runner(), console, Secrets::reported);
    ASSERT_TRUE(reported) << reported.error().message();
    Store& store = **reported;
    // Generic because the operations return different result types. A failed ASSERT leaves only
    // this lambda, so the error of a successful result is not read and the remaining operations
    // are still checked.
    const auto fails = [&](const auto& result) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
    };
    fails(store.list());
    fails(test::backup(store, "2024-03-07T21-05-09", DryRun::no, console));
    fails(store.compare("2024-03-07T21-05-09"));
    fails(store.restore("2024-03-07T21-05-09", {}, m_dir / "out", DryRun::no));
    fails(test::remove(store, {"2024-03-06T21-00-00"}, console));
    // This call returns a count, not a result, so the failure shows only as 0 removed and, for
    // ssh, the warning.
    EXPECT_EQ(store.clear_interrupted().removed, 0U);
    EXPECT_EQ(console.err_lines(), c.cleanup_warnings);
    EXPECT_TRUE(console.out_lines().empty());
    // The recorder served both open() calls, so this also covers the refused one: no tool starts
    // without its secret.
    EXPECT_TRUE(recorder.calls.empty());
  }
}

TEST_F(StoreOpen, SshVerifyReportsTheSecretAsTheConnectionCheck) {
  Target target = nas();
  target.password = "env:SKARVEL_TEST_UNSET_SECRET";
  Recorder recorder;
  test::Recorder console;
  auto store = open(target, recorder.runner(), console, Secrets::reported);
  ASSERT_TRUE(store) << store.error().message();
  // The unresolved secret appears as a failed check in the list, and report() returns false for
  // it.
  EXPECT_FALSE(report(console, (*store)->verify()));
  EXPECT_EQ(console.out_lines(),
            (Lines{"  · no key set (using ssh-agent)",
                   "  ✗ SSH connection: target 'nas': password reads $SKARVEL_TEST_UNSET_SECRET, "
                   "which is not set"}));
  EXPECT_TRUE(recorder.calls.empty());
}

// The expected landing is the folder a source gets inside a snapshot; an empty one means its
// contents go straight to the top. For rsync "/srv/.." equals "/", which has no name and gives "",
// while rclone needs a folder and gets "data". A bare "~" takes the last part of HOME.
TEST(StoreLanding, WhereASourceLandsOnEachBackend) {
  test::ScopedEnv env;
  env.set("HOME", "/home/ulvek");
  const struct {
    Target target;
    const char* source;
    const char* landing;
  } cases[] = {
      // rsync copies a source written with a trailing slash as its contents.
      {nas(), "~/Documents", "Documents"},
      {nas(), "~/Documents/", ""},
      {nas(), "/etc", "etc"},
      {nas(), "~", "ulvek"},
      {nas(), "/", ""},
      {nas(), "/srv/..", ""},
      // rclone always copies a source into a folder of its own name.
      {cloud(), "~/Documents", "Documents"},
      {cloud(), "~/Documents/", "Documents"},
      {cloud(), "/srv/photos/.", "photos"},
      {cloud(), "/", "data"},
      {offsite(), "~/notes.txt", "notes.txt"},
      // A local disk is written by rsync as well.
      {usb(), "~/Documents", "Documents"},
      {usb(), "~/Documents/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", label(c.target), c.source));
    Recorder recorder;
    test::Recorder console;
    const auto store = open(c.target, recorder.runner(), console);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->landing(c.source), c.landing);
  }
}

// The free label() and the store's own label() must agree, and neither may depend on HOME or on a
// secret.
TEST(StoreLabel, NeedsNothingResolved) {
  test::ScopedEnv env;
  env.unset("SKARVEL_TEST_UNSET_SECRET").unset("HOME");
  const std::string unset = "env:SKARVEL_TEST_UNSET_SECRET";
  Target ssh = nas();
  ssh.password = unset;
  Target rclone = cloud();
  rclone.crypt_password = unset;
  Target ftp = offsite();
  ftp.password = unset;
  const struct {
    Target target;
    std::string label;
  } cases[] = {
      {ssh, "backup@192.168.1.50"},
      {rclone, "rclone myremote:backups/cloud"},
      {ftp, "ftp bob@ftp.example.org:/backups/"},
      {usb(), "local /media/usb/laptop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(label(c.target), c.label);
    Recorder recorder;
    test::Recorder console;
    // Three of the four targets have an unset secret, so the default mode would refuse them before
    // the label could be compared.
    const auto store = open(c.target, recorder.runner(), console, Secrets::reported);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->label(), c.label);
    EXPECT_TRUE(recorder.calls.empty());
  }
}

} // namespace
} // namespace skarvel::store
