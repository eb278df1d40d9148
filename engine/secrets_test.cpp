/*
 * Checks secret references from parsing up to the commands that store and migrate them.
 * `keyring::ScopedClient` puts a keyring of the test's choice behind the code: one that must not
 * be touched, a fake that can refuse writes or alter reads, or a real client without a working
 * bus. The `RealKeyring` tests use the session's Secret Service instead, with unique names to keep
 * their entries apart. The last fixture runs whole command bodies on a temporary configuration
 * file and compares the file, the output and the fake's entries. Expected messages are spelled out
 * in full, so a change of wording in the engine shows up here.
 */
#include "engine/secrets.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/keyring.hpp"
#include "src/commands/secrets.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

using Kind = secrets::SecretSource::Kind;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Sets (or unsets, with nothing) an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    // The old value is copied before `set` runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(m_name.c_str()); old != nullptr) {
      m_old = old;
    }
    set(value);
  }
  // A variable that did not exist before has no saved value, so it is removed again and not left
  // behind as an empty one.
  ~ScopedEnv() { set(m_old); }
  // A copy would restore the old value a second time, perhaps in the middle of another scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }
  std::string m_name;
  std::optional<std::string> m_old;
};

// The text of `resolve` for a keyring that could not be read; `reason` is the keyring client's own
// message.
std::string headless_message(const std::string& target, const std::string& field,
                             const std::string& reason) {
  return fmt::format("target '{}': could not read {} from the keyring ({}). On a headless "
                     "machine or from cron there is usually no unlocked keyring — use {} = "
                     "\"env:SOME_VAR\" for those runs instead",
                     target, field, reason, field);
}

// Expected when the missing entry is the default account of the field, whether the reference was
// bare or spelled it out.
std::string missing_default_message(const std::string& target, const std::string& field) {
  return fmt::format("target '{0}': {1} should be in the keyring under '{0}/{1}', but there is "
                     "no such entry. Store it with `skarvel secrets set --target {0} --field {1}`",
                     target, field);
}

// The service name is written out here and not taken from `keyring::service_name`: a changed
// constant would orphan the entries users already have, and must fail a test.
std::string missing_named_message(const std::string& target, const std::string& field,
                                  const std::string& account) {
  return fmt::format("target '{0}': {1} points at the keyring entry '{2}', which does not exist. "
                     "Create it in your keyring under the service 'skarvel', or use a bare `{1} = "
                     "\"keyring:\"` and let `skarvel secrets set --target {0} --field {1}` manage "
                     "it",
                     target, field, account);
}

struct ParseCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores only.
  const char* name;
  std::string text;
  Kind kind;
  std::string value;
};

class SecretsParse : public testing::TestWithParam<ParseCase> {};

TEST_P(SecretsParse, ReadsTheReferenceForm) {
  const ParseCase& c = GetParam();
  // The names passed here matter only for the keyring cases without an account, which expect
  // "nas/password".
  EXPECT_EQ(secrets::parse(c.text, "nas", "password"), (secrets::SecretSource{c.kind, c.value}));
}

// The cases pin down three rules. Unicode spaces such as U+3000 and U+00A0 count as white space,
// so a field made of them is unset. Prefixes are case-sensitive and must come first, so
// "ENV:FTP_PW" and "x literal:y" are plain secrets. Trimming applies to references but not to
// secrets: "  env:FTP_PW  " names FTP_PW, while "  hunter2  " keeps its four spaces.
INSTANTIATE_TEST_SUITE_P(
    Forms, SecretsParse,
    testing::Values(ParseCase{"empty", "", Kind::unset, ""},
                    ParseCase{"spaces", "   ", Kind::unset, ""},
                    ParseCase{"unicode_space", "\u3000\u00a0\t\n", Kind::unset, ""},
                    ParseCase{"literal_env", "literal:env:x", Kind::plain, "env:x"},
                    ParseCase{"literal_keeps_trailing", "   literal:abc  ", Kind::plain, "abc  "},
                    ParseCase{"literal_alone", "literal:", Kind::plain, ""},
                    ParseCase{"literal_keyring", "literal:keyring:", Kind::plain, "keyring:"},
                    ParseCase{"literal_not_first", "x literal:y", Kind::plain, "x literal:y"},
                    ParseCase{"env_trimmed", "  env:FTP_PW  ", Kind::env, "FTP_PW"},
                    ParseCase{"env_space_after_prefix", "env:  FTP_PW\t", Kind::env, "FTP_PW"},
                    ParseCase{"env_no_name", "env:", Kind::env, ""},
                    ParseCase{"env_upper_case", "ENV:FTP_PW", Kind::plain, "ENV:FTP_PW"},
                    ParseCase{"keyring_bare", "keyring:", Kind::keyring, "nas/password"},
                    ParseCase{"keyring_blank_rest", " keyring:   ", Kind::keyring, "nas/password"},
                    ParseCase{"keyring_named", "keyring: backup-nas ", Kind::keyring, "backup-nas"},
                    ParseCase{"keyring_upper_case", "Keyring:", Kind::plain, "Keyring:"},
                    ParseCase{"plain_keeps_spaces", "  hunter2  ", Kind::plain, "  hunter2  "}),
    [](const testing::TestParamInfo<ParseCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(Secrets, IsSetAndSourceOf) {
  struct Case {
    std::string text;
    bool set;
    std::string source;
  };
  // "literal:" with nothing after it counts as set although its secret is empty, because only the
  // text of the field is looked at. For plain secrets the source is just "the config file", so the
  // secret itself never appears.
  const Case cases[] = {
      {"", false, "unset"},
      {"   ", false, "unset"},
      {"\u2003", false, "unset"},
      {"literal:", true, "the config file"},
      {"literal:env:x", true, "the config file"},
      {" hunter2 ", true, "the config file"},
      {"env:FTP_PW", true, "$FTP_PW"},
      {" env: FTP_PW ", true, "$FTP_PW"},
      {"keyring:", true, "the keyring"},
      {"keyring:  ", true, "the keyring"},
      {"keyring:backup-nas", true, "the keyring entry 'backup-nas'"},
      {"keyring: backup nas ", true, "the keyring entry 'backup nas'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(secrets::is_set(c.text), c.set);
    EXPECT_EQ(secrets::source_of(c.text), c.source);
  }
}

// A keyring that fails the test when touched: references that are not keyring references
// must never reach it.
class UntouchableKeyring final : public keyring::Client {
public:
  Result<keyring::Entry> open(std::string_view, std::string_view account) override {
    // Records the failure at once, so the test fails even if the caller handled the returned
    // error. `open` is the place for it because both the read and the write path of the engine
    // start there.
    ADD_FAILURE() << "keyring opened for " << account;
    return Error("touched");
  }
  Result<std::optional<std::string>> read(const keyring::Entry&) override {
    return Error("touched");
  }
  Result<void> write(const keyring::Entry&, std::string_view) override { return Error("touched"); }
};

TEST(SecretsResolve, PlainAndEnvironmentReferences) {
  UntouchableKeyring untouchable;
  keyring::ScopedClient scoped(untouchable);
  // With the process id in it, the name is unlikely to be in the environment already.
  const std::string var = "SKARVEL_TEST_SECRET_" + std::to_string(::getpid());
  const std::string unset_var = var + "_UNSET";
  ::unsetenv(unset_var.c_str());
  struct Case {
    const char* name;
    std::string text;
    // The value given to `var` while the case runs; with nothing, `var` is unset.
    std::optional<std::string> env_value;
    std::string expected; // the secret, or the whole error text
    bool fails;
  };
  // White space is trimmed from the reference but not from the value of the variable, as "env"
  // shows. An empty variable gives an empty secret, while the bytes FF FE, which are not UTF-8,
  // are reported as a variable that is not set. In "env_name_with_equals" the environment holds
  // "{var}=part=rest", and asking for "{var}=part" must not yield "rest".
  const Case cases[] = {
      {"unset", "   ", std::nullopt, "", false},
      {"plain", "  s3cret ", std::nullopt, "  s3cret ", false},
      {"literal", " literal:keyring:", std::nullopt, "keyring:", false},
      {"env", " env:" + var + " ", " value with spaces ", " value with spaces ", false},
      {"env_empty_value", "env:" + var, "", "", false},
      {"env_not_text", "env:" + var, "\xff\xfe",
       "target 'nas': password reads $" + var + ", which is not set", true},
      {"env_not_set", "env:" + unset_var, std::nullopt,
       "target 'nas': password reads $" + unset_var + ", which is not set", true},
      // A name with "=" names no variable; the lookup must not match the start of another
      // variable's "name=value" entry.
      {"env_name_with_equals", "env:" + var + "=part", "part=rest",
       "target 'nas': password reads $" + var + "=part, which is not set", true},
      {"env_no_name", "env:  ", std::nullopt,
       "target 'nas': password is \"env:\" with no variable name", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so no case sees the value of the case before it.
    ScopedEnv env(var, c.env_value);
    const auto secret = secrets::resolve(c.text, "nas", "password");
    if (c.fails) {
      ASSERT_FALSE(secret);
      EXPECT_EQ(secret.error().message(), c.expected);
    } else {
      ASSERT_TRUE(secret) << secret.error().message();
      EXPECT_EQ(*secret, c.expected);
    }
  }
}

TEST(SecretsResolve, TargetAccessorsNameTheirField) {
  UntouchableKeyring untouchable;
  keyring::ScopedClient scoped(untouchable);
  Target target;
  target.name = "usb";
  target.password = "pw";
  // "env:" without a name fails with a message that contains the field name, which shows that each
  // accessor passes its own field and not that of another.
  target.crypt_password = "env:";
  target.crypt_salt = "";
  ASSERT_TRUE(secrets::password(target));
  EXPECT_EQ(*secrets::password(target), "pw");
  ASSERT_FALSE(secrets::crypt_password(target));
  EXPECT_EQ(secrets::crypt_password(target).error().message(),
            "target 'usb': crypt_password is \"env:\" with no variable name");
  ASSERT_TRUE(secrets::crypt_salt(target));
  EXPECT_EQ(*secrets::crypt_salt(target), "");
  // An empty field succeeds and so cannot show its name; the second value makes it fail. The
  // accessors keep nothing between calls, so the change is seen at once.
  target.crypt_salt = "env:";
  EXPECT_EQ(secrets::crypt_salt(target).error().message(),
            "target 'usb': crypt_salt is \"env:\" with no variable name");
}

TEST(SecretsResolve, AnAccountThatCannotBeSentIsNotAddressed) {
  test::FakeKeyring fake;
  keyring::ScopedClient scoped(fake);
  // The byte FF makes the account invalid UTF-8. The refusal comes when the entry is opened,
  // before any read, so the message lacks the advice about headless machines.
  const auto secret = secrets::resolve("keyring:bad\xff", "nas", "password");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), "target 'nas': could not address the keyring for password: "
                                      "the account is not valid UTF-8");
}

// With no session bus (the cron case) every keyring access fails at once with the reason, the
// set-up is not retried, and non-keyring references of the same target still resolve.
TEST(KeyringWithoutBus, FailsAtOnceAndKeepsFailing) {
  // Held in an optional so that the variable can be restored in the middle of the test, before the
  // scope ends.
  std::optional<ScopedEnv> no_bus;
  no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const auto client = keyring::make_secret_service();
  keyring::ScopedClient scoped(*client);
  const std::string reason = "no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set";

  const auto start = std::chrono::steady_clock::now();
  // The failure is reported as a failed read, so opening an entry works without a bus and the
  // connection is only needed afterwards.
  const auto secret = secrets::resolve("keyring:", "nas", "password");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), headless_message("nas", "password", reason));

  // A bus that shows up later changes nothing for this process.
  no_bus.reset();
  // The address now exists but nothing listens there. A client that tried again would report
  // another reason, so getting the first one back proves that the failure was kept.
  ScopedEnv late_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  const auto stored = secrets::keyring_set("nas", "crypt_password", "x");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(),
            "could not write the keyring entry 'nas/crypt_password': " + reason);

  // The broken client is still in place here, which shows that these references do not depend on
  // it.
  ScopedEnv var("SKARVEL_TEST_NO_BUS_PW", "from-env");
  EXPECT_EQ(secrets::resolve("env:SKARVEL_TEST_NO_BUS_PW", "nas", "password").value(), "from-env");
  EXPECT_EQ(secrets::resolve("plain", "nas", "password").value(), "plain");
}

// A bus that accepts the connection and never answers: the client gives up after its timeout.
// Runs in a child process, because GLib keeps the session bus connection for the process.
void read_from_a_silent_bus() {
  test::TempDir dir;
  const std::string path = (dir / "bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` starts zeroed and one byte is left out of the copy, so the path always ends with a NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // Listening is enough to leave the client waiting: the kernel completes connections up to the
  // backlog, and since nothing accepts or reads them, the first request gets no answer.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, 8) != 0) {
    std::cerr << "could not listen on " << path << "\n";
    // Code 2 stands for a failed set-up and code 1 for a wrong result; the parent expects 0, so
    // both fail the test.
    std::_Exit(2);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  // A short timeout keeps the test quick, and it also appears in the expected message as "300 ms".
  const auto client = keyring::make_secret_service(std::chrono::milliseconds(300));
  const auto entry = client->open("skarvel", "nas/password");
  const auto start = std::chrono::steady_clock::now();
  const auto secret = client->read(*entry);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string message = secret ? std::string("no error") : secret.error().message();
  // The message proves that the timeout was the cause. The limit of 5 seconds is far above the 300
  // ms, so a slow machine passes but a wait on some longer default does not.
  if (message != "the keyring did not answer within 300 ms" || elapsed > std::chrono::seconds(5)) {
    std::cerr << "got: " << message << "\n";
    std::_Exit(1);
  }
  // _Exit: the abandoned GLib state of the child is not worth a leak report.
  std::_Exit(0);
}

TEST(KeyringTimeout, AnUnansweredCallIsGivenUp) {
  // In this style the child starts the test binary afresh and runs only this test, so it does not
  // inherit threads or bus state from tests that ran before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any error output, so only the exit code decides.
  EXPECT_EXIT(read_from_a_silent_bus(), testing::ExitedWithCode(0), "");
}

TEST(SecretsStore, StandInKeyringFailures) {
  test::FakeKeyring fake;
  keyring::ScopedClient scoped(fake);
  // Both sets hold accounts, so one fake can refuse the write of one field, alter the read of
  // another and treat the third normally.
  fake.refuse_writes.insert("nas/password");
  fake.alter_reads.insert("nas/crypt_password");

  const auto refused = secrets::store_verified("nas", "password", "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "could not write the keyring entry 'nas/password': write refused by the test keyring");

  // The write itself succeeds here; only comparing what is read back reveals the difference.
  const auto altered = secrets::store_verified("nas", "crypt_password", "pw");
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message(),
            "the keyring returned a different value for nas/crypt_password — leaving the config "
            "alone");

  // The spaces must survive, since the comparison is byte for byte and they may belong to the
  // secret.
  ASSERT_TRUE(secrets::store_verified("nas", "crypt_salt", " salt "));
  EXPECT_EQ(fake.entries.at("nas/crypt_salt"), " salt ");
}

// Six secret fields that cover the forms a migration meets: plain, environment and unset in nas;
// plain with spaces, keyring and "literal:" in usb. Three of them hold plaintext: the password of
// nas, and the password and crypt_salt of usb.
Config two_targets() {
  Config config;
  Target nas;
  nas.name = "nas";
  nas.backend = Backend::rclone;
  nas.password = "nas-pw";
  nas.crypt_password = "env:CRYPT";
  nas.crypt_salt = "";
  Target usb;
  usb.name = "usb";
  usb.backend = Backend::rclone;
  usb.password = " usb pw ";
  usb.crypt_password = "keyring:";
  usb.crypt_salt = "literal:keyring:";
  config.targets = {nas, usb};
  return config;
}

TEST(SecretsMigrate, ListsPlaintextFields) {
  const Config config = two_targets();
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    Pairs expected;
  };
  // Pairs come in the order of the targets, then of `field_names`. The filter is case-sensitive,
  // so "USB" finds nothing and is not an error.
  const Case cases[] = {
      {"all", std::nullopt, {{"nas", "password"}, {"usb", "password"}, {"usb", "crypt_salt"}}},
      {"one", "usb", {{"usb", "password"}, {"usb", "crypt_salt"}}},
      {"no_such_target", "USB", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secrets::stored_in_config(config, c.filter), c.expected);
  }
}

TEST(SecretsMigrate, MovesEveryPlaintextField) {
  test::FakeKeyring fake;
  keyring::ScopedClient scoped(fake);
  Config config = two_targets();
  const auto moved = secrets::migrate_to_keyring(config, std::nullopt);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, (Pairs{{"nas", "password"}, {"usb", "password"}, {"usb", "crypt_salt"}}));
  // The prefix "literal:" is dropped on the way, so the secret of usb/crypt_salt is the text
  // "keyring:". The same text in the field afterwards is a reference to that entry.
  EXPECT_EQ(fake.entries, (std::map<std::string, std::string>{{"nas/password", "nas-pw"},
                                                              {"usb/password", " usb pw "},
                                                              {"usb/crypt_salt", "keyring:"}}));
  EXPECT_EQ(config.targets[0].password, "keyring:");
  // A reference to the environment holds no secret, so the migration leaves it as it is.
  EXPECT_EQ(config.targets[0].crypt_password, "env:CRYPT");
  EXPECT_EQ(config.targets[1].password, "keyring:");
  EXPECT_EQ(config.targets[1].crypt_salt, "keyring:");
  // Nothing is left to move, so a second migration would do nothing.
  EXPECT_TRUE(secrets::stored_in_config(config, std::nullopt).empty());
}

TEST(SecretsMigrate, StopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    // The second of the three moves fails in both cases, so the checks can see one field before
    // the failure and one after it.
    std::string failing_account;
    bool refuse; // else: reads back altered
    std::string error;
  };
  const Case cases[] = {
      {"write_refused", "usb/password", true,
       "could not write the keyring entry 'usb/password': write refused by the test keyring"},
      {"read_back_differs", "usb/password", false,
       "the keyring returned a different value for usb/password — leaving the config alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeKeyring fake;
    keyring::ScopedClient scoped(fake);
    (c.refuse ? fake.refuse_writes : fake.alter_reads).insert(c.failing_account);
    Config config = two_targets();
    const auto moved = secrets::migrate_to_keyring(config, std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), c.error);
    // The move before the failure is not undone: the entry stays in the keyring and the field in
    // memory already refers to it.
    EXPECT_EQ(fake.entries.at("nas/password"), "nas-pw");
    // Never reached, because the walk stops at the first error.
    EXPECT_FALSE(fake.entries.contains("usb/crypt_salt"));
    EXPECT_EQ(config.targets[0].password, "keyring:");
    // The failing field keeps its plaintext, also when the write went through and only the
    // read-back differed; otherwise the secret could be lost.
    EXPECT_EQ(config.targets[1].password, " usb pw ");
    EXPECT_EQ(config.targets[1].crypt_salt, "literal:keyring:");
  }
}

// The real Secret Service of the session (scripts/test.sh starts one).
class RealKeyring : public testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(test::keyring_available(), "Secret Service on the session bus");
  }
};

TEST_F(RealKeyring, MissingEntries) {
  // Unique names make sure that no entry from an earlier run answers in place of the missing one.
  const std::string target = test::unique_name("nas");
  const std::string named = test::unique_name("backup-nas");
  struct Case {
    const char* name;
    std::string text;
    std::string field;
    std::string error;
  };
  // "default_named_explicitly" spells out the account that a bare "keyring:" would give. It gets
  // the message for default accounts, because the engine compares the account and not how it was
  // written.
  const Case cases[] = {
      {"default", "keyring:", "password", missing_default_message(target, "password")},
      {"default_named_explicitly", "keyring:" + target + "/crypt_salt", "crypt_salt",
       missing_default_message(target, "crypt_salt")},
      {"named", " keyring: " + named + " ", "crypt_password",
       missing_named_message(target, "crypt_password", named)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto secret = secrets::resolve(c.text, target, c.field);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().message(), c.error);
  }
}

TEST_F(RealKeyring, ReadsAnEntryPlantedByAnotherTool) {
  const std::string target = test::unique_name("nas");
  const std::string named = test::unique_name("backup-nas");
  // Planting the entries with another program checks that the client looks them up by the
  // attributes such tools use, and not merely by its own.
  ASSERT_TRUE(test::secret_tool_store(target + "/password", " pw with spaces "));
  ASSERT_TRUE(test::secret_tool_store(named, "named-pw"));
  EXPECT_EQ(secrets::resolve("keyring:", target, "password").value(), " pw with spaces ");
  // A named account is used as it stands, with no target or field added to it.
  EXPECT_EQ(secrets::resolve("keyring: " + named, target, "password").value(), "named-pw");
}

TEST_F(RealKeyring, StoreCreatesAndReplaces) {
  const std::string fresh = test::unique_name("nas");
  const std::string planted = test::unique_name("usb");
  ASSERT_TRUE(test::secret_tool_store(planted + "/password", "old"));
  struct Case {
    std::string target;
    std::string secret;
  };
  // The order matters: the first case creates the entry, the second replaces what the first
  // stored, and the third replaces an entry made by another tool.
  const Case cases[] = {{fresh, "first ünïcode"}, {fresh, "second"}, {planted, "replaced"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.secret);
    const auto stored = secrets::store_verified(c.target, "password", c.secret);
    ASSERT_TRUE(stored) << stored.error().message();
    // Read with the other tool first, so that a mistake shared by the engine's writing and reading
    // would still be noticed.
    EXPECT_EQ(test::secret_tool_lookup(c.target + "/password"), c.secret);
    EXPECT_EQ(secrets::resolve("keyring:", c.target, "password").value(), c.secret);
  }
}

// The command bodies over a stand-in keyring: the failures the real one cannot be made to show
// must leave the file exactly as it was.
class SecretsCommandBody : public testing::Test {
protected:
  void SetUp() override {
    // Both passwords are plaintext, and the comment on the first line makes any rewriting of the
    // file visible in a byte comparison.
    test::write_file(m_path, "# keep me\n"
                             "[[target]]\n"
                             "name = \"nas\"\n"
                             "backend = \"rclone\"\n"
                             "host = \"\"\n"
                             "dest = \"/srv/backup\"\n"
                             "sources = [\"/etc\"]\n"
                             "password = \"nas-pw\"\n"
                             "\n"
                             "[[target]]\n"
                             "name = \"usb\"\n"
                             "backend = \"rclone\"\n"
                             "host = \"\"\n"
                             "dest = \"/media/usb\"\n"
                             "sources = [\"/home\"]\n"
                             "password = \"usb-pw\"\n");
    m_original = test::read_file(m_path);
  }

  // Runs `body` with `input` as standard input and its standard output captured.
  template <typename Body> std::pair<Result<void>, std::string> run(Body body, std::string input) {
    // The input goes into a file that replaces descriptor 0, so the command reads it as it would
    // read real standard input.
    const auto input_path = m_dir / "stdin";
    test::write_file(input_path, input);
    // Keeps the real standard input open under another number, to be put back after the body has
    // run.
    const int saved = ::dup(STDIN_FILENO);
    const int fd = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
    testing::internal::CaptureStdout();
    Result<void> result = body();
    // Output still in the stdio buffer has to reach the capture before it is read.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    return {std::move(result), std::move(out)};
  }

  // The order of these members matters: the path is built from the directory, and the scoped
  // client refers to the keyring. Destruction runs backwards, so the client is released before the
  // keyring it uses.
  test::TempDir m_dir;
  std::filesystem::path m_path = m_dir / "skarvel.toml";
  std::string m_original;
  test::FakeKeyring m_keyring;
  keyring::ScopedClient m_scoped{m_keyring};
};

TEST_F(SecretsCommandBody, MigrateStopsWithoutSavingWhenAWriteIsRefused) {
  m_keyring.refuse_writes.insert("usb/password");
  const auto [result, out] = run(
      [&] {
        return commands::secrets_migrate({m_path.string(), std::nullopt}, cli::SecretsMigrate{});
      },
      "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "could not write the keyring entry 'usb/password': write refused by the test keyring");
  EXPECT_EQ(out, "");
  // The secret of nas was stored before the failure, and the file still has it as plaintext, so
  // the command can be run again without losing anything.
  EXPECT_EQ(m_keyring.entries, (std::map<std::string, std::string>{{"nas/password", "nas-pw"}}));
  EXPECT_EQ(test::read_file(m_path), m_original);
}

TEST_F(SecretsCommandBody, MigrateSavesWhenEveryWriteIsVerified) {
  const auto [result, out] = run(
      [&] {
        return commands::secrets_migrate({m_path.string(), std::nullopt}, cli::SecretsMigrate{});
      },
      "");
  ASSERT_TRUE(result) << result.error().message();
  const std::string path = m_path.string();
  EXPECT_EQ(out, "moved nas/password → the keyring\n"
                 "moved usb/password → the keyring\n"
                 "\n"
                 "2 secret(s) moved; " +
                     path +
                     " rewritten.\n"
                     "\n"
                     "Note: the old plaintext may still exist —\n"
                     "  · in the free space of this disk until it is overwritten\n"
                     "  · in any snapshot that already backed up " +
                     path +
                     "\n"
                     "  Scheduled runs also need a reachable keyring: check with `skarvel secrets "
                     "check` from the same environment as cron.\n");
  // The file is loaded anew, so the check covers what was saved and not just the configuration in
  // memory.
  const auto saved = Config::load(m_path);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->targets[0].password, "keyring:");
  EXPECT_EQ(saved->targets[1].password, "keyring:");
  // Only the owner may read and write the saved file.
  EXPECT_EQ(test::mode_of(m_path), 0600U);
}

TEST_F(SecretsCommandBody, SetLeavesTheFileAloneWhenTheReadBackDiffers) {
  m_keyring.alter_reads.insert("usb/password");
  cli::SecretsSet options;
  // No field is named here, and the expected error speaks of usb/password: the password is the
  // default.
  options.target = "usb";
  options.stdin = true;
  const auto [result, out] = run(
      [&] {
        return commands::secrets_set({m_path.string(), std::nullopt}, options);
      },
      "new-pw\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "the keyring returned a different value for usb/password — leaving the config alone");
  EXPECT_EQ(out, "");
  // The new secret did reach the fake, but the file must not refer to an entry that reads back
  // differently.
  EXPECT_EQ(test::read_file(m_path), m_original);
}

TEST_F(SecretsCommandBody, SetStoresTheSecretAndRewritesTheField) {
  cli::SecretsSet options;
  options.target = "usb";
  options.field = "crypt_password";
  options.stdin = true;
  const auto [result, out] = run(
      [&] {
        return commands::secrets_set({m_path.string(), std::nullopt}, options);
      },
      " two words \r\n");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out, "Stored usb/crypt_password in the keyring; crypt_password = \"keyring:\" in " +
                     m_path.string() + "\n");
  // The line end "\r\n" is removed from the input, while the spaces around the words stay part of
  // the secret.
  EXPECT_EQ(m_keyring.entries.at("usb/crypt_password"), " two words ");
  const auto saved = Config::load(m_path);
  ASSERT_TRUE(saved) << saved.error().message();
  // The file had no crypt_password for usb, so the command adds the field and does not just
  // replace a value.
  EXPECT_EQ(saved->targets[1].crypt_password, "keyring:");
  // Setting one field does not migrate the others: the plaintext password of the same target
  // stays.
  EXPECT_EQ(saved->targets[1].password, "usb-pw");
}

} // namespace
} // namespace skarvel
