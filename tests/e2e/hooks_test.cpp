// Hooks: the user's command lines before and after a target's backup. Real /bin/sh, real rsync
// onto a tmpfs drive, a real sshd on loopback, and the real programs such hooks run: sqlite3's
// ".backup" and pg_dump from a PostgreSQL cluster the test starts, both restored afterwards.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The variables skarvel sets for hooks, as an `env` dump holds them, by name.
std::map<std::string, std::string> skarvel_variables(const fs::path& dump) {
  // Names outside this list are dropped from the result, so a test can compare the whole map and
  // notice a variable that is missing as well as one set too early.
  const std::vector<std::string> names = {"SKARVEL_TARGET", "SKARVEL_SNAPSHOT", "SKARVEL_DRY_RUN",
                                          "SKARVEL_OUTCOME", "SKARVEL_ERROR"};
  std::map<std::string, std::string> found;
  for (const std::string& line : test::lines_of(test::read_file(dump))) {
    // Only the first '=' splits the line, so "SKARVEL_ERROR=a=b" gives the value "a=b". A value
    // with a line break would keep its first line only.
    const auto eq = line.find('=');
    if (eq != std::string::npos && std::ranges::find(names, line.substr(0, eq)) != names.end()) {
      found[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return found;
}

// True once the process `pid` is gone (or a zombie), within `timeout`.
bool gone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  // The check comes before the clock is read, so even a zero timeout looks once.
  const auto until = Clock::now() + timeout;
  do {
    const std::string stat = test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // An empty read means that /proc has no such process any more. Otherwise the state letter
    // follows the program's name in parentheses, as in "4242 (sleep) Z 1". A zombie counts as gone
    // because it has ended and only waits for its parent to collect it.
    if (stat.empty() || stat.find(") Z ") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < until);
  return false;
}

// An empty `part` is found in every text, so a table row with an empty expectation needs a check
// of its own.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The fixture gives each test a fresh source folder, a small drive and an HTTP server that records
// pings. target() ties them together, and a test reads the outcome back from the drive, the pings,
// the notifications, the history and the dump of the `after` hook.
class Hooks : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_http.started(), "HTTP server for pings");
    SKARVEL_REQUIRE_SERVICE(m_disk.ok(), m_disk.error());
    // These are 9 bytes, the "1 file, 9 B sent" that a summary is compared with below.
    test::write_file(m_src / "notes.txt", "buy milk\n");
  }

  // The local target "t" on the tmpfs drive, pinged, whose `after` hook writes its environment
  // to `after_env()`.
  Target target(std::vector<std::string> before) const {
    Target t = test::local_target("t", m_disk.path(), m_src);
    t.healthcheck = m_http.url("/ping/t");
    t.before = std::move(before);
    // `>` truncates the file, so it holds the environment of the latest run only. Tests that need
    // more `after` hooks add them around this one.
    t.after = {fmt::format("env > '{}'", after_env().string())};
    return t;
  }

  fs::path after_env() const { return m_env.dir() / "after.env"; }

  std::vector<std::string> pings() const { return m_http.paths(); }
  std::vector<std::string> notifications() const { return m_env.notifications(); }

  // m_src and m_disk are initialised from m_env.dir(), so m_env must be declared before them. It
  // is also destroyed last, after the drive inside its folder.
  test::RunEnv m_env;
  test::HttpServer m_http;
  fs::path m_src = m_env.dir() / "src";
  test::Disk m_disk{m_env.dir() / "media/usb", "16m"};
};

// Each row is one way for a `before` hook to end, followed through every place that reports it:
// exit code, console, history, drive, `after` hook, ping and notification.
TEST_F(Hooks, WhatABeforeHookMakesOfTheBackup) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::uint32_t timeout;
    int code;
    std::string line;    // the line that closes the target ("" for a snapshot made)
    std::string history; // the start of the history's detail
    std::string ran;     // what the lines of the hook wrote to `ran`
    std::string outcome; // SKARVEL_OUTCOME of the `after` hook
    std::vector<std::string> pings;
    std::size_t notifications;
  };
  const fs::path ran = m_env.dir() / "ran";
  // What the hook writes to stderr has to come back as the reason in the message, next to its exit
  // code.
  const std::string failing = "echo cannot reach the database >&2; exit 3";
  const Case cases[] = {
      {"succeeds",
       {fmt::format("echo dumping; echo rows > '{}/dump.txt'", m_src.string())},
       3600,
       0,
       "",
       R"("ok":true,"detail":"snapshot )",
       "",
       "ok",
       {"/ping/t"},
       1},
      {"fails: nothing is written, the lines after it do not run",
       {fmt::format("echo first >> '{}'", ran.string()), failing,
        fmt::format("echo never >> '{}'", ran.string())},
       3600,
       1,
       fmt::format("  before hook '{}' failed (exit 3): cannot reach the database", failing),
       R"("ok":false,"detail":"before hook 'echo cannot reach the database >&2; exit 3' failed )"
       R"((exit 3): cannot reach the database")",
       "first\n",
       "failed",
       {"/ping/t/fail"},
       1},
      {"exit 75 skips the target as an absent optional one is",
       {"echo on battery power; exit 75"},
       3600,
       0,
       "  skipped: before hook 'echo on battery power; exit 75' asked to skip this backup "
       "(exit 75): on battery power",
       R"("ok":true,"detail":"skipped: before hook 'echo on battery power; exit 75' asked to )"
       R"(skip this backup (exit 75): on battery power")",
       "",
       "skipped",
       {},
       0},
      {"runs out of time",
       {"sleep 30"},
       1,
       1,
       "  before hook 'sleep 30' did not end within 1s and was stopped",
       R"("ok":false,"detail":"before hook 'sleep 30' did not end within 1s and was stopped")",
       "",
       "failed",
       {"/ping/t/fail"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so whatever an earlier one left is removed first. Otherwise an
    // old root on the drive or an old `after` dump could stand in for this case's result.
    fs::remove_all(m_disk.path() / "t");
    fs::remove(ran);
    fs::remove(after_env());
    fs::remove(m_env.shim_log());
    // The server's list of requests is not cleared between cases. Its length is noted instead, and
    // only what comes after it is compared.
    const std::size_t pinged = m_http.requests().size();
    Target t = target(c.before);
    t.hook_timeout = c.timeout;
    m_env.save({t});
    const auto started = Clock::now();
    const auto run = m_env.skarvel({"run"});
    // The hook that sleeps for 30 seconds has a limit of 1, so a run below 20 seconds shows that
    // it was cut off and not waited for.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    const auto out = test::lines_of(run.out);
    const auto err = test::lines_of(run.err);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[1], fmt::format("  before hook: {}", c.before.front()));
    const auto history = m_env.history().back();
    EXPECT_TRUE(contains(history, c.history)) << history;
    if (c.line.empty()) {
      const std::string name = test::snapshot_of(run.out);
      ASSERT_FALSE(name.empty()) << run.out;
      EXPECT_EQ(out[2], "dumping");
      // The hook wrote this file into the source, so finding it in the snapshot proves that the
      // copy began after the hook had ended.
      EXPECT_EQ(test::read_file(m_disk.path() / "t" / name / "src/dump.txt"), "rows\n");
    } else {
      // Not a byte on the drive, not a tool started.
      EXPECT_FALSE(fs::exists(m_disk.path() / "t"));
      EXPECT_FALSE(contains(run.out, "$ rsync")) << run.out;
      // A skip is no failure: it closes stdout as the last line. A failure goes to stderr, where
      // the total of failed targets follows it, so the line sought is the last but one. With three
      // lines on stderr that is index 1.
      const auto& lines = c.code == 0 ? out : err;
      EXPECT_EQ(lines.at(lines.size() - (c.code == 0 ? 1 : 2)), c.line) << run.out << run.err;
      if (c.code != 0) {
        EXPECT_EQ(err.back(), "error: 1 target(s) failed");
      }
    }
    // Hooks that never touch `ran` leave no file, and that reads as the empty string the table
    // expects.
    EXPECT_EQ(test::read_file(ran), c.ran);
    EXPECT_EQ(skarvel_variables(after_env())["SKARVEL_OUTCOME"], c.outcome);
    const auto all = pings();
    // If two pings came before this case, the comparison starts at index 2. A skipped target must
    // leave this range empty: it pings neither success nor failure.
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(pinged), all.end()),
        c.pings);
    EXPECT_EQ(notifications().size(), c.notifications)
        << fmt::format("{}", fmt::join(notifications(), "\n"));
  }
}

TEST_F(Hooks, HooksRunInOrderWithTheirEnvironmentAndNoSecrets) {
  const fs::path order = m_env.dir() / "order";
  const fs::path before_env = m_env.dir() / "before.env";
  // The second hook also dumps its environment and writes to stderr, so one run shows the order,
  // the variables and the passing on of both streams.
  Target t = target({fmt::format("echo one >> '{}'", order.string()),
                     fmt::format("env > '{}'; echo two >> '{}'; echo to stderr >&2",
                                 before_env.string(), order.string())});
  // Inserted in front, so after[0] is this echo and after[1] is the environment dump from
  // target(). The expected console lines use these indices.
  t.after.insert(t.after.begin(), fmt::format("echo three >> '{}'", order.string()));
  // A target that is not run, whose password lives in the environment: no hook sees it.
  Target nas;
  // It is only configured. The run names -t t, and the host is under .invalid, a domain reserved
  // so that it never resolves.
  nas.name = "nas";
  nas.host = "nas.invalid";
  nas.user = "me";
  nas.dest = "/backups";
  nas.sources = {m_src.string()};
  nas.password = "env:SKARVEL_TEST_NAS_PASSWORD";
  m_env.save({t, nas});
  const test::EnvPairs secrets = {{"SKARVEL_TEST_NAS_PASSWORD", "correct horse"},
                                  {"SKARVEL_PASSWORD", "battery staple"}};

  const auto run = m_env.skarvel({"run", "-t", "t"}, secrets);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string name = test::snapshot_of(run.out);
  EXPECT_EQ(test::read_file(order), "one\ntwo\nthree\n");
  // Each hook's line, then what it wrote, under the target; the target's closing line last.
  const auto out = test::lines_of(run.out);
  // A fatal check, because the lines below index into the output directly.
  ASSERT_GE(out.size(), 6U);
  EXPECT_EQ(out[0], fmt::format("== t (local {}/t) ==", m_disk.path().string()));
  EXPECT_EQ(out[1], fmt::format("  before hook: {}", t.before[0]));
  EXPECT_EQ(out[2], fmt::format("  before hook: {}", t.before[1]));
  EXPECT_TRUE(out[3].starts_with("$ rsync ")) << out[3];
  const auto after_hook = std::ranges::find(out, fmt::format("  after hook: {}", t.after[0]));
  ASSERT_NE(after_hook, out.end()) << run.out;
  // The `after` hooks come once the snapshot is complete, so that line stands directly before the
  // first of them.
  EXPECT_TRUE(contains(*(after_hook - 1), fmt::format("snapshot {} complete", name)));
  EXPECT_EQ(*(after_hook + 1), fmt::format("  after hook: {}", t.after[1]));
  EXPECT_TRUE(test::is_summary(out.back(), "1 file, 9 B sent")) << out.back();
  // (rsync then says that there is no `latest` to link to yet.)
  EXPECT_TRUE(run.err.starts_with("to stderr\n")) << run.err;

  // The whole map is compared: a `before` hook already knows the snapshot's name, but has neither
  // an outcome nor an error, since nothing is decided yet.
  EXPECT_EQ(skarvel_variables(before_env),
            (std::map<std::string, std::string>{
                {"SKARVEL_TARGET", "t"}, {"SKARVEL_SNAPSHOT", name}, {"SKARVEL_DRY_RUN", "0"}}));
  // On success SKARVEL_ERROR is set but empty, not absent.
  EXPECT_EQ(skarvel_variables(after_env()),
            (std::map<std::string, std::string>{{"SKARVEL_TARGET", "t"},
                                                {"SKARVEL_SNAPSHOT", name},
                                                {"SKARVEL_DRY_RUN", "0"},
                                                {"SKARVEL_OUTCOME", "ok"},
                                                {"SKARVEL_ERROR", ""}}));
  // The full dumps are searched here, not just the variables picked out above, so a secret under
  // whatever name would show.
  for (const fs::path& dump : {before_env, after_env()}) {
    const std::string text = test::read_file(dump);
    EXPECT_FALSE(contains(text, "correct horse") || contains(text, "battery staple")) << text;
  }

  // A dry run runs them too, and says so; `-q` leaves out their lines but not their effects.
  test::next_second();
  // The hooks append with `>>`. Without this the file would hold the three lines of the first run
  // as well and the comparison below would fail.
  fs::remove(order);
  const auto dry = m_env.skarvel({"-q", "run", "-t", "t", "--dry-run"}, secrets);
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_EQ(dry.out, "");
  // With -q the hook's own "to stderr" is left out too, not only the lines about hooks.
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(test::read_file(order), "one\ntwo\nthree\n");
  EXPECT_EQ(skarvel_variables(before_env)["SKARVEL_DRY_RUN"], "1");
  EXPECT_EQ(skarvel_variables(after_env())["SKARVEL_DRY_RUN"], "1");
  // The dry run adds nothing: the drive still holds the one snapshot of the real run beside the
  // two other entries.
  EXPECT_EQ(test::entries_of(m_disk.path() / "t"),
            (std::vector<std::string>{name, "latest", "skarvel-owner"}));

  // JSON: each hook's start, its output, and its end.
  const auto json = m_env.skarvel({"run", "-t", "t", "--dry-run", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The doubled braces are fmt's escape for a single one. The literals below do not go through
  // fmt::format and so have plain braces.
  EXPECT_TRUE(contains(
      json.out,
      fmt::format(R"({{"type":"hook","target":"t","when":"before","command":"echo one >> '{}'"}})",
                  order.string())))
      << json.out;
  EXPECT_TRUE(
      contains(json.out, R"({"type":"output","target":"t","stream":"stderr","line":"to stderr"})"))
      << json.out;
  EXPECT_TRUE(contains(json.out, R"("when":"after",)")) << json.out;
  // The check stops before the number of seconds, which differs from run to run.
  EXPECT_TRUE(contains(json.out, R"("ok":true,"exit":0,"timed_out":false,"seconds":)")) << json.out;
}

// The last `after` hook fails in both rows, yet the exit code is that of the transfer: 0 for the
// snapshot made, 1 for the failed one.
TEST_F(Hooks, AfterRunsOnEveryOutcomeAndItsFailureIsAWarning) {
  // The drive holds 16 MiB: a 24 MiB source fills it, a real failed transfer.
  struct Case {
    const char* name;
    std::size_t size;
    int code;
    std::string outcome;
    std::string error_part;
  };
  const Case cases[] = {
      {"a snapshot made", 1000, 0, "ok", ""},
      {"a transfer that failed", std::size_t{24} << 20U, 1, "failed", "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frees the drive, so that the space each case finds does not depend on the one before.
    fs::remove_all(m_disk.path() / "t");
    test::write_file(m_src / "big.bin", test::incompressible(c.size));
    Target t = target({});
    // Placed after the environment dump, so the dump is written before this hook fails.
    t.after.push_back("echo cannot restart the service >&2; exit 5");
    m_env.save({t});
    test::next_second();
    const auto run = m_env.skarvel({"run"});
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, "  warning: after hook 'echo cannot restart the service >&2; "
                                  "exit 5' failed (exit 5): cannot restart the service\n"))
        << run.err;
    // at() throws when a variable is missing, so a hook that did not run, or ran without its
    // variables, fails the test.
    const auto env = skarvel_variables(after_env());
    EXPECT_EQ(env.at("SKARVEL_OUTCOME"), c.outcome);
    EXPECT_TRUE(contains(env.at("SKARVEL_ERROR"), c.error_part)) << env.at("SKARVEL_ERROR");
    // For the first row the search above is for an empty text and would pass on any message. This
    // line demands that SKARVEL_ERROR is empty exactly when no error is expected.
    EXPECT_EQ(c.error_part.empty(), env.at("SKARVEL_ERROR").empty());
    // Under -q the warning names its target.
    test::next_second();
    // Without the target's heading the warning alone would not tell which target it belongs to.
    const auto quiet = m_env.skarvel({"-q", "run"});
    EXPECT_TRUE(contains(quiet.err, "  target 't': warning: after hook 'echo cannot restart the "
                                    "service >&2; exit 5' failed (exit 5)"))
        << quiet.err;
  }
}

// The process looked for afterwards is not the hook's shell but the `sleep` it started. Ending
// only the shell would leave that child running for 300 seconds.
TEST_F(Hooks, AStopRequestStopsARunningHook) {
  struct Case {
    const char* name;
    int signal;
    bool whole_group; // as a terminal's Ctrl-C
    std::string script;
  };
  // Each script writes the PID of its background `sleep` to the file given as $1, then stays
  // alive. A shell without job control starts such a command with SIGINT ignored, so in the Ctrl-C
  // case the terminal's signal alone does not end it. In the last case the ignored SIGTERM is
  // inherited by the `sleep` as well.
  const Case cases[] = {
      {"SIGTERM to skarvel", SIGTERM, false, "sleep 300 & echo $! > \"$1\"; wait"},
      {"Ctrl-C", SIGINT, true, "sleep 300 & echo $! > \"$1\"; wait"},
      {"a hook that ignores SIGTERM gets SIGKILL", SIGTERM, false,
       "trap '' TERM INT; sleep 300 & echo $! > \"$1\"; while :; do sleep 1; done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = m_env.dir() / "hook.pid";
    // The wait below ends as soon as this file has content, so a PID left by the previous case
    // would let the signal go out too early.
    fs::remove(pid_file);
    fs::remove(after_env());
    const fs::path script = m_env.dir() / "hook.sh";
    test::write_file(script, c.script);
    // The script is a file run by `sh`, which keeps its quotes and `$` out of the hook's command
    // line. The second argument becomes its $1.
    Target t = target({fmt::format("sh '{}' '{}'", script.string(), pid_file.string())});
    m_env.save({t});
    test::BackgroundSkarvel run(m_env.with_config({"run"}), m_env.env(), m_env.dir());
    ASSERT_TRUE(run.started());
    // The signal may only be sent once the hook is running; before that the test would stop
    // skarvel somewhere else.
    ASSERT_TRUE(run.wait_until([&] { return !test::read_file(pid_file).empty(); },
                               std::chrono::seconds(20)))
        << run.out() << run.err();
    const pid_t left = std::atoi(test::read_file(pid_file).c_str());
    const auto stopped = Clock::now();
    run.signal(c.signal, c.whole_group);
    const auto exit = run.wait(std::chrono::seconds(20));
    // The bound includes the stubborn hook, so whatever time it is given before SIGKILL has to fit
    // in 10 seconds.
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(10));
    EXPECT_EQ(exit.code, 1) << exit.out << exit.err;
    EXPECT_TRUE(exit.err.ends_with("  interrupted\nerror: interrupted\n")) << exit.err;
    EXPECT_TRUE(gone(left)) << "the hook's child " << left << " still runs";
    // The hook never ended well, so the transfer must not have begun: there is not even a folder
    // for the target.
    EXPECT_FALSE(fs::exists(m_disk.path() / "t"));
    EXPECT_TRUE(contains(m_env.history().back(), R"("ok":false,"detail":"interrupted")"))
        << m_env.history().back();
    // The `after` hooks still run, told so.
    const auto env = skarvel_variables(after_env());
    // An interruption has no outcome of its own: it is "failed", and SKARVEL_ERROR tells it apart.
    EXPECT_EQ(env.at("SKARVEL_OUTCOME"), "failed");
    EXPECT_EQ(env.at("SKARVEL_ERROR"), "interrupted");
  }
}

TEST_F(Hooks, OverSshTheHooksRunHereAndTheTransferRidesOneLogin) {
  test::Sshd sshd;
  SKARVEL_REQUIRE_SERVICE(sshd.ok(), sshd.error());
  // The hook writes its parent's PID here. Run on the far side, its parent would be a process of
  // the ssh server and not skarvel.
  const fs::path parent = m_env.dir() / "hook.ppid";
  Target nas = sshd.target("nas", (m_env.dir() / "backups").string());
  nas.sources = {m_src.string()};
  // The second command adds a file to the local source, so its arrival in the remote snapshot
  // shows that the hook came before the transfer.
  nas.before = {fmt::format("echo $PPID > '{}'; echo 'dumped' > '{}/dump.txt'", parent.string(),
                            m_src.string())};
  nas.after = {fmt::format("env > '{}'", after_env().string())};
  m_env.save({nas});
  // A baseline, since the server may already have counted logins while it was being set up.
  const std::size_t logins = sshd.accepted_logins();
  test::BackgroundSkarvel run(m_env.with_config({"run"}), m_env.env(), m_env.dir());
  ASSERT_TRUE(run.started());
  // The run is started in the background because only then is its PID known, for comparison with
  // what the hook wrote.
  const pid_t skarvel = run.pid();
  const auto exit = run.wait(std::chrono::seconds(60));
  ASSERT_EQ(exit.code, 0) << exit.out << exit.err;
  // Whatever the run asks of the server, before, during and after the transfer, has to share one
  // connection.
  EXPECT_EQ(sshd.accepted_logins() - logins, 1U);
  // The hook's shell is a child of skarvel itself, on this machine.
  EXPECT_EQ(test::read_file(parent), fmt::format("{}\n", skarvel));
  const std::string name = test::snapshot_of(exit.out);
  EXPECT_EQ(test::read_file(m_env.dir() / "backups/nas" / name / "src/dump.txt"), "dumped\n");
  EXPECT_EQ(skarvel_variables(after_env())["SKARVEL_OUTCOME"], "ok");
}

// A PostgreSQL cluster of a throwaway user, on a free port of 127.0.0.1 and a private socket
// folder, stopped by its postmaster's PID when dropped (whatever the test did).
class Postgres {
public:
  // The server programs are not on the usual PATH in Debian's layout, so they are called by full
  // path, with the major version in it.
  static constexpr const char* bin = "/usr/lib/postgresql/15/bin";

  // Nothing is thrown: the first failure lands in m_error and ok() turns false. An early return
  // leaves m_pid at 0, which tells the destructor that there is nothing to stop.
  Postgres() {
    if (!m_user.ok()) {
      m_error = m_user.error();
      return;
    }
    m_port = test::free_port();
    // Made as the throwaway user, so that the server, which runs as that user, can create its
    // socket in a folder closed to others.
    const auto made = as_user({"mkdir", "-m", "700", sockets().string()});
    if (!made.empty()) {
      m_error = made;
      return;
    }
    // initdb refuses to run as root, hence as_user(). "trust" means that no password is asked, and
    // the fixed encoding and locale keep the result independent of the machine.
    if (auto failed = as_user({fmt::format("{}/initdb", bin), "-D", data().string(), "-A", "trust",
                               "-E", "UTF8", "--locale=C", "--no-sync"});
        !failed.empty()) {
      m_error = failed;
      return;
    }
    // -w waits until the server accepts connections, for at most the 30 seconds of -t. Without
    // fsync the data would not survive a crash of the machine, which does not matter for a cluster
    // thrown away at the end.
    if (auto failed = as_user({fmt::format("{}/pg_ctl", bin), "-D", data().string(), "-l",
                               (m_user.home() / "log").string(), "-w", "-t", "30", "-o",
                               fmt::format("-c listen_addresses=127.0.0.1 -p {} -k {} -c fsync=off",
                                           m_port, sockets().string()),
                               "start"});
        !failed.empty()) {
      // No return here: a server that started too slowly may still be running, so its PID is read
      // all the same and the destructor can stop it.
      m_error = failed + test::read_file(m_user.home() / "log");
    }
    // Its first line is the postmaster's PID (there even when the start was not waited out).
    m_pid = std::atoi(test::read_file(data() / "postmaster.pid").c_str());
    // A missing file reads as empty and atoi() makes 0 of it. An error already recorded is kept,
    // as it says more than this one.
    if (m_pid <= 1 && m_error.empty()) {
      m_error = "no postmaster.pid";
    }
  }

  ~Postgres() {
    // The limit matters for kill(): PID 0 would signal the test's own process group, and 1 is the
    // system's init. This body runs before m_user is destroyed, so the server has been told to
    // stop while its user and home still exist.
    if (m_pid > 1) {
      // A fast shutdown; an immediate one when that does not end it in time.
      ::kill(m_pid, SIGINT);
      if (!gone(m_pid, std::chrono::seconds(10))) {
        ::kill(m_pid, SIGQUIT);
        (void)gone(m_pid, std::chrono::seconds(5));
      }
    }
  }
  // A copy would hold the same PID, and the two destructors would both signal it.
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }
  const std::string& user() const { return m_user.name(); }
  int port() const { return m_port; }
  fs::path sockets() const { return m_user.home() / "sockets"; }

  // The connection options of the cluster's programs.
  std::string connection() const {
    // Meant to be pasted into a hook's shell line. Nothing is quoted, so the folder's path must
    // have no spaces.
    return fmt::format("-h {} -p {} -U {}", sockets().string(), m_port, user());
  }

  // Runs SQL in `database` through psql, connected as the cluster's user; its output
  // (unaligned, tuples only), or nothing with the error in `failed`.
  std::string sql(const std::string& database, const std::string& statements,
                  std::string* failed = nullptr) const {
    // -X ignores the tester's own psqlrc, and ON_ERROR_STOP makes a failing statement show in the
    // exit code. The SQL is passed as one argument, without a shell, so its quotes need no
    // escaping.
    const auto exit = process::run(process::captured(
        fmt::format("{}/psql", bin),
        {"-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", sockets().string(), "-p",
         std::to_string(m_port), "-U", user(), "-d", database, "-c", statements}));
    // No value in `exit` means that psql could not be run at all; a code other than 0 means that
    // it ran and failed. `failed` is written only in these cases and never cleared, so several
    // calls can share one string and be checked once.
    if (!exit || exit->code != 0) {
      if (failed != nullptr) {
        *failed = exit ? exit->err : exit.error().message();
      }
      return {};
    }
    return exit->out;
  }

private:
  fs::path data() const { return m_user.home() / "data"; }

  // Returns an empty string on success and the reason otherwise, so a caller can store the result
  // as its error. runuser executes the words after "--" directly, without a shell, and needs root.
  std::string as_user(const std::vector<std::string>& argv) const {
    std::vector<std::string> args = {"-u", m_user.name(), "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    const auto exit = process::run(process::captured("runuser", args));
    if (!exit) {
      return exit.error().message();
    }
    return exit->code == 0
               ? ""
               : fmt::format("{} exited {}: {}{}", argv.front(), exit->code, exit->out, exit->err);
  }

  // Declared first and so destroyed last, after the members that describe the cluster in its home.
  test::ThrowawayUser m_user;
  int m_port = 0;
  pid_t m_pid = 0;
  std::string m_error;
};

TEST_F(Hooks, DatabaseDumpsOfABeforeHookAreInTheSnapshotAndRestore) {
  Postgres postgres;
  SKARVEL_REQUIRE_SERVICE(postgres.ok(), postgres.error());
  std::string failed;
  // psql with -At and sqlite3 by default both print columns joined by '|' and NULL as nothing,
  // hence "3|". One string can therefore judge both databases. The rows carry a non-ASCII letter,
  // a quote and a NULL, which a careless dump would lose.
  const std::string rows = "1|Ålborg\n2|O'Brien\n3|\n";
  // A call of its own, because CREATE DATABASE cannot run inside a transaction, and psql sends the
  // statements of one -c as a single one.
  postgres.sql("postgres", "CREATE DATABASE shop", &failed);
  postgres.sql("shop",
               "CREATE TABLE customers (id int PRIMARY KEY, name text); INSERT INTO customers "
               "VALUES (1, 'Ålborg'), (2, 'O''Brien'), (3, NULL)",
               &failed);
  // Covers both calls above, since a success leaves the text of an earlier failure in place.
  ASSERT_EQ(failed, "");
  ASSERT_EQ(postgres.sql("shop", "SELECT id, name FROM customers ORDER BY id"), rows);

  // Outside the dumps folder, so the snapshot holds only what the hook wrote and not the live
  // file.
  const fs::path live = m_env.dir() / "live.db";
  const auto made = process::run(process::captured(
      "sqlite3", {live.string(), "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT); "
                                 "INSERT INTO customers VALUES (1, 'Ålborg'), (2, 'O''Brien'), "
                                 "(3, NULL);"}));
  ASSERT_TRUE(made && made->code == 0) << (made ? made->err : made.error().message());

  const fs::path dumps = m_env.dir() / "dumps";
  fs::create_directories(dumps);
  Target db = test::local_target("db", m_disk.path(), dumps);
  // The double quotes make the dot command one argument for the shell, and the single quotes
  // inside are for sqlite3. pg_dump's -Fc writes the custom archive format, which pg_restore
  // reads; a plain SQL dump would need psql.
  db.before = {
      fmt::format("sqlite3 '{}' \".backup '{}/shop.sqlite'\"", live.string(), dumps.string()),
      fmt::format("{}/pg_dump {} -Fc -f '{}/shop.pgdump' shop", Postgres::bin,
                  postgres.connection(), dumps.string()),
  };
  m_env.save({db});
  const auto run = m_env.skarvel({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string name = test::snapshot_of(run.out);
  // The hooks fill a folder that was empty, so both names here also show that the two ran before
  // the copy.
  EXPECT_EQ(test::entries_of(m_disk.path() / "db" / name / "dumps"),
            (std::vector<std::string>{"shop.pgdump", "shop.sqlite"}));

  const fs::path restored = m_env.dir() / "restored";
  const auto restore = m_env.skarvel({"restore", "-t", "db", "--to", restored.string()});
  ASSERT_EQ(restore.code, 0) << restore.out << restore.err;

  // The restored file is opened as a database and queried, which tells more than comparing bytes:
  // it has to be complete and readable by itself.
  const auto read =
      process::run(process::captured("sqlite3", {(restored / "dumps/shop.sqlite").string(),
                                                 "SELECT id, name FROM customers ORDER BY id;"}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->out, rows) << read->err;

  // Into a new database of the same cluster.
  postgres.sql("postgres", "CREATE DATABASE copy", &failed);
  // `failed` was empty before, so this judges the creation of the new database alone.
  ASSERT_EQ(failed, "");
  // The options are spelled out again because here each must be an argument of its own, while
  // connection() gives one string for a shell.
  const auto pg_restore = process::run(process::captured(
      fmt::format("{}/pg_restore", Postgres::bin),
      {"-h", postgres.sockets().string(), "-p", std::to_string(postgres.port()), "-U",
       postgres.user(), "-d", "copy", (restored / "dumps/shop.pgdump").string()}));
  ASSERT_TRUE(pg_restore) << pg_restore.error().message();
  EXPECT_EQ(pg_restore->code, 0) << pg_restore->err;
  // The same query as on the original, now on the copy: the rows have been through the dump, the
  // snapshot, the restore and pg_restore.
  EXPECT_EQ(postgres.sql("copy", "SELECT id, name FROM customers ORDER BY id"), rows);
}

} // namespace
} // namespace skarvel
