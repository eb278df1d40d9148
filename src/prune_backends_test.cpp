/*
 * Checks pruning over SSH and rclone without running either tool: a scripted runner records the
 * commands and answers them, and the tests compare printed lines, errors and calls. The first test
 * goes through `prune_with`, which opens a store, prunes once and returns what it saw; the second
 * makes a backup first and prunes through the same store. Both use the same three names and a
 * policy that keeps one, so they share the expected plan, and `stamped` takes the clock out of the
 * commands before they are compared.
 */
#include "engine/snapshots.hpp"

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/backends/ssh/cow.hpp"
#include "engine/backends/ssh/owner.hpp"
#include "engine/snapshot.hpp"
#include "engine/store.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

// Newest first; index 0 is also what `latest` names in the SSH replies. All three lie in the past,
// so no warning about a future date is expected. `snapshots::prune` still finds the namespace of
// the same name, as the lookup before `::` ignores variables.
const std::vector<std::string> snapshots = {"2024-03-07T21-05-09", "2024-03-06T21-00-00",
                                            "2024-03-05T21-00-00"};

// With three snapshots and `keep_last` 1 the newest stays and two go, as `plan` spells out. `dest`
// and `name` together give the root /srv/backups/laptop of the expected commands.
Target ssh_target() {
  Target target;
  target.name = "laptop";
  target.backend = Backend::ssh;
  target.host = "nas";
  target.user = "me";
  target.dest = "/srv/backups";
  target.sources = {"/etc/hostname"};
  target.retention = Retention{.keep_last = 1};
  return target;
}

Target rclone_target() {
  Target target = ssh_target();
  target.backend = Backend::rclone;
  target.host.clear();
  target.user.clear();
  target.port = 0;
  return target;
}

using test::exited;

// An error in place of an exit status. The deletion is expected to reword the context as "could
// not start ssh for deletion" and to keep the errno text behind it.
Result<process::Exit> not_started(const char* program) {
  return Error::from_errno(ENOENT).context("could not start {}", program);
}

// What the deleting step answers; every other call (cleanup, listing) is scripted here.
using Answer = std::function<Result<process::Exit>()>;

struct Outcome {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::string error; // empty on success
  std::vector<std::string> calls;
  std::string history;
};

// The configuration path lies in a temporary folder, so the history.jsonl beside it belongs to
// this one run. A store that cannot be opened ends early, with its message in `error`.
Outcome prune_with(const Target& target, DryRun dry_run, bool cleanup_fails, const Answer& answer) {
  test::TempDir dir;
  Outcome outcome;
  const process::Runner runner = [&](const process::Command& command) -> Result<process::Exit> {
    const std::string& last = command.argv.back();
    const bool ssh = command.argv.front() == "ssh";
    // Of an rclone call only the subcommand and the last argument are kept, so a `delete` that
    // covers two snapshots shows just the filter of the second.
    outcome.calls.push_back(ssh ? "ssh " + last : command.argv[1] + " " + last);
    // The clearing (behind the check of the owner file) lists the root and reads `latest` in
    // the same login.
    if (ssh && last.find("/.incomplete-* || exit;") != std::string::npos) {
      // This branch must stay ahead of the next: the clearing command contains `readlink` too and
      // would otherwise be answered with a bare name. 255 is the status ssh uses for its own
      // errors; after it the listing and `latest` are asked for separately, which the next two
      // branches answer.
      return cleanup_fails ? exited(255)
                           : exited(0, "latest\n" + snapshots[0] + "/\n" + snapshots[1] + "/\n" +
                                           snapshots[2] + "/\n.skarvel-listing-end\n" +
                                           snapshots[0] + "\n.skarvel-latest-end\n");
    }
    if (ssh && last.find("readlink") != std::string::npos) {
      return exited(0, snapshots[0] + "\n");
    }
    if (ssh && last.starts_with("[ ! -e ")) {
      return exited(0,
                    "latest\n" + snapshots[0] + "/\n" + snapshots[1] + "/\n" + snapshots[2] + "/");
    }
    if (!ssh && command.argv[1] == "lsf") {
      return exited(0, snapshots[0] + "/\n" + snapshots[1] + "/\n" + snapshots[2] + "/\n");
    }
    // The marks of a snapshot being deleted.
    if (!ssh && (command.argv[1] == "touch" || command.argv[1] == "deletefile" ||
                 command.argv[1] == "copy")) {
      return exited(0);
    }
    // Whatever no branch claimed is taken for the deletion, so a further helper command of a
    // backend would get the case's answer, failure included, until it is scripted above.
    return answer();
  };
  test::Recorder console;
  auto store = store::open(target, runner, console);
  if (!store) {
    outcome.error = store.error().message();
    return outcome;
  }
  const auto pruned = snapshots::prune(dir / "skarvel.toml", **store, dry_run, console);
  outcome.out = console.out_lines();
  outcome.err = console.err_lines();
  outcome.error = pruned ? "" : pruned.error().message();
  outcome.history = test::read_file(dir / "history.jsonl");
  return outcome;
}

using Lines = std::vector<std::string>;

const Lines plan = {"  prune: deleting 2 of 3 snapshot(s), keeping 1", "    - 2024-03-06T21-00-00",
                    "    - 2024-03-05T21-00-00"};

Lines plus(Lines lines, const std::string& line) {
  lines.push_back(line);
  return lines;
}

// The SSH deletion with the stamp of its work folder as "STAMP"; subvolumes are made writable
// before the move and deleted at once after it where the login may.
const std::string ssh_delete =
    "ssh [ -e '/srv/backups/laptop' ] || exit 0; cd -- '/srv/backups/laptop' || exit; "
    "d='/srv/backups/laptop/.incomplete-deleted-STAMP'; gone=; "
    "set -- '2024-03-06T21-00-00' '2024-03-05T21-00-00'; "
    "for s in \"$@\"; do if [ ! -e \"$s\" ] && [ ! -L \"$s\" ]; then gone=1; fi; done; "
    "if [ -n \"$gone\" ]; then for s in \"$@\"; do shift; "
    "if [ -e \"$s\" ] || [ -L \"$s\" ]; then set -- \"$@\" \"$s\"; fi; done; fi; "
    "if [ -e \"$d\" ] || [ -L \"$d\" ]; then rm -rf -- \"$d\" || exit; fi; "
    "mkdir -- \"$d\" || exit; " +
    cow::over_ssh::before_move() + "if [ $# -gt 0 ]; then mv -- \"$@\" \"$d/\" || exit; fi; " +
    cow::over_ssh::before_removal() + "rm -rf -- \"$d\"";

// `calls` from the `from`th on, the snapshot name that stamps a deletion's work folder (the
// clock's at the time) written "STAMP".
Lines stamped(const Lines& calls, std::size_t from) {
  Lines out;
  for (std::size_t i = from; i < calls.size(); ++i) {
    std::string call = calls[i];
    const std::string prefix(snapshot::deleting_prefix);
    if (const auto at = call.find(prefix); at != std::string::npos) {
      const std::size_t start = at + prefix.size();
      // A timestamp has 19 characters, as in 2024-03-07T21-05-09. If something else follows the
      // prefix the call stays as it is, and the comparison fails. One replacement is enough, as
      // the script names the folder once and then uses `$d`.
      if (snapshot::is_timestamp(call.substr(start, 19))) {
        call.replace(start, 19, "STAMP");
      }
    }
    out.push_back(std::move(call));
  }
  return out;
}

TEST(Prune, ReportsEachOutcomeOfTheDeletion) {
  struct Case {
    const char* name;
    Target target;
    DryRun dry_run;
    bool cleanup_fails;
    Answer answer;
    Lines out;
    Lines err;
    std::string error;
    std::vector<std::string> deletions; // the calls after the listing
  };
  // The plan is printed before the deletion, so a failing case still expects it, only without "
  // prune: done". The failure itself comes back in `error`; `err` holds just the warnings.
  const Case cases[] = {
      {"ssh deletes",
       ssh_target(),
       DryRun::no,
       false,
       [] { return exited(0); },
       plus(plan, "  prune: done"),
       {},
       "",
       {ssh_delete}},
      {"ssh cleanup failure only warns",
       ssh_target(),
       DryRun::no,
       true,
       [] { return exited(0); },
       plus(plan, "  prune: done"),
       {"  warning: could not clean interrupted snapshot work dirs"},
       "",
       {ssh_delete}},
      {"ssh rm fails",
       ssh_target(),
       DryRun::no,
       false,
       [] { return exited(1, "", "\n rm: cannot remove: busy \n"); },
       plan,
       {},
       "deletion failed (exit 1): rm: cannot remove: busy",
       {ssh_delete}},
      {"ssh killed by a signal",
       ssh_target(),
       DryRun::no,
       false,
       [] { return test::signalled(); },
       plan,
       {},
       "deletion was killed by SIGKILL",
       {ssh_delete}},
      {"ssh cannot start",
       ssh_target(),
       DryRun::no,
       false,
       [] { return not_started("ssh"); },
       plan,
       {},
       "could not start ssh for deletion: No such file or directory",
       {ssh_delete}},
      {"ssh dry run",
       ssh_target(),
       DryRun::yes,
       false,
       [] { return exited(0); },
       plus(plan, "  (dry-run: nothing deleted)"),
       {},
       "",
       {}},
      {"rclone deletes both in one call, which fails",
       rclone_target(),
       DryRun::no,
       false,
       [] { return exited(3); },
       plan,
       {},
       "rclone purge failed (exit 3)",
       {"copy --no-traverse", "delete --include=/2024-03-05T21-00-00/**"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = prune_with(c.target, c.dry_run, c.cleanup_fails, c.answer);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.error, c.error);
    // Cleanup (not in a dry run), listing, where `latest` points (SSH), then the deletions; over
    // SSH a cleanup that worked did the other two as well.
    const bool ssh = c.target.backend == Backend::ssh;
    const bool folded = ssh && c.dry_run == DryRun::no && !c.cleanup_fails;
    // An SSH run whose clearing worked makes 1 call before deleting, one whose clearing failed
    // makes 3, an SSH dry run 2 (listing and `latest`), and a real rclone run 2 (cleanup and
    // listing).
    const std::size_t before =
        folded ? 1U : (c.dry_run == DryRun::no ? 1U : 0U) + 1U + (ssh ? 1U : 0U);
    // Without this check, a run that stopped too early would give `stamped` nothing to return, and
    // a case that expects no deletions would match it.
    ASSERT_GE(outcome.calls.size(), before);
    if (ssh && c.dry_run == DryRun::no) {
      // Behind the check of the owner file.
      const auto me = owner::this_machine();
      ASSERT_TRUE(me) << me.error().message();
      // A failed `rm` leaves with its status through `|| exit`, but the group after it ends in
      // `true`: a listing or `readlink` that fails costs its end marker, not the success of the
      // clearing.
      EXPECT_EQ(outcome.calls.front(),
                "ssh " + ssh::owner_guard(
                             c.target, me->machine,
                             "rm -rf -- '/srv/backups/laptop'/.incomplete-* || exit; "
                             "{ [ ! -e '/srv/backups/laptop' ] || ls -1p -- '/srv/backups/laptop' "
                             "2>/dev/null && echo .skarvel-listing-end && { [ ! -L "
                             "'/srv/backups/laptop/latest' ] || readlink -- "
                             "'/srv/backups/laptop/latest' && echo .skarvel-latest-end; }; true; "
                             "}"));
    }
    EXPECT_EQ(stamped(outcome.calls, before), c.deletions);
    if (c.error.empty() && c.dry_run == DryRun::no) {
      EXPECT_NE(outcome.history.find(
                    R"("op":"prune","target":"laptop","ok":true,"detail":"deleted 2, kept 1"})"),
                std::string::npos)
          << outcome.history;
    } else {
      EXPECT_EQ(outcome.history, "");
    }
  }
}

// A prune given the result of a backup on the same store must start straight with the deletion: no
// clearing, no listing and no question for `latest`.
TEST(PruneAfterBackup, PlansOnTheBackupsListingWithoutCleaningAgain) {
  for (const Target& target : {ssh_target(), rclone_target()}) {
    const bool ssh = target.backend == Backend::ssh;
    SCOPED_TRACE(ssh ? "ssh" : "rclone");
    test::TempDir dir;
    std::vector<std::string> calls;
    const process::Runner runner = [&](const process::Command& command) -> Result<process::Exit> {
      const std::string& last = command.argv.back();
      calls.push_back(command.argv.front() == "ssh" ? "ssh " + last : command.argv[1] + " " + last);
      // The finalize prints the root's entries after it, and the line that closes a whole
      // listing.
      if (command.argv.front() == "ssh" && last.find("mv -- ") != std::string::npos) {
        // The deletion script contains `mv -- ` as well and gets this same reply; its exit status
        // of 0 lets the deletion pass.
        return exited(0, "latest\n" + snapshots[0] + "/\n" + snapshots[1] + "/\n" + snapshots[2] +
                             "/\n.skarvel-listing-end\n");
      }
      if (command.argv.front() == "rclone" && command.argv[1] == "lsf") {
        // Only the two older snapshots are listed, yet the expected plan counts 3, so the one just
        // made has to come from the backup itself.
        return exited(0, snapshots[1] + "/\n" + snapshots[2] + "/\n");
      }
      return exited(0);
    };
    test::Recorder console;
    auto store = store::open(target, runner, console);
    ASSERT_TRUE(store) << store.error().message();
    const auto made = test::backup(**store, snapshots[0], DryRun::no, console);
    ASSERT_TRUE(made) << made.error().message();
    const std::size_t before = calls.size();
    console.clear();
    const auto pruned = snapshots::prune(dir / "skarvel.toml", **store, DryRun::no, console, *made);
    ASSERT_TRUE(pruned) << pruned.error().message();
    EXPECT_EQ(console.out_lines(), plus(plan, "  prune: done"));
    // For rclone the delete of the `.incomplete` entry comes last. It is absent from the failing
    // rclone case above, so it waits until the delete of the snapshots has succeeded.
    EXPECT_EQ(stamped(calls, before),
              (ssh ? std::vector<std::string>{ssh_delete}
                   : std::vector<std::string>{"copy --no-traverse",
                                              "delete --include=/2024-03-05T21-00-00/**",
                                              "delete --include=/2024-03-05T21-00-00.incomplete"}));
  }
}

} // namespace
} // namespace skarvel
