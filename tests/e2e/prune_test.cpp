// The `prune` command end to end: SSH targets against a private sshd, rclone targets on local
// paths, with the built binary.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/lock.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;

// The eight snapshots of the retention example, newest first.
const std::vector<std::string> example = {
    "2024-03-07T21-05-09", "2024-03-07T09-00-00", "2024-03-06T21-00-00", "2024-03-05T21-00-00",
    "2024-03-04T21-00-00", "2024-03-01T21-00-00", "2024-02-20T21-00-00", "2024-01-15T21-00-00"};
// Worked through on the example: keep_last takes both snapshots of 03-07, keep_daily adds 03-06
// and 03-05, keep_weekly adds 03-01 from the week before, and keep_monthly adds 02-20 and 01-15.
// That makes seven kept, and only 2024-03-04 is claimed by no rule.
const Retention example_policy{
    .keep_last = 2, .keep_daily = 3, .keep_weekly = 2, .keep_monthly = 3};

using test::entries_of;

// Builds the expected content of a target's folder. A name that is not in the example removes
// nothing. The result is sorted because the example runs newest first while the folder listing is
// compared in ascending order.
std::vector<std::string> example_without(const std::string& gone, std::vector<std::string> extra) {
  std::vector<std::string> names;
  for (const auto& name : example) {
    if (name != gone) {
      names.push_back(name);
    }
  }
  names.insert(names.end(), extra.begin(), extra.end());
  std::sort(names.begin(), names.end());
  return names;
}

class PruneCommand : public ::testing::Test {
protected:
  static void SetUpTestSuite() { s_sshd = std::make_unique<test::Sshd>(); }
  static void TearDownTestSuite() { s_sshd.reset(); }

  // lock::acquire is called inside the test process, so that process needs the same HOME as the
  // binary for the two to meet at one lock.
  void SetUp() override { m_scoped.set("HOME", m_env.home().string()); }

  Target ssh_target(const std::string& name) const {
    Target t = s_sshd->target(name, m_backups.string());
    t.sources = {"/etc/hostname"};
    t.retention = example_policy;
    return t;
  }

  // No host is set and dest is a plain folder, so rclone works on the local disk and these targets
  // need no server.
  Target rclone_target(const std::string& name) const {
    Target t;
    t.name = name;
    t.backend = Backend::rclone;
    t.port = 0;
    t.dest = m_backups.string();
    t.sources = {"/etc/hostname"};
    t.retention = example_policy;
    return t;
  }

  // The example's snapshot folders under a target's root, plus `latest` on SSH targets.
  void plant(const Target& t) const {
    const fs::path root = m_backups / t.name;
    for (const auto& name : example) {
      test::write_file(root / name / "data.txt", name);
    }
    // The link is relative and points at the newest snapshot, which the policy keeps, so it still
    // resolves after a prune.
    if (t.backend == Backend::ssh) {
      fs::create_directory_symlink(example.front(), root / "latest");
    }
  }

  // The order of the list matters to callers: the output and the history are expected to follow
  // it.
  void save(const std::vector<Target>& targets) const {
    Config config;
    config.targets = targets;
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  std::string header(const Target& t) const {
    return t.backend == Backend::ssh
               ? fmt::format("== {} ({}@{}) ==", t.name, t.user, t.host)
               : fmt::format("== {} (rclone {}/{}) ==", t.name, m_backups.string(), t.name);
  }

  static std::unique_ptr<test::Sshd> s_sshd;
  test::RunEnv m_env;
  test::ScopedEnv m_scoped;
  fs::path m_backups = m_env.dir() / "backups";
};

std::unique_ptr<test::Sshd> PruneCommand::s_sshd;

TEST_F(PruneCommand, RetentionExampleOnEveryBackend) {
  SKARVEL_REQUIRE_SERVICE(s_sshd->ok(), s_sshd->error());
  struct Case {
    const char* name;
    Target target;
    std::string leftover_dir;  // work of an interrupted run, removed before planning
    std::string leftover_file; // its marker, where the backend has one
    std::vector<std::string> kept_extra;
  };
  // An interrupted ssh run is recognizable by its folder name alone. On rclone the folder looks
  // like a finished snapshot and only the marker file gives it away. Its date is later than all
  // eight, so counting it by mistake would change both the total and the choice made by keep_last.
  const Case cases[] = {
      {"ssh", ssh_target("laptop"), ".incomplete-2024-03-08T21-00-00", "", {"latest"}},
      {"rclone", rclone_target("usb"), "2024-03-08T21-00-00", "2024-03-08T21-00-00.incomplete", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one backup folder and one history file, so each starts by clearing them.
    // Removing a history file that does not exist is not an error.
    fs::remove_all(m_backups);
    fs::remove(m_env.history_file());
    plant(c.target);
    const fs::path root = m_backups / c.target.name;
    test::write_file(root / c.leftover_dir / "part.txt", "part");
    // Collects everything besides the eight snapshots, which is what must still be there after the
    // dry run.
    std::vector<std::string> leftovers = c.kept_extra;
    leftovers.push_back(c.leftover_dir);
    if (!c.leftover_file.empty()) {
      test::write_file(root / c.leftover_file, "");
      leftovers.push_back(c.leftover_file);
    }
    save({c.target});
    const std::vector<std::string> plan = {header(c.target),
                                           "  prune: deleting 1 of 8 snapshot(s), keeping 7",
                                           "    - 2024-03-04T21-00-00"};

    // The dry run shows the same plan, cleans nothing, deletes nothing and records nothing.
    const auto dry = m_env.skarvel({"prune", "--dry-run"});
    ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
    auto dry_expected = plan;
    dry_expected.push_back("  (dry-run: nothing deleted)");
    EXPECT_EQ(lines_of(dry.out), dry_expected);
    EXPECT_EQ(entries_of(root), example_without("", leftovers));
    EXPECT_FALSE(fs::exists(m_env.history_file()));

    const auto run = m_env.skarvel({"prune"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    auto expected = plan;
    // The clean-up is reported directly below the header, ahead of the plan. Over ssh the leftover
    // goes without a line of its own, yet the folder check below expects it gone on both backends.
    if (c.target.backend != Backend::ssh) {
      expected.insert(expected.begin() + 1, "  prune: removed 1 interrupted snapshot(s)");
    }
    expected.push_back("  prune: done");
    EXPECT_EQ(lines_of(run.out), expected);
    EXPECT_EQ(entries_of(root), example_without("2024-03-04T21-00-00", c.kept_extra));
    // The doubled braces are how fmt writes literal ones. The time appears as a fixed T, which
    // lets whole entries be compared.
    EXPECT_EQ(
        m_env.history(),
        std::vector<std::string>{fmt::format(
            R"({{"time":"T","op":"prune","target":"{}","ok":true,"detail":"deleted 1, kept 7"}})",
            c.target.name)});

    // Again: nothing to delete, no "done" line and no history entry.
    const auto again = m_env.skarvel({"prune"});
    // The seven survivors satisfy the same policy again, so pruning is stable: a repeated run
    // finds no further snapshot to drop.
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(lines_of(again.out),
              (std::vector<std::string>{header(c.target), "  prune: nothing to delete (7 kept)"}));
    EXPECT_EQ(m_env.history().size(), 1U);
  }
}

TEST_F(PruneCommand, NoPolicyBusyAndFailingTargetsAndTheRestStillPruned) {
  SKARVEL_REQUIRE_SERVICE(s_sshd->ok(), s_sshd->error());
  Target none = rclone_target("none");
  // A policy with no rules set and no policy at all are two different states of the target, and
  // both must keep everything.
  none.retention = Retention{};
  Target absent = rclone_target("absent");
  absent.retention.reset();
  const Target busy = rclone_target("busy");
  Target unreachable = ssh_target("unreachable");
  unreachable.host = "127.0.0.1";
  // Nothing is expected to listen on a port that was just found free, so ssh fails to connect and
  // exits with 255, its code for errors of its own.
  unreachable.port = static_cast<std::uint16_t>(test::free_port());
  const Target fine = rclone_target("fine");
  // The unreachable target gets no snapshots, since its folder is never listed.
  for (const Target* t : std::initializer_list<const Target*>{&none, &absent, &busy, &fine}) {
    plant(*t);
  }
  save({none, absent, busy, unreachable, fine});
  // The lock must be taken before the binary starts. It is held until the test ends, so the dry
  // run further down meets the busy target as well.
  auto held = lock::acquire(busy);
  ASSERT_TRUE(held) << held.error().message();

  const auto run = m_env.skarvel({"prune"});
  EXPECT_EQ(run.code, 1);
  // Failed targets leave only their header on stdout, as their reasons go to stderr. The healthy
  // target comes last in the config, so its plan shows that earlier failures did not stop the
  // loop.
  EXPECT_EQ(lines_of(run.out),
            (std::vector<std::string>{
                header(none), "  no retention policy — keeping all snapshots", header(absent),
                "  no retention policy — keeping all snapshots", header(busy), header(unreachable),
                header(fine), "  prune: deleting 1 of 8 snapshot(s), keeping 7",
                "    - 2024-03-04T21-00-00", "  prune: done"}));
  const std::string busy_error = "target 'busy' is busy — another Skarvel run (CLI or desktop "
                                 "app) is already backing up or pruning it";
  const auto err = lines_of(run.err);
  // Guards the indexed access below. Only the first line and the last two are pinned, because ssh
  // may print messages of its own in between.
  ASSERT_GE(err.size(), 3U) << run.err;
  EXPECT_EQ(err.front(), "  " + busy_error);
  EXPECT_TRUE(err[err.size() - 2].starts_with("  ssh failed (exit 255): ")) << run.err;
  EXPECT_EQ(err.back(), "error: 2 target(s) failed to prune");
  EXPECT_EQ(entries_of(m_backups / "none").size(), 8U);
  EXPECT_EQ(entries_of(m_backups / "busy").size(), 8U);
  EXPECT_EQ(entries_of(m_backups / "fine").size(), 7U);
  const auto history = m_env.history();
  // Three entries for five targets: those without a policy record nothing, while failures are
  // recorded just as successes are.
  ASSERT_EQ(history.size(), 3U);
  EXPECT_EQ(history[0], R"({"time":"T","op":"prune","target":"busy","ok":false,"detail":")" +
                            busy_error + "\"}");
  EXPECT_TRUE(history[1].starts_with(
      R"({"time":"T","op":"prune","target":"unreachable","ok":false,"detail":"ssh failed (exit 255): )"))
      << history[1];
  EXPECT_EQ(history[2],
            R"({"time":"T","op":"prune","target":"fine","ok":true,"detail":"deleted 1, kept 7"})");

  // A dry run still fails for the busy target, but records nothing.
  const auto dry = m_env.skarvel({"prune", "--dry-run", "--target", "busy"});
  EXPECT_EQ(dry.code, 1);
  EXPECT_EQ(dry.err, "  " + busy_error + "\nerror: 1 target(s) failed to prune\n");
  EXPECT_EQ(m_env.history().size(), 3U);
}

// Thousands of snapshots go in one prune: the deletion is split into remote lines that each
// stay below the kernel's limit on one argument, and the report still names every snapshot.
TEST_F(PruneCommand, ThreeThousandSshSnapshotsInOnePrune) {
  SKARVEL_REQUIRE_SERVICE(s_sshd->ok(), s_sshd->error());
  Target t = ssh_target("many");
  t.retention = Retention{.keep_last = 1};
  const fs::path root = m_backups / t.name;
  std::vector<std::string> names;
  // Sixty names a day give 3000 after 50 days. Months are counted as 28 days, so every date is
  // valid: day 49 with second 59 becomes 2010-02-22T12-00-59.
  for (int day = 0; names.size() < 3000; ++day) {
    for (int second = 0; second < 60 && names.size() < 3000; ++second) {
      names.push_back(fmt::format("20{:02}-{:02}-{:02}T12-00-{:02}", 10 + day / 336,
                                  1 + day / 28 % 12, 1 + day % 28, second));
    }
  }
  // The names have fixed-width fields, so text order is time order. Newest first puts the single
  // survivor at the front and matches the order in which the deletions are reported.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (const auto& name : names) {
    // The inner folder makes each snapshot non-empty, so its deletion has to be recursive.
    fs::create_directories(root / name / "d");
  }
  fs::create_directory_symlink(names.front(), root / "latest");
  save({t});

  const auto run = m_env.skarvel({"prune"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto out = lines_of(run.out);
  // One header, one summary, 2999 deletions and the closing line. The failure message is cut
  // short, as the full output runs to thousands of lines.
  ASSERT_EQ(out.size(), 1U + 1U + 2999U + 1U) << run.out.substr(0, 400);
  EXPECT_EQ(out[1], "  prune: deleting 2999 of 3000 snapshot(s), keeping 1");
  // Index 0 is the kept snapshot, so names[1] is expected at out[2], right below the summary.
  // ASSERT stops at the first mismatch, where EXPECT could report thousands.
  for (std::size_t i = 1; i < names.size(); ++i) {
    ASSERT_EQ(out[1 + i], "    - " + names[i]);
  }
  EXPECT_EQ(out.back(), "  prune: done");
  EXPECT_EQ(entries_of(root), (std::vector<std::string>{names.front(), "latest"}));
}

} // namespace
} // namespace skarvel
