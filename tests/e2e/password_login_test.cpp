// A real SSH password login end to end: the built binary against a private sshd that allows
// only passwords (through PAM), logging in as a throwaway account, the password reaching ssh
// through the askpass helper.
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::lines_of;
using Lines = std::vector<std::string>;

// The output lines without the note ssh writes on a first contact with a host.
Lines ours(const std::string& text) {
  Lines kept;
  for (const auto& line : lines_of(text)) {
    if (!line.starts_with("Warning: Permanently added ")) {
      kept.push_back(line);
    }
  }
  return kept;
}

using test::snapshot_of;

// What one background run of the binary printed, and the command lines on the machine that
// held the secret or the account's login while it ran.
struct Watched {
  process::Exit exit;
  std::vector<std::string> leaks;
  bool saw_ssh_login = false;
};

class PasswordLogin : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_sshd = std::make_unique<test::Sshd>(test::Sshd::Login::passwords);
    s_user = std::make_unique<test::ThrowawayUser>();
  }
  static void TearDownTestSuite() {
    // The server goes first, so no session of the account outlives it.
    s_sshd.reset();
    s_user.reset();
  }

  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(s_sshd->ok(), s_sshd->error());
    SKARVEL_REQUIRE_SERVICE(s_user->ok(), s_user->error());
    test::write_file(m_src / "report.txt", "quarterly numbers\n");
    // A bandwidth limit over this file keeps ssh running long enough for the scans to see it.
    test::write_file(m_src / "big.bin", test::incompressible(768 * 1024));
  }

  Target target(const std::string& name, const std::string& password) const {
    Target t = s_user->target(*s_sshd, name, password, s_user->home().string());
    t.sources = {m_src.string()};
    return t;
  }

  void save(const Target& target) const {
    Config config;
    config.targets = {target};
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // What ssh says when the server hangs up on a wrong password (it allows one try).
  std::string refusal() const {
    return fmt::format("Received disconnect from {} port {}:2: Too many authentication failures",
                       s_sshd->address(), s_sshd->port());
  }

  std::string login() const { return s_user->name() + "@" + s_sshd->address(); }

  // Runs the binary in the background and scans every command line on the machine meanwhile.
  Watched watch(const std::vector<std::string>& args, const test::EnvPairs& extra) const {
    test::EnvPairs env = m_env.env();
    env.insert(env.end(), extra.begin(), extra.end());
    test::BackgroundSkarvel run(m_env.with_config(args), env, m_env.dir());
    Watched watched;
    while (run.running()) {
      for (const auto& line : test::all_command_lines()) {
        if (line.find(s_user->password()) != std::string::npos) {
          watched.leaks.push_back(line);
        }
        if (line.starts_with("ssh ") && line.find(login()) != std::string::npos) {
          watched.saw_ssh_login = true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    watched.exit = run.wait();
    return watched;
  }

  static std::unique_ptr<test::Sshd> s_sshd;
  static std::unique_ptr<test::ThrowawayUser> s_user;
  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
};

std::unique_ptr<test::Sshd> PasswordLogin::s_sshd;
std::unique_ptr<test::ThrowawayUser> PasswordLogin::s_user;

TEST_F(PasswordLogin, VerifyRunAndListLogInWithThePassword) {
  const struct {
    const char* label;
    std::string name;
    std::string password;
    test::EnvPairs env;
    std::string readable;
  } cases[] = {
      {"password in the config file", "plain", s_user->password(), {}, "the config file"},
      {"password from the environment",
       "fromenv",
       "env:SKARVEL_TEST_LOGIN_PW",
       {{"SKARVEL_TEST_LOGIN_PW", s_user->password()}},
       "$SKARVEL_TEST_LOGIN_PW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Target t = target(c.name, c.password);
    save(t);
    const std::string dest = s_user->home().string();

    const auto verify = m_env.skarvel({"verify"}, c.env);
    EXPECT_EQ(ours(verify.out),
              (Lines{fmt::format("== {} ({}) ==", c.name, login()),
                     "  ✓ password readable from " + c.readable, "  · no key set (using ssh-agent)",
                     "  ✓ source " + m_src.string(), "  ✓ SSH connection",
                     "  ✓ dest writable: " + dest, "", "All checks passed ✓"}));
    EXPECT_EQ(ours(verify.err), Lines{});
    EXPECT_EQ(verify.code, 0);

    Target slowed = t;
    slowed.bwlimit = "1m";
    save(slowed);
    const auto run = watch({"run"}, c.env);
    ASSERT_EQ(run.exit.code, 0) << run.exit.err;
    EXPECT_EQ(run.leaks, Lines{});
    EXPECT_TRUE(run.saw_ssh_login);
    const std::string snap = snapshot_of(run.exit.out);
    ASSERT_NE(snap, "") << run.exit.out;
    const fs::path root = s_user->home() / c.name;
    EXPECT_EQ(fs::read_symlink(root / "latest"), snap);
    EXPECT_EQ(test::read_file(root / snap / "src" / "report.txt"), "quarterly numbers\n");
    // The snapshot belongs to the account that logged in, not to the user running the tests.
    struct stat st {};
    const passwd* account = ::getpwnam(s_user->name().c_str());
    ASSERT_NE(account, nullptr);
    ASSERT_EQ(::stat((root / snap / "src" / "report.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account->pw_uid);

    const auto list = m_env.skarvel({"list", "-t", c.name}, c.env);
    EXPECT_EQ(ours(list.out), (Lines{fmt::format("Snapshots for {} ({}):", c.name, login()),
                                     "  " + snap, "", "1 snapshot(s)"}));
    EXPECT_EQ(ours(list.err), Lines{});
    EXPECT_EQ(list.code, 0);

    for (const auto& out : {verify.out, verify.err, run.exit.out, run.exit.err, list.out, list.err,
                            test::read_file(m_env.history_file())}) {
      EXPECT_EQ(out.find(s_user->password()), std::string::npos);
    }
  }
}

TEST_F(PasswordLogin, EachCommandLogsInOnceWithThePassword) {
  Target t = target("once", s_user->password());
  t.retention = Retention{.keep_last = 1};
  save(t);
  // The second run prunes the first snapshot: transfer, finalize and deletion share the login.
  for (const char* label : {"first run", "second run"}) {
    SCOPED_TRACE(label);
    const std::size_t before = s_sshd->accepted_logins();
    const auto run = m_env.skarvel({"run"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(s_sshd->accepted_logins() - before, 1U) << run.err;
    test::next_second();
  }
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(s_user->home() / "once")) {
    kept += snapshot::is_timestamp(entry.path().filename().string()) ? 1 : 0;
  }
  EXPECT_EQ(kept, 1U);
}

TEST_F(PasswordLogin, WrongPasswordFailsTheTarget) {
  const std::string wrong = "not-" + s_user->password();
  save(target("wrong", wrong));

  const auto verify = m_env.skarvel({"verify"});
  EXPECT_EQ(ours(verify.out),
            (Lines{fmt::format("== wrong ({}) ==", login()),
                   "  ✓ password readable from the config file", "  · no key set (using ssh-agent)",
                   "  ✓ source " + m_src.string(), "  ✗ SSH connection: " + refusal(), ""}));
  EXPECT_EQ(ours(verify.err), Lines{"error: some checks failed"});
  EXPECT_EQ(verify.code, 1);

  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1);
  // ssh's own complaint comes first; rsync ends with 12 or 255 depending on which side notices
  // the closed connection first.
  const Lines err = ours(run.err);
  ASSERT_GE(err.size(), 3U) << run.err;
  EXPECT_EQ(err.front(), refusal() + "\r");
  // The failure quotes ssh's reason, not rsync's own closing lines.
  const std::string failed =
      fmt::format("  rsync failed (exit {}): {}",
                  run.err.find("(exit 12)") != std::string::npos ? 12 : 255, refusal());
  EXPECT_EQ(Lines(err.end() - 2, err.end()), (Lines{failed, "error: 1 target(s) failed"}));
  EXPECT_EQ(m_env.history(),
            Lines{R"({"time":"T","op":"backup","target":"wrong","ok":false,"detail":")" +
                  failed.substr(2) + R"("})"});
  EXPECT_FALSE(fs::exists(s_user->home() / "wrong"));
  for (const auto& out : {verify.out, verify.err, run.out, run.err}) {
    EXPECT_EQ(out.find(wrong), std::string::npos);
  }
}

} // namespace
} // namespace skarvel
