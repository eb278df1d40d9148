/*
 * Checks how a Target becomes rsync argument lists, how rsync's exit codes and output are turned
 * into results, and how a backup or a compare runs through the store. The first tests call the
 * argument builders and output readers directly with literal text. The RsyncRun tests open a store
 * over ScriptedRunner, which answers each command from a prepared list and keeps it for
 * inspection, while a Recorder collects what the user would see. Tool exits must be scripted
 * before the store starts a tool, because answers are matched to commands by order. laptop() is
 * the base target, which most tests adjust before use.
 */
#include "engine/backends/rsync/rsync.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/backends/ssh/cow.hpp"
#include "engine/backends/ssh/owner.hpp"
#include "engine/backends/ssh/remote.hpp"
#include "engine/snapshot.hpp"
#include "engine/store.hpp"
#include "engine/text.hpp"
#include "src/printers/text.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::rsync {
namespace {

using Args = std::vector<std::string>;

// One single argument, the value that follows "-e", so it keeps its spaces here and is the one
// that needs quotes when the line is printed. laptop() sets no port, yet the text names port 22.
const std::string transport_text =
    "ssh -p 22 -o StrictHostKeyChecking=accept-new -o ServerAliveInterval=15";

// Returns a fresh copy for each test to alter. One source starts with "~" and the other is
// absolute, so a test that builds arguments from it unchanged needs a known HOME to predict the
// result.
Target laptop() {
  Target target;
  target.name = "laptop";
  target.host = "192.168.1.50";
  target.user = "backup";
  target.dest = "/srv/backups";
  target.sources = {"~/Documents", "/etc"};
  target.exclude = {"*.tmp"};
  return target;
}

// Fixes HOME so that "~/Documents" comes out as "/home/user/Documents" whoever runs the tests.
// Tests that use plain TEST instead must set absolute sources or HOME themselves.
class RsyncArgs : public ::testing::Test {
protected:
  test::ScopedEnv m_env;
  void SetUp() override { m_env.set("HOME", "/home/user"); }
};

// Lines rsync 3.5 wrote (captured as a normal user), for the reader of unreadable sources.
const std::string opendir_denied =
    R"(rsync: [sender] opendir "/home/u/Docs/locked" failed: Permission denied (13))";
// The quoted path is what the reader is expected to return. This line is about a file that could
// not be opened, while opendir_denied is about a folder that could not be listed.
const std::string open_denied =
    R"(rsync: [sender] send_files failed to open "/home/u/Docs/secret": Permission denied (13))";
// Gives the exit code but no path, so it neither adds to the list of unreadable sources nor spoils
// it. Alone it explains nothing, and the result is then nullopt.
const std::string closing_23 = "rsync error: some files/attrs were not transferred (see previous "
                               "errors) (code 23) at main.c(1394) [sender=3.5.0]";

// A partial transfer may only be kept when the unreadable sources account for all that went wrong.
// One complaint with another cause makes the whole answer nullopt, even when unreadable sources
// are reported beside it.
TEST(RsyncUnreadable, OnlySourcesThatCouldNotBeReadMakeAPartialSnapshot) {
  struct Case {
    std::string what;
    std::vector<std::string> lines;
    // A list holds the source paths that could not be read, in the order rsync reported them;
    // nullopt means that the output does not justify keeping the snapshot.
    std::optional<std::vector<std::string>> unreadable;
  };
  // The two gen_entry_copy_xattrs cases differ only in the path. With Docs/locked reported
  // unreadable by the sender, a failure on the snapshot's Docs/locked is a consequence and is
  // accepted; a failure on Docs/other has no such explanation and gives nullopt. A missing
  // --link-dest folder, skipped deletions and vanished files are tolerated. Names are decoded on
  // the way: rsync's \#012 is octal for 10, so the expected path holds a real newline.
  const std::vector<Case> cases = {
      {"a folder and a file, first snapshot",
       {opendir_denied,
        "--link-dest arg does not exist: /b/laptop/.incomplete-2027-01-03T14-33-59/../latest",
        open_denied, closing_23},
       std::vector<std::string>{"/home/u/Docs/locked", "/home/u/Docs/secret"}},
      {"the deletion rsync skips, and the folder's copy whose basis it cannot copy from",
       {"IO error encountered -- skipping file deletion", opendir_denied,
        R"(rsync: [generator] gen_entry_copy_xattrs: openat("/b/laptop/.incomplete-2027-01-03T14-34-08/Docs/locked") failed: Permission denied (13))",
        closing_23},
       std::vector<std::string>{"/home/u/Docs/locked"}},
      {"a name with rsync's escapes, and files that vanished",
       {R"(rsync: [sender] send_files failed to open "/home/u/a\#012b": Permission denied (13))",
        R"(file has vanished: "/home/u/tmp/x")",
        "rsync warning: some files vanished before they could be transferred (code 24) at "
        "main.c(1400) [sender=3.5.0]"},
       std::vector<std::string>{"/home/u/a\nb"}},
      {"a destination that refuses writes",
       {R"(rsync: [generator] chgrp "/b/d3/Docs" failed: Operation not permitted (1))", open_denied,
        R"(rsync: [generator] recv_generator: mkdir "/b/d3/Docs/locked" failed: Permission denied (13))",
        "*** Skipping any contents from this failed directory ***",
        R"(rsync: [receiver] mkstemp "/b/d3/Docs/.a.Cl0kHY" failed: Permission denied (13))",
        closing_23},
       std::nullopt},
      {"a copy of something that was read",
       {opendir_denied,
        R"(rsync: [generator] gen_entry_copy_xattrs: openat("/b/laptop/.incomplete-2027-01-03T14-34-08/Docs/other") failed: Permission denied (13))",
        closing_23},
       std::nullopt},
      {"an earlier snapshot that cannot be read",
       {R"(rsync: [generator] open "/b/laptop/.incomplete-2027-01-03T14-34-32/../latest/Docs/secret": Permission denied (13))",
        closing_23},
       std::nullopt},
      {"an ACL the destination refuses",
       {R"(rsync: [receiver] set_acl: sys_acl_set_file(Docs, ACL_TYPE_ACCESS): Operation not supported (95))",
        closing_23},
       std::nullopt},
      {"nothing but the closing_23 line", {closing_23}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(only_unreadable(c.lines), c.unreadable);
  }
}

// Follows the same decision through read_backup_exit, where the exit code, the stderr lines and
// the caller's flag all have a say.
TEST(RsyncUnreadable, TheExitKeepsThePartialSnapshotOnlyWhenAsked) {
  test::Recorder console;
  const auto partial = test::complained(23, {opendir_denied, closing_23});
  // The last argument asks for the partial snapshot to be kept. With it, exit 23 becomes a success
  // that carries the unreadable paths; without it, the same exit is an error below.
  const auto kept = read_backup_exit(partial, console, true);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, std::vector<std::string>{"/home/u/Docs/locked"});

  const auto refused = read_backup_exit(partial, console, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("rsync partial transfer (exit 23)"));

  // Once the oldest lines may be gone, what they said is not known.
  std::vector<std::string> many(backup_err_lines, open_denied);
  // The list is exactly backup_err_lines long, which is the point where older lines may have been
  // dropped, so the reader refuses although every line it sees is harmless. With one line fewer
  // the output is known to be whole and is accepted.
  EXPECT_FALSE(read_backup_exit(test::complained(23, many), console, true));
  many.pop_back();
  const auto counted = read_backup_exit(test::complained(23, many), console, true);
  ASSERT_TRUE(counted);
  // The same path was reported on every line, and each report counts: repeated names are not
  // merged.
  EXPECT_EQ(counted->size(), backup_err_lines - 1);

  // Success is an empty list and not an error, so a caller can tell "everything was read" from
  // "these were not" by looking at the size.
  const auto whole = read_backup_exit(test::complained(0, {}), console, true);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->empty());
  // Asking to keep a partial snapshot only matters for exit 23. Exit 12 fails although the line
  // beside it speaks of code 23, since the process's own code decides.
  EXPECT_FALSE(read_backup_exit(test::complained(12, {closing_23}), console, true));
}

// The order matters as much as the content: options, then "-e" with its value, then "--" so that
// no path can be taken for an option, then the sources, and the destination last. rsync resolves a
// relative --link-dest against the destination folder, so "../latest" seen from
// /srv/backups/laptop/.incomplete-2024-03-07T21-05-09/ is /srv/backups/laptop/latest.
TEST_F(RsyncArgs, BackupLineOfTheWorkedExample) {
  const Args args = build_args(laptop(), "/srv/backups/laptop/.incomplete-2024-03-07T21-05-09/",
                               "../latest", DryRun::no);
  EXPECT_EQ(args, (Args{"-aAX", "--delete", "--mkpath", "--protect-args", "--human-readable",
                        "--timeout=300", "--sparse", "--stats", "--exclude=*.tmp",
                        "--link-dest=../latest", "-e", transport_text, "--", "/home/user/Documents",
                        "/etc",
                        "backup@192.168.1.50:/srv/backups/laptop/"
                        ".incomplete-2024-03-07T21-05-09/"}));
  // The printed form should be usable in a shell: only the argument that holds spaces gets quotes,
  // and "--exclude=*.tmp" is shown without any.
  EXPECT_EQ(printers::command_line(args),
            "-aAX --delete --mkpath --protect-args --human-readable --timeout=300 --sparse --stats "
            "--exclude=*.tmp --link-dest=../latest -e 'ssh -p 22 -o "
            "StrictHostKeyChecking=accept-new -o ServerAliveInterval=15' -- /home/user/Documents "
            "/etc backup@192.168.1.50:/srv/backups/laptop/.incomplete-2024-03-07T21-05-09/");
}

// Covers the parts of the line that depend on the target or the mode. The options around them are
// the same in each case and are put together in the loop, so a case lists only what varies.
TEST_F(RsyncArgs, DryRunBandwidthAndSourcesVariants) {
  struct Case {
    const char* name;
    std::string bwlimit;
    DryRun dry_run;
    // nullopt leaves the --link-dest option out altogether, as in the first case.
    std::optional<std::string_view> link_dest;
    std::vector<std::string> sources;
    Args expected_middle; // between "--timeout=300" and "-e"
    Args expected_sources;
  };
  // A bwlimit of spaces counts as unset, and " 5m " is trimmed to "5m". "~" becomes /home/user and
  // "~/a b/" becomes "/home/user/a b/", space and trailing slash included; the slash must survive
  // because rsync then copies the folder's contents instead of the folder itself. "~user/x" is
  // passed on unchanged, as only the plain "~" is expanded.
  const std::vector<Case> cases{
      {"blank bwlimit",
       "   ",
       DryRun::no,
       std::nullopt,
       {"/etc/"},
       {"--stats", "--exclude=*.tmp"},
       {"/etc/"}},
      {"trimmed bwlimit",
       " 5m ",
       DryRun::no,
       "../latest",
       {"~", "~/a b/"},
       {"--stats", "--exclude=*.tmp", "--bwlimit=5m", "--link-dest=../latest"},
       {"/home/user", "/home/user/a b/"}},
      {"dry run",
       "",
       DryRun::yes,
       "../latest",
       {"~user/x"},
       {"--dry-run", "--verbose", "--stats", "--exclude=*.tmp", "--link-dest=../latest"},
       {"~user/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target target = laptop();
    target.bwlimit = c.bwlimit;
    target.sources = c.sources;
    // A dry run never asks for extended attributes (-X); see build_args.
    Args expected{c.dry_run == DryRun::yes ? "-aA" : "-aAX",
                  "--delete",
                  "--mkpath",
                  "--protect-args",
                  "--human-readable",
                  "--timeout=300",
                  "--sparse"};
    expected.insert(expected.end(), c.expected_middle.begin(), c.expected_middle.end());
    expected.insert(expected.end(), {"-e", transport_text, "--"});
    expected.insert(expected.end(), c.expected_sources.begin(), c.expected_sources.end());
    expected.emplace_back("backup@192.168.1.50:/r/");
    // The whole list is compared, so an extra option or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(build_args(target, "/r/", c.link_dest, c.dry_run), expected);
  }
}

// Hard links inside the sources are kept only where the target asks: rsync then holds every
// file of several names in memory.
TEST_F(RsyncArgs, HardLinksOnlyWhereTheTargetKeepsThem) {
  Target target = laptop();
  target.hard_links = true;
  // With Via::local the destination is used exactly as given, without a login before it. -H stands
  // between the timeout and --sparse in both modes.
  EXPECT_EQ(build_args(target, "/r/", std::nullopt, DryRun::no, Via::local),
            (Args{"-aAX", "--delete", "--protect-args", "--human-readable", "--timeout=300", "-H",
                  "--sparse", "--stats", "--exclude=*.tmp", "--", "/home/user/Documents", "/etc",
                  "/r/"}));
  // Without a Via argument the line is the ssh one, which is why --mkpath is back. The first ten
  // arguments reach just past --verbose, which is enough to show that -H is also there in a dry
  // run.
  const Args dry = build_args(target, "/r/", std::nullopt, DryRun::yes);
  EXPECT_EQ(Args(dry.begin(), dry.begin() + 10),
            (Args{"-aA", "--delete", "--mkpath", "--protect-args", "--human-readable",
                  "--timeout=300", "-H", "--sparse", "--dry-run", "--verbose"}));
}

// A relative source named like "host:path" is a folder here, for the ssh line and the local
// one alike; rsync would otherwise log in to "host" for it.
TEST_F(RsyncArgs, RelativeSourceWithAColonStaysLocal) {
  Target target = laptop();
  // rsync reads a colon that comes before any slash as the end of a host name. The "./" put in
  // front places a slash first, so "nas:docs" is looked up in the current folder.
  target.sources = {"nas:docs"};
  for (const Via via : {Via::ssh, Via::local}) {
    const Args args = build_args(target, "/r/", std::nullopt, DryRun::no, via);
    // The destination is the last argument and this target has one source, so the source is the
    // last but one.
    EXPECT_EQ(args.at(args.size() - 2), "./nas:docs");
  }
  // A verify must name the source the same way as the backup did, or it would compare against
  // another place.
  EXPECT_EQ(verify_args(target, "2024-03-07T21-05-09", Via::local)
                .at(verify_args(target, "2024-03-07T21-05-09", Via::local).size() - 2),
            "./nas:docs");
}

// A local directory: the same line without the transport and without a login, so snapshots
// written either way look alike, and without --mkpath: the folders it would make are made
// beforehand, and made again by rsync they could land on the system disk.
TEST_F(RsyncArgs, LocalDirectoryHasNoTransportOrLogin) {
  Target target = laptop();
  target.bwlimit = "5m";
  const std::string dir = "/media/usb/laptop/.incomplete-2024-03-07T21-05-09/";
  // Compare with the ssh line of the worked example: "-e" with its value, --mkpath and the
  // "user@host:" prefix are gone, and the other options keep their order.
  EXPECT_EQ(build_args(target, dir, "../latest", DryRun::no, Via::local),
            (Args{"-aAX", "--delete", "--protect-args", "--human-readable", "--timeout=300",
                  "--sparse", "--stats", "--exclude=*.tmp", "--bwlimit=5m", "--link-dest=../latest",
                  "--", "/home/user/Documents", "/etc", dir}));
  EXPECT_EQ(
      build_args(target, dir, "../latest", DryRun::yes, Via::local),
      (Args{"-aA", "--delete", "--protect-args", "--human-readable", "--timeout=300", "--sparse",
            "--dry-run", "--verbose", "--stats", "--exclude=*.tmp", "--bwlimit=5m",
            "--link-dest=../latest", "--", "/home/user/Documents", "/etc", dir}));
  // build_args was handed its folder, but verify_args works the path out itself: the destination
  // /media/usb, the target's name laptop and the snapshot's name give
  // /media/usb/laptop/2024-03-07T21-05-09/.
  target.dest = "/media/usb";
  EXPECT_EQ(verify_args(target, "2024-03-07T21-05-09", Via::local),
            (Args{"-aAX", "--dry-run", "--checksum", "--itemize-changes", "--protect-args",
                  "--timeout=300", "--exclude=*.tmp", "--", "/home/user/Documents", "/etc",
                  "/media/usb/laptop/2024-03-07T21-05-09/"}));
}

TEST(RsyncLinkDest, AnotherOneFollowsTheLastOne) {
  Target target = laptop();
  // This test does not fix HOME, so absolute paths replace the "~" source.
  target.sources = {"/home/user/Documents", "/etc"};
  const std::string dir = "/r/.incomplete-2024-03-07T21-05-09/";
  // rsync looks through several --link-dest folders in the order given, so `latest` must stay
  // first and the interrupted work is only asked for files that it lacks. Both are relative to the
  // destination; the second one here is /r/.incomplete-2024-03-07T20-00-00.
  auto linked = with_link_dest(build_args(target, dir, "../latest", DryRun::no, Via::local),
                               "../.incomplete-2024-03-07T20-00-00");
  EXPECT_EQ(linked, (Args{"-aAX", "--delete", "--protect-args", "--human-readable", "--timeout=300",
                          "--sparse", "--stats", "--exclude=*.tmp", "--link-dest=../latest",
                          "--link-dest=../.incomplete-2024-03-07T20-00-00", "--",
                          "/home/user/Documents", "/etc", dir}));
  // Without one to follow, it goes before the transport.
  const auto alone = with_link_dest(build_args(target, dir, std::nullopt, DryRun::no), "../x");
  const auto at = std::find(alone.begin(), alone.end(), "--link-dest=../x");
  ASSERT_NE(at, alone.end());
  // The option must come before "--", since whatever follows that is taken as a path. In an ssh
  // line this means right in front of "-e".
  EXPECT_EQ(*std::next(at), "-e");
}

// A verify only reads: --dry-run with --checksum compares contents instead of sizes and times, and
// --itemize-changes prints the lines that read_verify takes apart. --delete, --sparse, --stats,
// --link-dest and the bandwidth limit are absent, the last although it is set here. The excludes
// stay, because files left out of the backup would otherwise be reported as differences.
TEST_F(RsyncArgs, VerifyLineHasNoBackupOnlyOptions) {
  Target target = laptop();
  target.bwlimit = "5m";
  EXPECT_EQ(
      verify_args(target, "2024-03-07T21-05-09"),
      (Args{"-aAX", "--dry-run", "--checksum", "--itemize-changes", "--protect-args",
            "--timeout=300", "--exclude=*.tmp", "-e", transport_text, "--", "/home/user/Documents",
            "/etc", "backup@192.168.1.50:/srv/backups/laptop/2024-03-07T21-05-09/"}));
}

// Turns rsync's itemized output into the paths of differing files. Each item is eleven characters
// of flags, a space and then the name, as in "<f.st...... docs/report.txt".
TEST(RsyncVerify, ReadsItemizedDifferences) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    int code;
    std::vector<std::string> paths;
  };
  // Only items whose second character is "f" count, so changed or new folders are passed over, as
  // are rsync's messages and blank lines. The arrow's direction makes no difference. Everything
  // after the first space is the name, so "My Documents/a b.txt" stays whole. A listed difference
  // is an answer in itself, and exit 23 does not turn it into an error. The lone byte e9 is not
  // valid UTF-8 and becomes U+FFFD, written as ef bf bd.
  const std::vector<Case> cases{
      {"content change", "<f.st...... docs/report.txt\n", "", 0, {"docs/report.txt"}},
      {"spaces kept, CR removed, other lines ignored",
       "cd+++++++++ new dir/\n.d..t...... ./\n\n>f+++++++++ My Documents/a b.txt\r\n"
       "sending incremental file list\n<f..T...... x\n",
       "",
       0,
       {"My Documents/a b.txt", "x"}},
      {"differences win over an exit code",
       ">f.s....... a\n",
       "rsync error: some files\n",
       23,
       {"a"}},
      {"nothing differs", ".d..t...... ./\n", "", 0, {}},
      {"invalid bytes replaced", "<f.s....... caf\xe9.txt\n", "", 0, {"caf\xef\xbf\xbd.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_verify(c.out, c.err, c.code);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, c.paths);
  }
}

// When the snapshot's folder is absent, rsync says that it created it, then lists every file as
// new and exits with 0. That one line has to outweigh the items and the exit code, and the path in
// the message is taken from it.
TEST(RsyncVerify, MissingSnapshotIsAFailureNotADifferenceForEveryFile) {
  auto result = read_verify("created directory /srv/backups/laptop/2020-01-01T00-00-00\n"
                            "cd+++++++++ Documents/\n>f+++++++++ Documents/a.txt\n",
                            "", 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "rsync verify failed: "
                                      "/srv/backups/laptop/2020-01-01T00-00-00 does not exist on "
                                      "the target");
}

// The only item is a folder's changed time, which is no difference, so the exit code decides. The
// error shows stderr without the blank space at its ends but keeps the line break between the two
// messages.
TEST(RsyncVerify, NoDifferenceAndFailureReportsTrimmedStderr) {
  auto result = read_verify(".d..t...... ./\n",
                            "\n  rsync: change_dir#3 \"/srv/x\" failed: No such file or "
                            "directory (2)\nrsync error: (code 23)\n ",
                            23);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "rsync verify failed: rsync: change_dir#3 \"/srv/x\" failed: No such file or "
            "directory (2)\nrsync error: (code 23)");
}

// What a dry run lists shows every name in the spelling of the other commands: rsync's own
// escapes undone, then every control character escaped, a tab too (rsync prints that raw).
TEST(RsyncRelayListing, ShowsEachNameEscapedOnItsOwnLine) {
  // In this C++ text a doubled backslash is one character. rsync's \#012 is octal for 10, a
  // newline, and is shown as \n; \#033 is 27 and becomes \x1b; \#377 is 255 and becomes \xff. A
  // name's own backslash is shown doubled, so it cannot be mistaken for the start of an escape.
  // The blank line and the closing totals pass through as they are.
  const std::string out = "sending incremental file list\n"
                          "h/evil\\#012+ injected.txt\n"
                          "h/tab\tand\\#033[31mred\n"
                          "h/bad\\#377name\n"
                          "h/back\\slash -> /\n"
                          "\n"
                          "total size is 4  speedup is 0.02 (DRY RUN)\n";
  test::Recorder console;
  relay_listing(out, console);
  EXPECT_EQ(
      console.out_lines(),
      (std::vector<std::string>{"sending incremental file list", "h/evil\\n+ injected.txt",
                                "h/tab\\tand\\x1b[31mred", "h/bad\\xffname", "h/back\\\\slash -> /",
                                "", "total size is 4  speedup is 0.02 (DRY RUN)"}));
  // A console that mutes the tools gets no line of the listing at all, not even the closing
  // totals.
  test::Recorder quiet;
  quiet.mute_tools();
  relay_listing(out, quiet);
  EXPECT_TRUE(quiet.events().empty());
}

// What rsync printed on stderr, captured from real runs (a 5 MiB tmpfs as the destination, a
// read-only one, a folder of root's written by a normal user, the ssh under rsync killed or
// refused, a file removed or made unreadable during the run).
TEST(RsyncReason, ReadsTheCauseFromCapturedOutput) {
  struct Case {
    const char* fixture;
    std::string reason;
  };
  // A full disk is blamed on the receiver's write error whether the run was local or over ssh, and
  // ssh's own "Connection refused" is preferred when there was no connection. A broken pipe or a
  // vanished file is named when the output offers nothing better.
  const std::vector<Case> cases{
      {"local_full.txt", R"(rsync: [receiver] write failed on "/tmp/unatt-cap/dst/snap/src/big": )"
                         "No space left on device (28)"},
      {"ssh_full.txt", R"(rsync: [receiver] write failed on "/tmp/unatt-cap/dst/snap/src/big": )"
                       "No space left on device (28)"},
      {"ssh_read_only.txt",
       R"(rsync: [Receiver] mkdir "/tmp/unatt-cap/ro/snap" failed: Read-only file system (30))"},
      {"local_read_only_folder.txt", R"(rsync: [generator] recv_generator: mkdir )"
                                     R"("/tmp/unatt-cap/ro/snap/src" failed: Read-only file )"
                                     "system (30)"},
      {"local_permission_denied.txt",
       R"(rsync: [Receiver] mkdir "/tmp/unatt-cap/denied/snap" failed: Permission denied (13))"},
      {"local_permission_denied_files.txt",
       R"(rsync: [receiver] mkstemp "/tmp/unatt-cap/denied/snap/src/.small.nnEldU" failed: )"
       "Permission denied (13)"},
      {"local_unreadable.txt",
       R"(rsync: [sender] send_files failed to open "/tmp/unatt-cap/usrc/secret": Permission )"
       "denied (13)"},
      {"local_vanished.txt", R"(file has vanished: "/tmp/unatt-cap/van/z2")"},
      {"ssh_refused.txt", "ssh: connect to host 127.0.0.19 port 1: Connection refused"},
      {"ssh_killed.txt", "rsync: [sender] write error: Broken pipe (32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string text =
        test::read_file(test::source_dir() / "tests/fixtures/rsync" / c.fixture);
    std::vector<std::string> lines;
    for (const std::string_view line : text::lines(text)) {
      // Each line is trimmed first and stored as its own string; the expected reasons are whole
      // lines without surrounding space.
      lines.emplace_back(text::trim(line));
    }
    EXPECT_EQ(reason_in(lines), c.reason);
  }
  // No output gives an empty reason rather than an error, so a caller can leave that part of its
  // message out.
  EXPECT_EQ(reason_in({}), "");
  // A disk that refuses permissions first and then fills up: the receiver gave up on the second.
  EXPECT_EQ(reason_in({R"(rsync: [generator] failed to set permissions on "/mnt/usb/a": )"
                       "Operation not permitted (1)",
                       R"(rsync: [receiver] write failed on "/mnt/usb/b": No space left on )"
                       "device (28)",
                       "rsync error: error in file IO (code 11) at receiver.c(657) "
                       "[receiver=3.5.0]",
                       "rsync: [sender] write error: Broken pipe (32)"}),
            R"(rsync: [receiver] write failed on "/mnt/usb/b": No space left on device (28))");
}

// Entries are checked after "~" is expanded but returned as the user wrote them, so a message
// shows what stands in the configuration. Symlinks are followed: "~/link" leads to an existing
// file and passes, while "~/dangling" exists as a link but points nowhere and counts as missing. A
// trailing slash on an existing folder is fine.
TEST(RsyncMissingSources, NamesEntriesAsWrittenInOrder) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("HOME", dir.path().string());
  test::write_file(dir / "file.txt", "x");
  std::filesystem::create_directories(dir / "docs");
  std::filesystem::create_symlink(dir / "file.txt", dir / "link");
  // Creating a link does not need its target, so this works although "gone" is never made.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  Target target = laptop();
  target.sources = {"~/docs", "~/missing",  (dir / "file.txt").string(),
                    "~/link", "~/dangling", "~/docs/"};
  EXPECT_EQ(missing_sources(target), (std::vector<std::string>{"~/missing", "~/dangling"}));
}

// Scripts the tools' exits and records what was started. The clearing of earlier interrupted
// work before a transfer (alone, or inside the line that may make a work subvolume too, behind
// the check of the owner file) is answered with `clear_answer` and recorded apart.
struct ScriptedRunner {
  // Answers in the order of the commands: started[0] gets exits[0], started[1] gets exits[1].
  // Emptying `started` begins the list again from the front.
  std::vector<Result<process::Exit>> exits;
  std::vector<process::Command> started;
  Result<process::Exit> clear_answer = process::Exit{.code = 0};
  std::vector<process::Command> cleared;

  // The function keeps a pointer to this object, not a copy of it. The object must therefore
  // outlive any store that holds the runner, and changes a test makes to the script afterwards
  // take effect on the next command.
  process::Runner runner() {
    return [this](const process::Command& command) -> Result<process::Exit> {
      // The clearing is known by pieces of its remote command, which is ssh's last argument. It is
      // answered before the ordinary list is touched, so it uses up no entry of `exits` and tests
      // need to script only the transfer and the finalize. If the wording of that remote command
      // changes, these two pieces must change with it.
      if (command.argv.front() == "ssh" &&
          (command.argv.back().find("cd -- ") != std::string::npos ||
           command.argv.back().find(" || exit 0; keep=; ") != std::string::npos)) {
        cleared.push_back(command);
        return clear_answer;
      }
      // Recorded before the check below, so a command without a scripted answer still shows up in
      // `started`. The size is then already one ahead, hence the index of size minus one.
      started.push_back(command);
      if (started.size() > exits.size()) {
        return Error("unexpected extra process");
      }
      return exits[started.size() - 1];
    };
  }
};

// Stands for a program that is not there. The messages expected further down keep the system's "No
// such file or directory" but put the failed step's own words in front of it instead of this
// context.
Result<process::Exit> start_failure(const std::string& program) {
  return Error::from_errno(ENOENT).context("could not start {}", program);
}

using test::complained;
using test::exited;
using Event = test::Recorder::Event;

// The backup of an SSH target through its store: sources that exist, a private home for the
// askpass script, a recording console.
class RsyncRun : public ::testing::Test {
protected:
  test::TempDir m_dir;
  test::ScopedEnv m_env;
  Target m_target = laptop();
  ScriptedRunner m_script;
  test::Recorder m_console;
  // A fixed name, so that every path and message that contains it can be written out in full.
  const std::string m_name = "2024-03-07T21-05-09";

  // The source folder has to exist because a backup checks its sources before it starts any tool.
  // Removing the two XDG variables keeps the settings of whoever runs the tests out of the result.
  void SetUp() override {
    m_env.set("HOME", m_dir.path().string())
        .set("XDG_RUNTIME_DIR", std::nullopt)
        .set("XDG_CACHE_HOME", std::nullopt);
    std::filesystem::create_directories(m_dir / "Documents");
    m_target.sources = {"~/Documents"};
    m_target.exclude.clear();
  }

  // Gives the line the console should show before rsync starts. A real run writes into the
  // .incomplete- folder and a dry run names the final one. It is built from m_target at the time
  // of the call, so changes a test makes to the target are included.
  std::string rsync_line(DryRun dry_run) const {
    const std::string dir = dry_run == DryRun::yes ? snapshot::snapshot_dir(m_target, m_name)
                                                   : snapshot::incomplete_dir(m_target, m_name);
    return "$ rsync " + printers::command_line(build_args(m_target, dir, "../latest", dry_run));
  }

  // Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and cannot stand in a function
  // that returns one. A failure gives nullptr, which callers have to check before they use the
  // store.
  std::unique_ptr<store::Store> open() {
    auto opened = store::open(m_target, m_script.runner(), m_console);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }

  // Opens the store and backs up into `m_name`, with what was said so far cleared.
  Result<void> run(DryRun dry_run) {
    m_script.started.clear();
    m_script.cleared.clear();
    m_console.clear();
    auto store = open();
    if (!store) {
      return Error("the store did not open");
    }
    SKARVEL_TRY(test::backup(*store, m_name, dry_run, m_console));
    return {};
  }
};

// Exit 24 only means that files disappeared between listing and reading, so real and dry runs both
// go on and print this once.
const std::string vanished_warning =
    "  warning: some source files vanished during the run (rsync exit 24) — normal on a live "
    "system; snapshot still created";

// Follows a full backup for both exits that count as success, checking the order of events as well
// as the exact commands.
TEST_F(RsyncRun, SuccessTransfersThenFinalizes) {
  for (const int code : {0, 24}) {
    SCOPED_TRACE(code);
    // The first answer is for rsync, the second for the ssh command that finalizes. The clearing
    // before them is answered separately.
    m_script.exits = {exited(code), exited(0)};
    const auto result = run(DryRun::no);
    ASSERT_TRUE(result) << result.error().message();
    // Each tool starts after what was said before it is out.
    std::vector<Event> expected{{"out", rsync_line(DryRun::no)}, {"tool", ""}};
    if (code == 24) {
      // The warning belongs between the two tools: after rsync has ended and before the finalize
      // starts.
      expected.push_back({"err", vanished_warning});
    }
    expected.push_back({"tool", ""});
    expected.push_back({"out", "snapshot " + m_name + " complete, latest updated"});
    EXPECT_EQ(m_console.events(), expected);

    ASSERT_EQ(m_script.started.size(), 2U);
    const auto& rsync = m_script.started[0];
    Args argv{"rsync"};
    for (auto& arg : build_args(m_target, snapshot::incomplete_dir(m_target, m_name), "../latest",
                                DryRun::no)) {
      argv.push_back(arg);
    }
    EXPECT_EQ(rsync.argv, argv);
    EXPECT_EQ(rsync.in, process::In::inherit);
    // Tee passes rsync's output on to the user as it comes and also keeps it, so that a failure
    // can be explained from it afterwards.
    EXPECT_EQ(rsync.out, process::Out::tee);
    EXPECT_EQ(rsync.err, process::Out::tee);
    // No password is set for this target, so nothing is added to the environment; the password
    // test below shows the other case.
    EXPECT_TRUE(rsync.env.empty());

    const auto& ssh = m_script.started[1];
    EXPECT_EQ(ssh.argv.front(), "ssh");
    // A destination that may be btrfs: the finalize tells what file system the root is on; it
    // checks the owner file again and writes this machine's into a root without.
    const auto me = owner::this_machine();
    ASSERT_TRUE(me) << me.error().message();
    // The remote command is built in layers: the listing is handed to the finalize, and the claim
    // of the owner file wraps both. Comparing the complete text catches a change in any layer or
    // in their order.
    EXPECT_EQ(ssh.argv.back(),
              ssh::owner_claim(m_target, *me,
                               cow::over_ssh::finalize_cmd(
                                   m_target, m_name, ssh::finalize_listing_cmd(m_target, m_name),
                                   cow::Mode::hardlinks)));
    EXPECT_EQ(ssh.argv[ssh.argv.size() - 2], "backup@192.168.1.50");
    // Its stdout is the listing for the prune, not the user's.
    EXPECT_EQ(ssh.out, process::Out::capture);
    EXPECT_EQ(ssh.err, process::Out::tee);

    // Before the transfer, one short login clears what interrupted runs left (and tries btrfs).
    ASSERT_EQ(m_script.cleared.size(), 1U);
    EXPECT_NE(m_script.cleared[0].argv.back().find(ssh::resume_cmd(m_target, m_name)),
              std::string::npos);
    EXPECT_NE(m_script.cleared[0].argv.back().find(me->machine), std::string::npos);
    EXPECT_EQ(m_script.cleared[0].out, process::Out::capture);
  }
}

// A work directory kept by the clearing is hard-linked from as well, after `latest`; a clearing
// that could not log in is left to rsync's own login to explain, and one that could not remove
// everything warns.
TEST_F(RsyncRun, ResumesFromTheWorkDirectoryTheClearingKept) {
  const std::string kept = "2024-03-07T20-00-00";
  struct Case {
    const char* name;
    Result<process::Exit> answer;
    bool resumes;
    Args err;
  };
  // The answer's stdout names the folder that was kept, and a blank or empty answer means there is
  // none. Exit 1 with a name still resumes, because something could not be removed but the named
  // folder is usable. A failed login or a missing ssh gives neither a warning nor an error at this
  // point, and the transfer goes ahead.
  const Case cases[] = {
      {"kept one", exited(0, ".incomplete-" + kept + "\n"), true, {}},
      {"nothing to keep", exited(0, "\n"), false, {}},
      {"no root yet", exited(0), false, {}},
      {"kept one, a removal failed",
       exited(1, ".incomplete-" + kept + "\n"),
       true,
       {"  warning: could not clean interrupted snapshot work dirs"}},
      {"no login",
       complained(255, {"ssh: connect to host 192.168.1.50 port 22: Connection refused"}),
       false,
       {}},
      {"ssh missing", start_failure("ssh"), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_script.clear_answer = c.answer;
    m_script.exits = {exited(0), exited(0)};
    ASSERT_TRUE(run(DryRun::no));
    auto args =
        build_args(m_target, snapshot::incomplete_dir(m_target, m_name), "../latest", DryRun::no);
    Args out;
    if (c.resumes) {
      out.push_back("  resuming from interrupted snapshot " + kept);
      // The kept folder lies beside the new work folder, so it is reached through "..". The
      // printed line and the started command must both contain it.
      args = with_link_dest(std::move(args), "../.incomplete-" + kept);
    }
    out.push_back("$ rsync " + printers::command_line(args));
    out.push_back("snapshot " + m_name + " complete, latest updated");
    EXPECT_EQ(m_console.out_lines(), out);
    EXPECT_EQ(m_console.err_lines(), c.err);
    ASSERT_EQ(m_script.started.size(), 2U);
    // The first element is the program name, which build_args does not produce, so the comparison
    // starts one further on.
    EXPECT_EQ(Args(m_script.started[0].argv.begin() + 1, m_script.started[0].argv.end()), args);
  }
  // A dry run changes nothing on the target.
  m_script.exits = {exited(0)};
  ASSERT_TRUE(run(DryRun::yes));
  EXPECT_TRUE(m_script.cleared.empty());
}

// A dry run starts one process only. There is a single scripted answer, so a finalize would get
// the runner's "unexpected extra process" error and the run would fail.
TEST_F(RsyncRun, DryRunWritesIntoTheSnapshotPathAndNeverFinalizes) {
  for (const int code : {0, 24}) {
    SCOPED_TRACE(code);
    m_script.exits = {exited(code)};
    const auto result = run(DryRun::yes);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(m_console.out_lines(),
              (Args{rsync_line(DryRun::yes), "(dry run: no snapshot created)"}));
    EXPECT_EQ(m_console.err_lines(), code == 24 ? Args{vanished_warning} : Args{});
    ASSERT_EQ(m_script.started.size(), 1U);
    EXPECT_EQ(m_script.started[0].argv.back(),
              "backup@192.168.1.50:" + snapshot::snapshot_dir(m_target, m_name));
  }
}

// Each way the transfer can end badly must stop the run before the finalize and return one message
// that names the likeliest cause.
TEST_F(RsyncRun, FailuresOfTheTransfer) {
  struct Case {
    const char* name;
    Result<process::Exit> exit;
    std::string message;
  };
  // What rsync writes last when ssh could not connect: its own two closing lines.
  const std::vector<std::string> closing = {
      "rsync: connection unexpectedly closed (0 bytes received so far) [sender]",
      "rsync error: unexplained error (code 255) at io.c(231) [sender=3.2.7]"};
  // Where ssh or the remote shell said something, that line is preferred to rsync's closing lines,
  // which merely report the lost connection. The notice about known hosts is skipped, and
  // "Received disconnect" wins over the plainer "Disconnected from" after it. rsync's closing line
  // is used when it is all there is, and without any output the message ends at the exit code.
  // Exit 23 has a fixed text that points to the errors rsync already printed.
  const std::vector<Case> cases{
      {"partial transfer",
       complained(23, {R"(rsync: [sender] send_files failed to open "/src/a": Permission denied)",
                       "rsync error: some files/attrs were not transferred (code 23)"}),
       "rsync partial transfer (exit 23) — some source files could not be read or transferred "
       "(permissions? I/O errors?); the snapshot was NOT finalized and `latest` still points "
       "at the previous complete one. See the rsync errors above for which files."},
      {"other exit, nothing said", exited(12), "rsync failed (exit 12)"},
      {"ssh could not connect",
       complained(255, {"Warning: Permanently added '192.168.1.50' (ED25519) to the list of "
                        "known hosts.",
                        "ssh: connect to host 192.168.1.50 port 22: Connection refused", closing[0],
                        closing[1]}),
       "rsync failed (exit 255): ssh: connect to host 192.168.1.50 port 22: Connection refused"},
      {"ssh refused, then rsync's write into the closed pipe",
       complained(12, {"ssh: connect to host 192.168.1.50 port 22: Connection refused",
                       "rsync: [sender] safe_write failed to write 2 bytes to fd 4: Broken pipe "
                       "(32)",
                       closing[0]}),
       "rsync failed (exit 12): ssh: connect to host 192.168.1.50 port 22: Connection refused"},
      {"the server hung up",
       complained(255, {"Received disconnect from 192.168.1.50 port 22:2: Too many "
                        "authentication failures",
                        "Disconnected from 192.168.1.50 port 22", closing[0], closing[1]}),
       "rsync failed (exit 255): Received disconnect from 192.168.1.50 port 22:2: Too many "
       "authentication failures"},
      {"no rsync on the far side",
       complained(12, {"bash: line 1: rsync: command not found", closing[0],
                       "rsync error: error in rsync protocol data stream (code 12) at io.c(231)"}),
       "rsync failed (exit 12): bash: line 1: rsync: command not found"},
      {"only rsync's closing line",
       complained(20,
                  {"rsync error: received SIGINT, SIGTERM, or SIGHUP (code 20) at rsync.c(713)"}),
       "rsync failed (exit 20): rsync error: received SIGINT, SIGTERM, or SIGHUP (code 20) at "
       "rsync.c(713)"},
      {"signal", test::signalled(), "rsync was killed by SIGKILL"},
      {"not installed", start_failure("rsync"),
       "could not start rsync — is it installed? (install it with: apt install rsync (or your "
       "package manager)): No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_script.exits = {c.exit};
    const auto result = run(DryRun::no);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(m_console.out_lines(), Args{rsync_line(DryRun::no)});
    // The failure travels in the returned error alone; nothing is printed for it here, so the
    // caller can report it once.
    EXPECT_EQ(m_console.err_lines(), Args{});
    EXPECT_EQ(m_script.started.size(), 1U);
  }
}

// The transfer succeeded here and only the last step fails, so the messages say what is left on
// the target: the data stays under its .incomplete- name.
TEST_F(RsyncRun, FailuresOfTheFinalize) {
  struct Case {
    const char* name;
    Result<process::Exit> exit;
    std::string message;
  };
  // ssh::exists_status is an exit of its own for a name already taken, and it gets its own
  // explanation. Other exits share one text, with what ssh said added after a colon if it said
  // anything. A process ended by a signal has no exit code and is shown as -1.
  const std::vector<Case> cases{
      {"name taken", exited(ssh::exists_status),
       "snapshot 2024-03-07T21-05-09 already exists on the target — the clock went back or two "
       "runs started within one second; nothing was replaced"},
      {"ssh failed", exited(255),
       "could not finalize the snapshot (ssh exit 255) — it remains as "
       ".incomplete-2024-03-07T21-05-09 on the target and will not be listed"},
      {"ssh said why",
       complained(1, {"mv: cannot move '/srv/backups/laptop/.incomplete-2024-03-07T21-05-09': "
                      "Permission denied"}),
       "could not finalize the snapshot (ssh exit 1) — it remains as "
       ".incomplete-2024-03-07T21-05-09 on the target and will not be listed: mv: cannot move "
       "'/srv/backups/laptop/.incomplete-2024-03-07T21-05-09': Permission denied"},
      {"signal", test::signalled(),
       "could not finalize the snapshot (ssh exit -1) — it remains as "
       ".incomplete-2024-03-07T21-05-09 on the target and will not be listed"},
      {"ssh missing", start_failure("ssh"),
       "could not start ssh to finalize the snapshot: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_script.exits = {exited(0), c.exit};
    const auto result = run(DryRun::no);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // Only the rsync line was printed; the line that calls the snapshot complete must not appear
    // after a failed finalize.
    EXPECT_EQ(m_console.out_lines(), Args{rsync_line(DryRun::no)});
  }
}

// All missing sources are named in one message, in the order and spelling of the target, and one
// that exists is left out of it. The check applies to dry runs too and comes before the command
// line is printed, so the console stays empty.
TEST_F(RsyncRun, MissingSourcesStopBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> sources;
    DryRun dry_run;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"~/Documents", "~/Music", "/no/such/dir"},
       DryRun::no,
       "Source not found on this machine: ~/Music, /no/such/dir."},
      {{"~/Pictures"}, DryRun::yes, "Source not found on this machine: ~/Pictures."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    m_target.sources = c.sources;
    const auto result = run(c.dry_run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(m_console.events().empty());
    EXPECT_TRUE(m_script.started.empty());
  }
}

TEST_F(RsyncRun, PasswordReachesBothToolsOnlyThroughTheEnvironment) {
  m_target.password = "hunter2";
  m_script.exits = {exited(0), exited(0)};
  const auto result = run(DryRun::no);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(m_script.started.size(), 2U);
  ASSERT_EQ(m_script.cleared.size(), 1U);
  // The clearing logs in as well, so it is added to the list and goes through the same checks as
  // rsync and the finalize.
  m_script.started.push_back(m_script.cleared[0]);
  for (const auto& command : m_script.started) {
    SCOPED_TRACE(command.argv.front());
    // Setting a password adds four variables to each command, and the third one carries it.
    // Arguments can be seen in the system's process list, so the loop below looks for it in each
    // of them.
    ASSERT_EQ(command.env.size(), 4U);
    EXPECT_EQ(command.env[2],
              (std::pair<std::string, std::string>{"SKARVEL_SSH_SECRET", "hunter2"}));
    for (const auto& arg : command.argv) {
      EXPECT_EQ(arg.find("hunter2"), std::string::npos) << arg;
    }
  }
  // The command line is printed for the user, so the console's text is searched too.
  EXPECT_EQ(m_console.out_text().find("hunter2"), std::string::npos);
}

// Compare returns the number of differing files and prints one line for each. Two itemized files
// in the scripted output give 2.
TEST_F(RsyncRun, CompareRunsCapturedAndPrintsEachDifference) {
  m_script.exits = {exited(0, "<f.st...... Documents/a.txt\n>f+++++++++ Documents/b c.txt\n")};
  auto store = open();
  ASSERT_TRUE(store);
  auto result = store->compare(m_name);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 2U);
  EXPECT_EQ(m_console.out_lines(),
            (Args{"    differs: Documents/a.txt", "    differs: Documents/b c.txt"}));
  ASSERT_EQ(m_script.started.size(), 1U);
  Args argv{"rsync"};
  for (auto& arg : verify_args(m_target, m_name)) {
    argv.push_back(arg);
  }
  EXPECT_EQ(m_script.started[0].argv, argv);
  // Unlike the transfer, a compare has no terminal input and shows none of rsync's own output;
  // both streams are captured to be read by read_verify.
  EXPECT_EQ(m_script.started[0].in, process::In::null);
  EXPECT_EQ(m_script.started[0].out, process::Out::capture);
  EXPECT_EQ(m_script.started[0].err, process::Out::capture);

  // Replaces the whole script, which also empties `started`, so the next command gets the first
  // answer again. The open store sees this because its runner points to m_script itself.
  m_script = {{start_failure("rsync")}, {}};
  m_console.clear();
  result = store->compare(m_name);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "could not run rsync: No such file or directory");
  EXPECT_TRUE(m_console.events().empty());
}

} // namespace
} // namespace skarvel::rsync
