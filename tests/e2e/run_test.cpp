// The `run` command end to end over SSH: the built binary against a private sshd, the real
// rsync, ssh and curl, and the nmcli and notify-send shims.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/lock.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::lines_of;

// Uses lstat, so a symbolic link is described itself and not followed. Two paths with the same
// number on one file system are hard links to one file; 0 stands for a path that could not be
// examined.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Standard error without the notes ssh and rsync write themselves on a first contact or a
// first snapshot, so the program's own lines compare whole.
std::string ours(const std::string& err) {
  std::string kept;
  for (const auto& line : lines_of(err)) {
    if (!line.starts_with("Warning: Permanently added ") &&
        !line.starts_with("--link-dest arg does not exist: ")) {
      kept += line + "\n";
    }
  }
  return kept;
}

using test::snapshot_of;

using test::entries_of;

using test::next_second;

// Builds a whole expected history line, with T in place of the time. The detail is inserted
// without JSON escaping, so it must hold no double quotes or backslashes; the messages compared in
// this file use single quotes.
std::string history_line(const std::string& op, const std::string& target, bool ok,
                         const std::string& detail) {
  return fmt::format(R"({{"time":"T","op":"{}","target":"{}","ok":{},"detail":"{}"}})", op, target,
                     ok ? "true" : "false", detail);
}

// Mirrors how the shim logs a call, each argument in brackets. Success and failure differ in
// urgency, icon and title; the body is the same text as the detail in the history.
std::string notify_line(const std::string& name, bool ok, const std::string& body) {
  return ok ? fmt::format("notify-send [-a] [Skarvel] [-u] [normal] [-i] [skarvel] [Backup "
                          "complete — {}] [{}]",
                          name, body)
            : fmt::format("notify-send [-a] [Skarvel] [-u] [critical] [-i] [dialog-error] [Backup "
                          "failed — {}] [{}]",
                          name, body);
}

// Fixture for SSH targets. One sshd serves the whole suite, while each test has its own home,
// config, ping server, source and backup folders, so tests can't see each other's snapshots or
// requests.
class RunSsh : public ::testing::Test {
protected:
  // GoogleTest calls this once per suite, and RunSshSlow below inherits it as a suite of its own.
  // That suite therefore starts a fresh sshd through the same pointer after this one has been torn
  // down.
  static void SetUpTestSuite() { s_sshd = std::make_unique<test::Sshd>(); }
  static void TearDownTestSuite() { s_sshd.reset(); }

  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(s_sshd->ok(), s_sshd->error());
    SKARVEL_REQUIRE_SERVICE(m_http.started(), "HTTP server for pings");
    // The lock directory is computed from HOME here too, for tests that hold a lock.
    m_scoped.set("HOME", m_env.home().string());
    // The texts are 18 and 9 bytes long with their newlines, which gives the "2 files, 27 B" of
    // the summaries below.
    test::write_file(m_src / "report.txt", "quarterly numbers\n");
    test::write_file(m_src / "notes" / "shopping.txt", "buy milk\n");
  }

  // The source has no trailing slash, so rsync puts it into the snapshot as a folder "src". The
  // target's name is part of the ping path, which lets pings() tell the targets apart. m_backups
  // is not created here; a run has to do that.
  Target target(const std::string& name) const {
    Target t = s_sshd->target(name, m_backups.string());
    t.sources = {m_src.string()};
    t.healthcheck = m_http.url("/ping/" + name);
    return t;
  }

  // With notify left out the setting stays unset, and the tests then expect notifications; false
  // turns them off. Each call replaces the whole config. A failed ASSERT leaves just this helper,
  // so the calling test continues.
  void save(const std::vector<Target>& targets, std::optional<bool> notify = std::nullopt) {
    Config config;
    config.notify = notify;
    config.targets = targets;
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // Returns the requested paths in the order the server lists them, over the whole test and not
  // per run.
  std::vector<std::string> pings() const {
    std::vector<std::string> paths;
    for (const auto& request : m_http.requests()) {
      paths.push_back(request.target);
    }
    return paths;
  }

  static std::unique_ptr<test::Sshd> s_sshd;
  // Declared before the paths below, which are initialized from its directory.
  test::RunEnv m_env;
  test::ScopedEnv m_scoped;
  test::HttpServer m_http;
  fs::path m_src = m_env.dir() / "src";
  fs::path m_backups = m_env.dir() / "backups";
};

std::unique_ptr<test::Sshd> RunSsh::s_sshd;

TEST_F(RunSsh, FirstAndSecondRunShareUnchangedFiles) {
  save({target("laptop")});
  const fs::path root = m_backups / "laptop";

  const auto first = m_env.skarvel({"run"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const auto out = lines_of(first.out);
  EXPECT_EQ(out.front(), fmt::format("== laptop ({}@{}) ==", s_sshd->user(), s_sshd->address()));
  EXPECT_TRUE(out[1].starts_with("$ rsync -aAX --delete --mkpath --protect-args")) << out[1];
  const std::string one = snapshot_of(first.out);
  ASSERT_TRUE(snapshot::is_timestamp(one)) << first.out;
  // The summary is the last line, so the line about the snapshot is the one before it.
  EXPECT_EQ(out.end()[-2], "snapshot " + one + " complete, latest updated");
  EXPECT_TRUE(test::is_summary(out.back(), "2 files, 27 B sent")) << out.back();
  EXPECT_EQ(fs::read_symlink(root / "latest"), one);

  next_second();
  // The new text is 16 bytes long against 18 before, so rsync sees the change by size already.
  // shopping.txt is left alone to show the other half, a file shared between snapshots.
  test::write_file(m_src / "report.txt", "revised numbers\n");
  const auto second = m_env.skarvel({"run"});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  const std::string two = snapshot_of(second.out);
  ASSERT_TRUE(snapshot::is_timestamp(two)) << second.out;
  EXPECT_NE(one, two);
  EXPECT_EQ(fs::read_symlink(root / "latest"), two);
  // An equal inode means the second snapshot holds a hard link to the first one's file and takes
  // no further space for it. The changed report must have an inode of its own, or writing it would
  // alter the older snapshot as well.
  EXPECT_EQ(inode_of(root / one / "src/notes/shopping.txt"),
            inode_of(root / two / "src/notes/shopping.txt"));
  EXPECT_NE(inode_of(root / one / "src/report.txt"), inode_of(root / two / "src/report.txt"));
  EXPECT_EQ(test::read_file(root / one / "src/report.txt"), "quarterly numbers\n");
  EXPECT_EQ(test::read_file(root / two / "src/report.txt"), "revised numbers\n");
  EXPECT_EQ(entries_of(root), (std::vector<std::string>{one, two, "latest", "skarvel-owner"}));

  EXPECT_EQ(m_env.history(),
            (std::vector<std::string>{history_line("backup", "laptop", true, "snapshot " + one),
                                      history_line("backup", "laptop", true, "snapshot " + two)}));
  // Owner read and write, nothing for group or others.
  EXPECT_EQ(test::mode_of(m_env.history_file()), 0600U);
  EXPECT_EQ(pings(), (std::vector<std::string>{"/ping/laptop", "/ping/laptop"}));
  EXPECT_EQ(m_env.shim_calls(),
            (std::vector<std::string>{notify_line("laptop", true, "snapshot " + one),
                                      notify_line("laptop", true, "snapshot " + two)}));
}

TEST_F(RunSsh, DryRunWritesNothingButStillUsesTheVpn) {
  Target t = target("laptop");
  t.vpn = "work vpn";
  save({t});

  const auto run = m_env.skarvel({"run", "--dry-run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const auto out = lines_of(run.out);
  EXPECT_EQ(out[1], "  VPN: connecting work vpn…");
  // out[0] is the header and out[1] the VPN line, so the rsync command is the third line.
  EXPECT_TRUE(out[2].find(" --dry-run --verbose ") != std::string::npos) << out[2];
  EXPECT_EQ(out.end()[-2], "(dry run: no snapshot created)");
  EXPECT_TRUE(test::is_summary(out.back(), "2 files, 27 B would send")) << out.back();
  // The fixture does not create this folder, so its absence shows that the dry run did not even
  // make the target's directory.
  EXPECT_FALSE(fs::exists(m_backups));
  EXPECT_FALSE(fs::exists(m_env.history_file()));
  EXPECT_TRUE(pings().empty());
  // The state is asked first, then the connection goes up and, after the transfer, down again. As
  // the list is compared whole, it also shows that no notification was sent.
  EXPECT_EQ(
      m_env.shim_calls(),
      (std::vector<std::string>{"nmcli [-g] [GENERAL.STATE] [connection] [show] [id] [work vpn]",
                                "nmcli [connection] [up] [id] [work vpn]",
                                "nmcli [connection] [down] [id] [work vpn]"}));
}

TEST_F(RunSsh, FailingTargetsAreCountedAndTheOthersStillRun) {
  Target missing = target("missing");
  // The first source exists and the second does not. The target must fail as a whole before
  // copying, which the absence of its backup folder confirms below.
  missing.sources = {m_src.string(), (m_env.dir() / "gone").string()};
  Target blank = target("blank");
  blank.dest = " \t";
  const Target good = target("good");
  save({missing, blank, good});

  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1);
  const std::string gone_error =
      fmt::format("Source not found on this machine: {}.", (m_env.dir() / "gone").string());
  // The console puts the target's name in front of the refusal of "blank", since several targets
  // share the screen. The history and the notification have the name in its own field and get the
  // bare reason.
  EXPECT_EQ(ours(run.err), "  " + gone_error + "\n" +
                               "  target 'blank': empty 'dest' — refusing to run\n"
                               "error: 2 target(s) failed\n");
  // The three headers stand directly below each other, so a target that fails its checks prints
  // nothing else on standard output.
  const auto out = lines_of(run.out);
  EXPECT_EQ(out[0], fmt::format("== missing ({}@{}) ==", s_sshd->user(), s_sshd->address()));
  EXPECT_EQ(out[1], fmt::format("== blank ({}@{}) ==", s_sshd->user(), s_sshd->address()));
  EXPECT_EQ(out[2], fmt::format("== good ({}@{}) ==", s_sshd->user(), s_sshd->address()));
  const std::string snap = snapshot_of(run.out);
  ASSERT_TRUE(snapshot::is_timestamp(snap)) << run.out;
  EXPECT_EQ(fs::read_symlink(m_backups / "good" / "latest"), snap);
  EXPECT_FALSE(fs::exists(m_backups / "missing"));

  // The guard runs before the lock: no lock file for the blank target.
  const fs::path lock_dir = m_env.home() / ".cache" / "skarvel";
  EXPECT_FALSE(fs::exists(lock_dir / lock::file_name(blank)));
  EXPECT_TRUE(fs::exists(lock_dir / lock::file_name(good)));
  EXPECT_EQ(m_env.history(),
            (std::vector<std::string>{
                history_line("backup", "missing", false, gone_error),
                history_line("backup", "blank", false, "empty 'dest' — refusing to run"),
                history_line("backup", "good", true, "snapshot " + snap)}));
  // The order is that of the config, which shows that the targets were handled one after the other
  // and that both failures were reported before the good run.
  EXPECT_EQ(pings(),
            (std::vector<std::string>{"/ping/missing/fail", "/ping/blank/fail", "/ping/good"}));
  EXPECT_EQ(m_env.shim_calls(),
            (std::vector<std::string>{notify_line("missing", false, gone_error),
                                      notify_line("blank", false, "empty 'dest' — refusing to run"),
                                      notify_line("good", true, "snapshot " + snap)}));
}

TEST_F(RunSsh, BusyTargetWritesOneHistoryLineAndNoPingOrNotification) {
  const Target busy = target("busy");
  const Target free = target("free");
  save({busy, free});
  // The test process holds the lock itself and must keep it until both runs are over. The program
  // finds the same lock file because SetUp pointed HOME of this process to the home of m_env.
  auto held = lock::acquire(busy);
  ASSERT_TRUE(held) << held.error().message();

  // The lock is respected by a dry run too, with the same message and exit code.
  for (const char* mode : {"run", "dry run"}) {
    SCOPED_TRACE(mode);
    const bool dry = std::string(mode) == "dry run";
    const auto run = dry ? m_env.skarvel({"run", "--dry-run"}) : m_env.skarvel({"run"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(ours(run.err),
              "  target 'busy' is busy — another Skarvel run (CLI or desktop app) is "
              "already backing up or pruning it\n"
              "error: 1 target(s) failed\n");
  }
  // Both lines come from the real run, one for each target: the dry run writes no history, neither
  // for the busy target nor for the free one.
  const auto history = m_env.history();
  ASSERT_EQ(history.size(), 2U);
  EXPECT_EQ(history[0], history_line("backup", "busy", false,
                                     "target 'busy' is busy — another Skarvel run (CLI or desktop "
                                     "app) is already backing up or pruning it"));
  EXPECT_TRUE(history[1].starts_with(R"({"time":"T","op":"backup","target":"free","ok":true,)"));
  EXPECT_EQ(pings(), std::vector<std::string>{"/ping/free"});
  const auto calls = m_env.shim_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_TRUE(calls[0].starts_with(
      "notify-send [-a] [Skarvel] [-u] [normal] [-i] [skarvel] [Backup complete — free]"));
}

TEST_F(RunSsh, VpnIsBroughtDownOnlyWhenThisRunBroughtItUp) {
  struct Case {
    const char* name;
    // Steers the nmcli shim: the state it reports, and the exit code and error text of its "up".
    std::vector<std::pair<std::string, std::string>> shim_env;
    bool missing_source;
    std::string vpn_line;
    std::vector<std::string> calls; // the nmcli calls
    std::string err;
  };
  const std::string show = "nmcli [-g] [GENERAL.STATE] [connection] [show] [id] [work]";
  const std::string up = "nmcli [connection] [up] [id] [work]";
  const std::string down = "nmcli [connection] [down] [id] [work]";
  const std::string gone = (m_env.dir() / "gone").string();
  // The state is compared without regard to case, as "ACTIVATED" counts as connected, while
  // "activating" does not and leads to an "up". In the last case "up" itself fails, so no "down"
  // follows: the run takes down what it brought up and nothing else.
  const Case cases[] = {
      {"already connected",
       {{"SKARVEL_NMCLI_STATE", "ACTIVATED"}},
       false,
       "  VPN: work already connected",
       {show},
       ""},
      {"brought up and down",
       {{"SKARVEL_NMCLI_STATE", "activating"}},
       false,
       "  VPN: connecting work…",
       {show, up, down},
       ""},
      {"down also after a failed transfer",
       {},
       true,
       "  VPN: connecting work…",
       {show, up, down},
       "  Source not found on this machine: " + gone + ".\nerror: 1 target(s) failed\n"},
      {"up fails",
       {{"SKARVEL_NMCLI_UP_EXIT", "4"}, {"SKARVEL_NMCLI_UP_ERROR", "Error: no secrets."}},
       false,
       "  VPN: connecting work…",
       {show, up},
       "  could not bring up VPN \"work\": Error: no secrets.\nerror: 1 target(s) failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases back up the same target into the same folder, and snapshot names resolve to one
    // second. The wait keeps two runs from asking for the same name.
    next_second();
    // Clears what the previous case logged, so the calls and the single history line below belong
    // to this case. Removing a file that does not exist is no error here.
    fs::remove(m_env.shim_log());
    fs::remove(m_env.history_file());
    Target t = target("laptop");
    t.vpn = "work";
    t.healthcheck.clear();
    if (c.missing_source) {
      t.sources.push_back(gone);
    }
    save({t});
    const auto run = m_env.skarvel({"run"}, c.shim_env);
    EXPECT_EQ(run.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(lines_of(run.out)[1], c.vpn_line);
    EXPECT_EQ(ours(run.err), c.err);
    // Notifications land in the same log, so the nmcli calls are picked out before the comparison.
    std::vector<std::string> nmcli;
    for (const auto& call : m_env.shim_calls()) {
      if (call.starts_with("nmcli")) {
        nmcli.push_back(call);
      }
    }
    EXPECT_EQ(nmcli, c.calls);
    const auto history = m_env.history();
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0].find(R"("ok":true)") != std::string::npos, c.err.empty()) << history[0];
  }
}

TEST_F(RunSsh, NotifyFalseKeepsHistoryAndPings) {
  save({target("laptop")}, false);
  const auto run = m_env.skarvel({"run"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The target has no VPN, so an empty log means that no notification was sent.
  EXPECT_TRUE(m_env.shim_calls().empty());
  EXPECT_EQ(pings(), std::vector<std::string>{"/ping/laptop"});
  EXPECT_EQ(m_env.history(), std::vector<std::string>{history_line(
                                 "backup", "laptop", true, "snapshot " + snapshot_of(run.out))});
}

TEST_F(RunSsh, PruneAfterTheRunIsRecordedBeforeTheBackup) {
  Target t = target("laptop");
  t.retention = Retention{.keep_last = 1};
  save({t});
  const fs::path root = m_backups / "laptop";
  test::write_file(root / "2020-01-01T00-00-00" / "src" / "old.txt", "old\n");
  // The SSH side marks unfinished work by a prefix on the folder's name. This one has to be
  // cleared by the run but must not count as a snapshot: the "1 of 2" below are the old snapshot
  // and the new one.
  test::write_file(root / ".incomplete-2020-01-02T00-00-00" / "src" / "part.txt", "part\n");

  const auto run = m_env.skarvel({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string snap = snapshot_of(run.out);
  const auto out = lines_of(run.out);
  // Guards the end() - 5 below, which would reach before the beginning of a shorter output.
  ASSERT_GE(out.size(), 5U);
  EXPECT_EQ(std::vector<std::string>(out.end() - 5, out.end() - 1),
            (std::vector<std::string>{"snapshot " + snap + " complete, latest updated",
                                      "  prune: deleting 1 of 2 snapshot(s), keeping 1",
                                      "    - 2020-01-01T00-00-00", "  prune: done"}));
  EXPECT_TRUE(test::is_summary(out.back(), "2 files, 27 B sent")) << out.back();
  EXPECT_EQ(entries_of(root), (std::vector<std::string>{snap, "latest", "skarvel-owner"}));
  // Prune's line comes first although the console shows the snapshot complete before pruning
  // starts: the backup is recorded when the whole target is done.
  EXPECT_EQ(m_env.history(),
            (std::vector<std::string>{history_line("prune", "laptop", true, "deleted 1, kept 1"),
                                      history_line("backup", "laptop", true, "snapshot " + snap)}));

  // Nothing left to delete: one line, no history entry of its own.
  next_second();
  t.retention = Retention{.keep_last = 5};
  save({t});
  const auto again = m_env.skarvel({"run"});
  ASSERT_EQ(again.code, 0) << again.err;
  const auto again_out = lines_of(again.out);
  EXPECT_EQ(again_out.end()[-2], "  prune: nothing to delete (2 kept)");
  // Nothing changed since the first run, so the new snapshot consists of links to the earlier one
  // and no file is sent.
  EXPECT_TRUE(test::is_summary(again_out.back(), "0 files, 0 B sent")) << again_out.back();
  // Two lines from the first run and one from the second, as a prune that deletes nothing adds
  // none.
  EXPECT_EQ(m_env.history().size(), 3U);
}

TEST_F(RunSsh, FailingPruneAfterASuccessfulBackupIsRecordedAfterIt) {
  // The old snapshot cannot be moved away to be deleted: it is immutable.
  const std::string old = "2020-01-01T00-00-00";
  Target t = target("laptop");
  t.retention = Retention{.keep_last = 1};
  save({t});
  const fs::path old_dir = m_backups / "laptop" / old;
  test::write_file(old_dir / "src" / "old.txt", "old\n");
  // Sets or clears the immutable flag, which blocks renaming the folder even for root. It returns
  // false when chattr is absent or refused, and the ASSERT then ends the test before any run.
  const auto chattr = [&](const char* flag) {
    const auto done = process::run({.argv = {"chattr", flag, old_dir.string()}});
    return done && done->code == 0;
  };
  ASSERT_TRUE(chattr("+i"));
  const auto run = m_env.skarvel({"run"});
  // Cleared right after the run and ahead of the checks, because a failing ASSERT would otherwise
  // leave a folder that can't be deleted with the test's directory.
  ASSERT_TRUE(chattr("-i"));
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  const std::string snap = snapshot_of(run.out);
  ASSERT_TRUE(snapshot::is_timestamp(snap)) << run.out << run.err;
  // The new name that mv was given continues after the prefix in a way the test does not know. The
  // expected text therefore stops there, and the end of the message is checked separately.
  const std::string failure =
      fmt::format("deletion failed (exit 1): mv: cannot move '{}' to '{}/{}", old,
                  (m_backups / "laptop").string(), snapshot::deleting_prefix);
  const std::string said = ours(run.err);
  EXPECT_TRUE(said.starts_with("  prune failed: " + failure)) << said;
  EXPECT_TRUE(said.ends_with("': Operation not permitted\nerror: 1 target(s) failed\n")) << said;
  // The output ends in the list of what was to be deleted: neither "prune: done" nor a summary
  // follows.
  EXPECT_EQ(lines_of(run.out).back(), "    - " + old);
  EXPECT_TRUE(fs::exists(old_dir / "src" / "old.txt"));
  const auto history = m_env.history();
  ASSERT_EQ(history.size(), 2U);
  // The backup stands first here, the reverse of the order after a successful prune, and it is
  // recorded as good since its snapshot is complete.
  EXPECT_EQ(history[0], history_line("backup", "laptop", true, "snapshot " + snap));
  const std::string prune_line = history_line("prune", "laptop", false, failure);
  // history_line closes the detail with a quote and a brace. Cutting those two characters leaves a
  // prefix that the longer real line can start with.
  EXPECT_TRUE(history[1].starts_with(prune_line.substr(0, prune_line.size() - 2))) << history[1];
  // The failed prune changes the exit code and the history but sends neither a failure ping nor a
  // second notification.
  EXPECT_EQ(pings(), std::vector<std::string>{"/ping/laptop"});
  EXPECT_EQ(m_env.shim_calls(),
            std::vector<std::string>{notify_line("laptop", true, "snapshot " + snap)});
}

TEST_F(RunSsh, UnwritableHistoryOnlyWarns) {
  Target t = target("laptop");
  t.retention = Retention{.keep_last = 1};
  Target blank = target("blank");
  blank.dest = " ";
  save({t, blank});
  test::write_file(m_backups / "laptop" / "2020-01-01T00-00-00" / "old.txt", "old\n");
  // A folder where the history file belongs makes opening it for writing fail, for root as well,
  // which permission bits would not achieve.
  fs::create_directories(m_env.history_file());

  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  const std::string warning = "  warning: could not write history: could not open " +
                              m_env.history_file().string() + ": Is a directory\n";
  // Prune, backup, then the guarded target: each report warns and goes on.
  EXPECT_EQ(ours(run.err), warning + warning +
                               "  target 'blank': empty 'dest' — refusing to run\n" + warning +
                               "error: 1 target(s) failed\n");
  const std::string snap = snapshot_of(run.out);
  EXPECT_EQ(entries_of(m_backups / "laptop"),
            (std::vector<std::string>{snap, "latest", "skarvel-owner"}));
  // The pings and notifications go out as usual, so a failed history write stops none of the later
  // reports.
  EXPECT_EQ(pings(), (std::vector<std::string>{"/ping/laptop", "/ping/blank/fail"}));
  EXPECT_EQ(
      m_env.shim_calls(),
      (std::vector<std::string>{notify_line("laptop", true, "snapshot " + snap),
                                notify_line("blank", false, "empty 'dest' — refusing to run")}));
}

TEST_F(RunSsh, AdHocRunNeedsNoConfigAndRecordsNothing) {
  const fs::path dest = m_env.dir() / "adhoc-dest";
  // Everything comes from the flags: unlike the other tests, no config path is passed. Further
  // down the source is replaced by its position, so keep it the thirteenth entry, index 12, when
  // adding flags.
  const std::vector<std::string> args = {"run",
                                         "--host",
                                         s_sshd->address(),
                                         "--port",
                                         std::to_string(s_sshd->port()),
                                         "--user",
                                         s_sshd->user(),
                                         "--key",
                                         s_sshd->plain_key().string(),
                                         "--dest",
                                         dest.string(),
                                         "--source",
                                         m_src.string(),
                                         "--name",
                                         "quick"};
  const auto run = test::run_skarvel({.args = args, .cwd = m_env.dir(), .env = m_env.env()});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const auto out = lines_of(run.out);
  EXPECT_EQ(out.front(), fmt::format("== quick ({}@{}) ==", s_sshd->user(), s_sshd->address()));
  EXPECT_EQ(
      std::count_if(out.begin(), out.end(), [](const auto& l) { return l.starts_with("=="); }), 1);
  const std::string snap = snapshot_of(run.out);
  EXPECT_EQ(fs::read_symlink(dest / "quick" / "latest"), snap);
  // Neither a config nor a history file may appear in the working folder, and the shim log shows
  // that no notification was sent.
  EXPECT_FALSE(fs::exists(m_env.dir() / "skarvel.toml"));
  EXPECT_FALSE(fs::exists(m_env.dir() / "history.jsonl"));
  EXPECT_TRUE(m_env.shim_calls().empty());

  // A failure of the one target is the command's error, unchanged.
  std::vector<std::string> failing = args;
  failing[12] = (m_env.dir() / "nope").string();
  const auto failed = test::run_skarvel({.args = failing, .cwd = m_env.dir(), .env = m_env.env()});
  EXPECT_EQ(failed.code, 1);
  // With a single ad-hoc target the reason itself becomes the final error line. The indented line
  // and the count of failed targets that a config run prints are absent.
  EXPECT_EQ(failed.err, fmt::format("error: Source not found on this machine: {}.\n", failing[12]));
  EXPECT_EQ(lines_of(failed.out).size(), 1U);
}

// Needs no server, so it is a plain test outside the fixture. Each case is wrong in its arguments
// alone and must end before a header is printed.
TEST(RunAdHocErrors, AreReportedBeforeAnythingHappens) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // A source of blanks counts as none. The backend's name is trimmed and put in lower case before
  // it is checked, so " SFTP " is reported as 'sftp', and that check comes ahead of the one for a
  // source, which this case lacks too.
  const Case cases[] = {
      {"no source", {"run", "--dest", "/srv"}, "error: ad-hoc run needs at least one --source\n"},
      {"blank source",
       {"run", "--dest", "/srv", "--source", "  "},
       "error: ad-hoc run needs at least one --source\n"},
      {"no dest", {"run", "--source", "/etc"}, "error: ad-hoc run needs --dest\n"},
      {"no host",
       {"run", "--dest", "/srv", "--source", "/etc"},
       "error: --host is required for the ssh/ftp backend\n"},
      {"no user",
       {"run", "--host", "nas", "--dest", "/srv", "--source", "/etc"},
       "error: --user is required for the ssh backend\n"},
      {"unknown backend",
       {"run", "--backend", " SFTP ", "--dest", "/srv"},
       "error: unknown --backend 'sftp' — use ssh, rclone, ftp, s3 or local\n"},
      {"with --target",
       {"run", "--target", "nas", "--host", "nas"},
       "error: --target names a target from the config; it can't be combined with the ad-hoc "
       "--host/--dest/--source flags\n"},
  };
  test::RunEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = test::run_skarvel({.args = c.args, .cwd = env.dir(), .env = env.env()});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ours(run.err), c.err);
  }
  // All cases share this home, so an empty folder at the end shows that none of them created a
  // cache or a lock file.
  EXPECT_TRUE(fs::is_empty(env.home()));
}

TEST_F(RunSsh, UnreachableRefusedAndWrongPassphraseFailOnlyTheirTarget) {
  Target unreachable = target("unreachable");
  unreachable.host = "127.0.0.1";
  // A port that was free a moment ago has nobody listening on it, so the connection is refused at
  // once instead of timing out.
  unreachable.port = static_cast<std::uint16_t>(test::free_port());
  Target refused = target("refused");
  const fs::path stranger = m_env.dir() / "stranger_key";
  ASSERT_EQ(process::run(
                {.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger.string()}})
                ->code,
            0);
  // A freshly made key that the server does not know: the connection succeeds and the login is
  // what fails.
  refused.key = stranger.string();
  Target wrong = target("wrong-passphrase");
  wrong.key = s_sshd->passphrase_key().string();
  wrong.password = "not the passphrase";
  const Target good = target("good");
  save({unreachable, refused, wrong, good});

  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1);
  // A host that refuses the connection fails its target at once, in ssh's words as the shared
  // connection heard them. A login that fails ends rsync with 12 or 255, depending on which side
  // notices first (a busy machine can tip either way). Either way the failure quotes ssh, whose
  // words the console showed as they came.
  const auto history = m_env.history();
  ASSERT_EQ(history.size(), 4U);
  std::vector<std::string> printed;
  // Reasons for a failed target are indented by two spaces. Picking those lines leaves out ssh's
  // and rsync's own messages, which come in between.
  for (const auto& line : lines_of(ours(run.err))) {
    if (line.starts_with("  ")) {
      printed.push_back(line);
    }
  }
  const std::string denied =
      fmt::format("{}@{}: Permission denied (publickey).", good.user, good.host);
  const struct {
    const char* name;
    std::string said;
  } failures[] = {
      {"unreachable",
       fmt::format("ssh: connect to host 127.0.0.1 port {}: Connection refused", unreachable.port)},
      {"refused", denied},
      {"wrong-passphrase", denied},
  };
  std::vector<std::string> details;
  std::vector<std::string> notified;
  // The first three history lines belong to the failing targets in config order; the fourth is the
  // good one, checked at the end.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(failures[i].name);
    const bool reached = i > 0;
    // Takes the exit code from the line under test, since both codes are right, and then compares
    // the whole line. A code other than 12 or 255 still fails, because the expected text would say
    // 255.
    const std::string detail =
        reached ? fmt::format("rsync failed (exit {}): {}",
                              history[i].find("(exit 12)") != std::string::npos ? 12 : 255,
                              failures[i].said)
                : "ssh failed (exit 255): " + failures[i].said;
    EXPECT_EQ(history[i], history_line("backup", failures[i].name, false, detail));
    if (reached) {
      // ssh ends its messages with a carriage return and a newline, so this finds the line as ssh
      // wrote it and not the program's own quotation of it.
      EXPECT_NE(run.err.find(failures[i].said + "\r\n"), std::string::npos) << run.err;
    }
    details.push_back("  " + detail);
    notified.push_back(notify_line(failures[i].name, false, detail));
  }
  // Comparing the whole list proves that each failure is printed once and in order, and that the
  // good target adds no indented error line.
  EXPECT_EQ(printed, details) << run.err;
  EXPECT_EQ(pings(), (std::vector<std::string>{"/ping/unreachable/fail", "/ping/refused/fail",
                                               "/ping/wrong-passphrase/fail", "/ping/good"}));
  EXPECT_TRUE(run.err.ends_with("error: 3 target(s) failed\n")) << run.err;
  EXPECT_EQ(run.err.find("not the passphrase"), std::string::npos);
  EXPECT_EQ(run.out.find("not the passphrase"), std::string::npos);
  const std::string snap = snapshot_of(run.out);
  EXPECT_EQ(fs::read_symlink(m_backups / "good" / "latest"), snap);
  EXPECT_EQ(history[3], history_line("backup", "good", true, "snapshot " + snap));
  notified.push_back(notify_line("good", true, "snapshot " + snap));
  EXPECT_EQ(m_env.shim_calls(), notified);
}

TEST_F(RunSsh, WithoutRcloneOnlyTheRcloneTargetFails) {
  // A PATH with the tools the SSH target and the hooks need, and no rclone.
  const fs::path tools = m_env.dir() / "tools";
  fs::create_directories(tools);
  for (const char* tool : {"rsync", "ssh", "curl", "sh"}) {
    const auto found = process::run({.argv = {"sh", "-c", std::string("command -v ") + tool}});
    ASSERT_TRUE(found && found->code == 0) << tool;
    // "command -v" prints the path with a newline at its end, which is cut off before the path is
    // linked.
    fs::create_symlink(found->out.substr(0, found->out.size() - 1), tools / tool);
  }
  Target usb;
  usb.name = "usb";
  usb.backend = Backend::rclone;
  usb.port = 0;
  usb.dest = (m_env.dir() / "usb").string();
  usb.sources = {m_src.string()};
  save({usb, target("good")});

  // The shims come first and the linked tools second. With no system folder in PATH, an rclone
  // installed on the machine can't be found.
  const auto run = m_env.skarvel(
      {"run"}, {{"PATH", (test::source_dir() / "tests/shims").string() + ":" + tools.string()}});
  EXPECT_EQ(run.code, 1);
  // The failure is that of starting the process, so there is no exit code in the message. It stays
  // with its target, and the SSH target after it runs normally.
  EXPECT_EQ(ours(run.err), "  could not start rclone: No such file or directory\n"
                           "error: 1 target(s) failed\n");
  const std::string snap = snapshot_of(run.out);
  EXPECT_EQ(fs::read_symlink(m_backups / "good" / "latest"), snap);
  EXPECT_EQ(m_env.history(), (std::vector<std::string>{
                                 history_line("backup", "usb", false,
                                              "could not start rclone: No such file or directory"),
                                 history_line("backup", "good", true, "snapshot " + snap)}));
}

// Two folders given as their contents would land in the same top folder, where one source's
// notes.txt overwrote the other's. Such a target is refused before anything runs; one source
// given as its contents still is copied that way.
TEST_F(RunSsh, ContentsOfTwoSourcesAreRefusedAndOneIsCopiedAsItsContents) {
  test::write_file(m_env.dir() / "x/a/notes.txt", "from a\n");
  test::write_file(m_env.dir() / "x/b/notes.txt", "from b\n");
  Target mixed = target("mixed");
  // For rsync a trailing slash on a source means the contents of the folder and not the folder
  // itself, so both notes.txt files would go to the top of the snapshot.
  mixed.sources = {(m_env.dir() / "x/a").string() + "/", (m_env.dir() / "x/b").string() + "/"};
  save({mixed});
  const auto refused = m_env.skarvel({"run"});
  EXPECT_EQ(refused.code, 1);
  // Not even a header is printed: the config is refused as a whole, so the error carries the
  // target's name and no count of failed targets.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, fmt::format("error: target 'mixed': source '{}' ends with '/', so its "
                                     "contents would be mixed with the other sources at the top "
                                     "of the snapshot — remove the trailing '/'\n",
                                     mixed.sources[0]));
  EXPECT_FALSE(fs::exists(m_backups / "mixed"));

  Target single = target("single");
  single.sources = {(m_env.dir() / "x/a").string() + "/"};
  save({single});
  const auto run = m_env.skarvel({"run"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The file lies directly under the snapshot, with no folder "a" between, as the trailing slash
  // asks for. "latest" is followed as a link.
  EXPECT_EQ(test::read_file(m_backups / "single/latest/notes.txt"), "from a\n");
}

// A reader that goes away after the first bytes (`skarvel run | head -c 20`): rsync's own
// statistics and our lines find nobody, the snapshot is still made, finalized and recorded.
TEST_F(RunSsh, AClosedOutputPipeDoesNotStopTheBackup) {
  save({target("laptop")});
  const auto run = m_env.run_into_closed_pipe();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->code, 0) << run->err;
  const auto history = m_env.history();
  ASSERT_EQ(history.size(), 1U);
  // The snapshot's name can't be read from an output that was cut off, so the line is compared up
  // to its detail.
  EXPECT_TRUE(history[0].starts_with(R"({"time":"T","op":"backup","target":"laptop","ok":true,)"))
      << history[0];
  // Reading through "latest" shows that the snapshot was finalized, since that link is set once
  // the transfer is complete.
  EXPECT_EQ(test::read_file(m_backups / "laptop/latest/src/report.txt"), "quarterly numbers\n");
  EXPECT_EQ(pings(), std::vector<std::string>{"/ping/laptop"});
}

TEST_F(RunSsh, AwkwardNamesAreBackedUpAndChangeNothingElse) {
  // Every character here would mean something to a shell, to rsync or to a glob.
  const std::string name = "it's -rf *; $(touch pwned) ünï";
  const std::vector<std::string> parts = {"my files", "it's",      "-n",
                                          "*",        "ünïcode ✓", "a;b$(touch pwned)"};
  std::vector<std::string> sources;
  // Each file holds the name of its own folder, so two sources swapped or merged on the way would
  // show up in the contents.
  for (const auto& part : parts) {
    test::write_file(m_src / part / "data.txt", part + "\n");
    sources.push_back((m_src / part).string());
  }
  Target t = target(name);
  t.sources = sources;
  // target() makes the name part of the ping URL; this test is about files and commands, so it
  // does without the ping.
  t.healthcheck.clear();
  t.retention = Retention{.keep_last = 1};
  save({t});
  // An older snapshot together with keep_last 1 makes the run prune as well, which sends the
  // awkward name through the deletion commands too.
  test::write_file(m_backups / name / "2020-01-01T00-00-00" / "x", "old");

  const auto run = m_env.skarvel({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string snap = snapshot_of(run.out);
  ASSERT_TRUE(snapshot::is_timestamp(snap)) << run.out;
  const fs::path root = m_backups / name;
  for (const auto& part : parts) {
    SCOPED_TRACE(part);
    EXPECT_EQ(test::read_file(root / snap / part / "data.txt"), part + "\n");
  }
  EXPECT_EQ(entries_of(root), (std::vector<std::string>{snap, "latest", "skarvel-owner"}));
  // One entry with the full name: had a shell or rsync split it at a space or semicolon, further
  // folders would lie beside it.
  EXPECT_EQ(entries_of(m_backups), std::vector<std::string>{name});
  // Had the "$(touch pwned)" in the names been executed, it would have left a file of this name;
  // the test looks in its own folder and in the home.
  EXPECT_FALSE(fs::exists(m_env.dir() / "pwned"));
  EXPECT_FALSE(fs::exists(m_env.home() / "pwned"));
  EXPECT_EQ(m_env.history().front(), history_line("prune", name, true, "deleted 1, kept 1"));
}

// A slow transfer: a file that a small bandwidth limit keeps busy for far longer than a test.
class RunSshSlow : public RunSsh {
protected:
  void SetUp() override {
    RunSsh::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be noticed here
    // before going on.
    if (IsSkipped()) {
      return;
    }
    // At the "64k" of slow(), 3 MiB take about 3072 / 64 = 48 seconds. That outlasts the waits in
    // the tests below, so a run that ends sooner was ended by its signal.
    test::write_file(m_src / "big.bin", test::incompressible(3 * 1024 * 1024));
  }

  Target slow(const std::string& name) const {
    Target t = target(name);
    t.bwlimit = "64k";
    return t;
  }

  // True once rsync has begun writing the work directory of the target.
  static bool transferring(const fs::path& root) {
    for (const auto& name : entries_of(root)) {
      if (name.starts_with(".incomplete-")) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(RunSshSlow, InterruptionStopsTheToolRecordsTheTargetAndStartsNoOther) {
  struct Case {
    const char* name;
    int signal;
    bool whole_group; // a terminal's Ctrl-C reaches the whole group; kill(1) only our pid
  };
  const Case cases[] = {
      {"Ctrl-C at the terminal", SIGINT, true},
      {"SIGINT to skarvel alone", SIGINT, false},
      {"SIGTERM to skarvel alone", SIGTERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the snapshots and logs of the previous case. Otherwise transferring() would see the
    // old work directory at once and the signal would be sent too early.
    fs::remove_all(m_backups);
    fs::remove(m_env.history_file());
    fs::remove(m_env.shim_log());
    // The first target has a VPN so that the test can see it taken down after an interruption. The
    // second exists to show that it is not started.
    Target first = slow("first");
    first.vpn = "work";
    const Target second = target("second");
    save({first, second});

    // The ping server keeps its requests over all three cases and can't be emptied like the log
    // files, so the count taken here marks where this case begins.
    const std::size_t pings_before = pings().size();
    test::BackgroundSkarvel run(m_env.with_config({"run"}), m_env.env(), m_env.dir());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_until([&] { return transferring(m_backups / "first"); }, 15s))
        << run.out() << run.err();
    const auto signalled = std::chrono::steady_clock::now();
    run.signal(c.signal, c.whole_group);
    const auto exit = run.wait(20s);
    // The transfer would need most of a minute more, so ending within ten seconds means it was
    // stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);

    EXPECT_EQ(exit.code, 1) << exit.err;
    EXPECT_TRUE(exit.err.ends_with("  interrupted\nerror: interrupted\n")) << exit.err;
    const auto requests = pings();
    const std::vector<std::string> new_pings(requests.begin() + static_cast<long>(pings_before),
                                             requests.end());
    EXPECT_EQ(exit.out.find("== second"), std::string::npos) << exit.out;
    // No "latest" appears, as the only snapshot of this target was never finished.
    EXPECT_FALSE(fs::exists(m_backups / "first" / "latest"));
    // The work directory stays for the next finalize or prune to clear.
    EXPECT_TRUE(transferring(m_backups / "first"));
    EXPECT_EQ(m_env.history(),
              std::vector<std::string>{history_line("backup", "first", false, "interrupted")});
    EXPECT_EQ(new_pings, std::vector<std::string>{"/ping/first/fail"});
    // The order matters: the VPN is taken down after the interruption as after any other failure,
    // and the notification follows it.
    EXPECT_EQ(m_env.shim_calls(),
              (std::vector<std::string>{
                  "nmcli [-g] [GENERAL.STATE] [connection] [show] [id] [work]",
                  "nmcli [connection] [up] [id] [work]", "nmcli [connection] [down] [id] [work]",
                  notify_line("first", false, "interrupted")}));
    // Nothing holds the lock any more.
    EXPECT_TRUE(lock::acquire(first));
  }
}

TEST_F(RunSshSlow, SecondSignalEndsTheRunAtOnce) {
  // The failure ping of the interrupted target hangs: only a second signal gets out of it.
  m_http.set_hang(true);
  save({slow("first")});
  test::BackgroundSkarvel run(m_env.with_config({"run"}), m_env.env(), m_env.dir());
  ASSERT_TRUE(run.wait_until([&] { return transferring(m_backups / "first"); }, 15s)) << run.err();
  run.signal(SIGTERM);
  // The request arriving means the failure ping is under way and hanging. Sent any earlier, the
  // second signal could hit the program while it still stops rsync.
  ASSERT_TRUE(m_http.wait_for_requests(1, 10s));
  const auto signalled = std::chrono::steady_clock::now();
  run.signal(SIGTERM);
  const auto exit = run.wait(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
  // The program died of the signal and did not exit with a code of its own, unlike after a single
  // signal.
  EXPECT_EQ(exit.signal, SIGTERM);
  // The interruption is on record although the program was cut off during the ping, so the history
  // is written before the ping is sent.
  EXPECT_EQ(m_env.history(),
            std::vector<std::string>{history_line("backup", "first", false, "interrupted")});
}

TEST_F(RunSshSlow, KilledRunLeavesLatestAndTheNextRunClearsItsWork) {
  Target t = target("laptop");
  const fs::path big = m_src / "big.bin";
  // The big file is kept in memory and taken away for the first, complete run, which would
  // otherwise also transfer it. It returns for the run that is to be killed.
  const std::string big_bytes = test::read_file(big);
  fs::remove(big);
  save({t});
  const auto first = m_env.skarvel({"run"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string complete = snapshot_of(first.out);
  const fs::path root = m_backups / "laptop";

  next_second();
  test::write_file(big, big_bytes);
  t.bwlimit = "64k";
  save({t});
  {
    // The block ends the life of the killed run's object before the next run starts.
    test::BackgroundSkarvel run(m_env.with_config({"run"}), m_env.env(), m_env.dir());
    ASSERT_TRUE(run.wait_until([&] { return transferring(root); }, 15s)) << run.err();
    // Nothing of ours runs after SIGKILL: the whole job dies on the spot.
    run.signal(SIGKILL, true);
    EXPECT_EQ(run.wait(10s).signal, SIGKILL);
  }
  // "latest" moves once a snapshot is complete, so it still names the first one while the
  // unfinished work directory lies beside it.
  EXPECT_EQ(fs::read_symlink(root / "latest"), complete);
  EXPECT_TRUE(transferring(root));

  next_second();
  t.bwlimit.clear();
  save({t});
  const auto next = m_env.skarvel({"run"});
  ASSERT_EQ(next.code, 0) << next.err;
  const std::string later = snapshot_of(next.out);
  EXPECT_EQ(fs::read_symlink(root / "latest"), later);
  // The full listing shows that the killed run's work directory is gone and that the next run took
  // a name of its own.
  EXPECT_EQ(entries_of(root),
            (std::vector<std::string>{complete, later, "latest", "skarvel-owner"}));
  // The file has to be whole: a part left over from the killed transfer must not pass for the
  // finished one.
  EXPECT_EQ(test::read_file(root / later / "src" / "big.bin"), big_bytes);
}

TEST_F(RunSshSlow, PassphraseNeverShowsOnACommandLineTheConsoleOrTheHistory) {
  // A copy of the passphrase key under a passphrase that cannot turn up by chance.
  const std::string secret = "Zq7-askpass-only-4711";
  const fs::path key = m_env.dir() / "key_with_secret";
  fs::copy_file(s_sshd->passphrase_key(), key);
  // ssh and ssh-keygen refuse a private key that others can read, so the copy is limited to its
  // owner before its passphrase is changed.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(process::run({.argv = {"ssh-keygen", "-q", "-p", "-P", test::Sshd::passphrase, "-N",
                                   secret, "-f", key.string()}})
                ->code,
            0);
  Target t = slow("laptop");
  t.key = key.string();
  // Replaces the "64k" of slow(): at 1 MiB per second the 3 MiB take about three seconds, long
  // enough for many scans and short enough to let the run finish.
  t.bwlimit = "1m";
  t.password = "env:SKARVEL_TEST_SSH_PASSPHRASE";
  save({t});
  auto env = m_env.env();
  env.emplace_back("SKARVEL_TEST_SSH_PASSPHRASE", secret);

  test::BackgroundSkarvel run(m_env.with_config({"run"}), env, m_env.dir());
  std::size_t scans = 0;
  std::string seen;
  // Checks the command lines of all processes again and again while the program runs, including
  // those of ssh and rsync. The last line with the passphrase is kept, so a failure shows where it
  // appeared.
  while (run.running()) {
    for (const auto& line : test::all_command_lines()) {
      if (line.find(secret) != std::string::npos) {
        seen = line;
      }
    }
    ++scans;
    std::this_thread::sleep_for(10ms);
  }
  const auto exit = run.wait();
  ASSERT_EQ(exit.code, 0) << exit.err;
  // Makes sure the loop watched a running program for a while; an immediate exit would leave
  // "seen" empty too.
  EXPECT_GT(scans, 20U);
  EXPECT_EQ(seen, "");
  EXPECT_EQ(exit.out.find(secret), std::string::npos);
  EXPECT_EQ(exit.err.find(secret), std::string::npos);
  EXPECT_EQ(test::read_file(m_env.history_file()).find(secret), std::string::npos);
  // The backup was completed with that passphrase, so the key was really unlocked during the
  // scans.
  EXPECT_EQ(fs::read_symlink(m_backups / "laptop" / "latest"), snapshot_of(exit.out));
}

} // namespace
} // namespace skarvel
