/*
 * Checks the remote shell lines in two ways: as exact text, which pins quoting and order of steps,
 * and by running them in a real shell on a temporary tree. The tree tests lay out snapshots, work
 * directories and links by hand, run one line, then look at its exit status, its output and what
 * is left on disk. Listing output goes on to the readers, so the text a command prints and the
 * parser that takes it are tested together. The fixture's target and root path must name the same
 * folder, or a command would act beside the tree under test.
 */
#include "engine/backends/ssh/remote.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/support.hpp"

namespace skarvel::ssh {
namespace {

using snapshot::shell_quote;

// Fills in just the two fields that decide where the snapshot root lies: dest "/srv/backups" with
// the default name gives "/srv/backups/laptop".
Target target_at(std::string dest, std::string name = "laptop") {
  Target target;
  target.name = std::move(name);
  target.dest = std::move(dest);
  return target;
}

using test::sh;

// The strings are spelled out in full, so a changed quote, guard or separator shows up even where
// a shell would still do the same. The mended form adds only its prefix to the plain one, which
// the expectation above it has already pinned.
TEST(RemoteCommands, LinesAreExact) {
  const Target target = target_at("/srv/backups");
  const std::string n = "2024-03-07T21-05-09";
  EXPECT_EQ(finalize_cmd(target, n),
            "if [ -e '/srv/backups/laptop/2024-03-07T21-05-09' ] || "
            "[ -L '/srv/backups/laptop/2024-03-07T21-05-09' ]; then exit 17; fi; "
            "mv -- '/srv/backups/laptop/.incomplete-2024-03-07T21-05-09' "
            "'/srv/backups/laptop/2024-03-07T21-05-09' && "
            "{ ln -sfn -- '2024-03-07T21-05-09' '/srv/backups/laptop/latest' || exit 18; } && "
            "rm -rf -- '/srv/backups/laptop'/.incomplete-*");
  // A partial snapshot's work is made readable for its owner first, whatever that says.
  EXPECT_EQ(finalize_cmd(target, n, Mend::yes),
            "{ [ \"$(id -u)\" = 0 ] || find '/srv/backups/laptop/.incomplete-2024-03-07T21-05-09' "
            "\\( -type d ! -perm -500 -exec chmod u+rwx {} \\; \\) -o \\( -type f ! -perm "
            "-400 -exec chmod u+r {} \\; \\) 2>/dev/null; true; }; " +
                finalize_cmd(target, n));
  // The `*` has to stay outside the quotes: inside them the shell would look for an entry
  // literally named with a star, and `rm -f` would report success without removing anything.
  EXPECT_EQ(cleanup_incomplete_cmd(target), "rm -rf -- '/srv/backups/laptop'/.incomplete-*");
  EXPECT_EQ(root_list_cmd(target),
            "[ ! -e '/srv/backups/laptop' ] || ls -1p -- '/srv/backups/laptop' 2>/dev/null");
  // Two short names fit easily in the default limit, so one line comes back, with the names in the
  // order given and not sorted.
  EXPECT_EQ(
      prune_cmds(target, {"2024-01-02T03-00-00", "2024-01-01T03-00-00"}, "2024-03-08T10-00-00"),
      std::vector<std::string>{
          "[ -e '/srv/backups/laptop' ] || exit 0; cd -- '/srv/backups/laptop' || exit; "
          "d='/srv/backups/laptop/.incomplete-deleted-2024-03-08T10-00-00'; gone=; "
          "set -- '2024-01-02T03-00-00' '2024-01-01T03-00-00'; "
          "for s in \"$@\"; do if [ ! -e \"$s\" ] && [ ! -L \"$s\" ]; then gone=1; fi; done; "
          "if [ -n \"$gone\" ]; then for s in \"$@\"; do shift; "
          "if [ -e \"$s\" ] || [ -L \"$s\" ]; then set -- \"$@\" \"$s\"; fi; done; fi; "
          "if [ -e \"$d\" ] || [ -L \"$d\" ]; then rm -rf -- \"$d\" || exit; fi; "
          "mkdir -- \"$d\" || exit; if [ $# -gt 0 ]; then mv -- \"$@\" \"$d/\" || exit; fi; "
          "rm -rf -- \"$d\""});
}

// Deletion lines stay within their limit, keep the order and leave no name out.
TEST(RemoteCommands, DeletionIsSplitIntoLinesWithinTheLimit) {
  const Target target = target_at("/srv/backups");
  std::vector<std::string> names;
  // The names must differ, since repeated ones are dropped, and must be too many for one line. For
  // i = 61 the name is "2020-01-01T00-01-010", 20 characters; with its quotes and leading space it
  // takes 23 bytes, so 3000 names need 69000 bytes, more than the 65536 of the default limit.
  for (int i = 0; i < 3000; ++i) {
    names.push_back(fmt::format("2020-01-01T00-{:02}-{:02}", i / 60 % 60, i % 60) +
                    std::to_string(i / 3600));
  }
  const std::string stamp = "2024-03-08T10-00-00";
  const auto lines = prune_cmds(target, names, stamp);
  ASSERT_GT(lines.size(), 1U);
  const std::string head =
      "[ -e '/srv/backups/laptop' ] || exit 0; cd -- '/srv/backups/laptop' || exit; "
      "d='/srv/backups/laptop/.incomplete-deleted-2024-03-08T10-00-00'; gone=; set --";
  // Takes the fixed end of a line from a deletion of the single name x: after the head come the
  // four characters of " 'x'", and what follows them is the tail.
  const std::string tail = prune_cmds(target, {"x"}, stamp).at(0).substr(head.size() + 4);
  std::string joined;
  // Cutting head and tail off each line leaves just its quoted names, so the joined remains show a
  // name lost, repeated or reordered where one line ends and the next begins. The prefix and
  // suffix checks are fatal because the cut relies on both being there.
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), max_command_bytes);
    ASSERT_TRUE(line.starts_with(head)) << line;
    ASSERT_TRUE(line.ends_with(tail)) << line;
    joined += line.substr(head.size(), line.size() - head.size() - tail.size());
  }
  std::string expected;
  for (const auto& name : names) {
    expected += " " + shell_quote(name);
  }
  EXPECT_EQ(joined, expected);

  // A tiny limit gives each name its own line, a name given again is left out, and no names
  // give no line.
  EXPECT_EQ(prune_cmds(target, {"a", "b", "a"}, stamp, 1),
            (std::vector<std::string>{head + " 'a'" + tail, head + " 'b'" + tail}));
  EXPECT_TRUE(prune_cmds(target, {}, stamp).empty());
}

// The slash at the end must survive into the shell line, as the check is about the path as
// configured and not about the snapshot root below it.
TEST(RemoteCommands, DestCheckUsesTheConfiguredDestUnchanged) {
  EXPECT_EQ(dest_check_cmd(target_at("/srv/backups/")),
            "if [ -e '/srv/backups/' ]; then [ -w '/srv/backups/' ] && echo writable || "
            "echo readonly; else p=$(dirname '/srv/backups/'); [ -w \"$p\" ] && "
            "echo parent-writable || echo no-access; fi");
}

// The lines run in a real shell against a local tree, the way the remote host runs them.
class RemoteTree : public ::testing::Test {
protected:
  // Must stay the first member: the two below are initialized from its path, and members are
  // initialized in the order they are declared.
  test::TempDir m_dir;
  // The apostrophe and the space in the name make a path that is quoted wrongly fail in each test
  // of this fixture.
  Target m_target = target_at(m_dir.path().string() + "/", "it's laptop");
  std::filesystem::path m_root = m_dir.path() / "it's laptop";
};

TEST_F(RemoteTree, FinalizeRenamesRepointsLatestAndRemovesLeftovers) {
  test::write_file(m_root / ".incomplete-2024-03-07T21-05-09" / "a.txt", "new");
  test::write_file(m_root / ".incomplete-2024-03-01T00-00-00" / "old.txt", "interrupted");
  test::write_file(m_root / "2024-03-06T10-00-00" / "a.txt", "old");
  // `latest` already points to a folder here, which is the case that needs `-n` in `ln -sfn`:
  // without it, ln would follow the link and put the new one inside the old snapshot.
  std::filesystem::create_directory_symlink("2024-03-06T10-00-00", m_root / "latest");

  const auto exit = sh(finalize_cmd(m_target, "2024-03-07T21-05-09"));
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_EQ(test::read_file(m_root / "2024-03-07T21-05-09" / "a.txt"), "new");
  // The link holds the bare name, not a full path, so it resolves within the root wherever that is
  // reached from.
  EXPECT_EQ(std::filesystem::read_symlink(m_root / "latest"), "2024-03-07T21-05-09");
  EXPECT_FALSE(std::filesystem::exists(m_root / ".incomplete-2024-03-07T21-05-09"));
  // Its own work directory is gone through the rename, while this one, from another run, goes
  // through the closing `rm -rf`.
  EXPECT_FALSE(std::filesystem::exists(m_root / ".incomplete-2024-03-01T00-00-00"));
  EXPECT_EQ(test::read_file(m_root / "2024-03-06T10-00-00" / "a.txt"), "old");
}

TEST_F(RemoteTree, FinalizeOfATakenNameChangesNothing) {
  test::write_file(m_root / ".incomplete-2024-03-07T21-05-09" / "a.txt", "second run");
  test::write_file(m_root / "2024-03-07T21-05-09" / "a.txt", "first run");
  std::filesystem::create_directory_symlink("2024-03-07T21-05-09", m_root / "latest");

  const auto exit = sh(finalize_cmd(m_target, "2024-03-07T21-05-09"));
  EXPECT_EQ(exit.code, exists_status);
  EXPECT_EQ(test::read_file(m_root / "2024-03-07T21-05-09" / "a.txt"), "first run");
  // This is where a plain `mv` would have put the work directory, since moving onto an existing
  // folder moves inside it.
  EXPECT_FALSE(
      std::filesystem::exists(m_root / "2024-03-07T21-05-09" / ".incomplete-2024-03-07T21-05-09"));
  // The guard exits before the closing removal too, so the work of the second run is still there
  // to be used.
  EXPECT_EQ(test::read_file(m_root / ".incomplete-2024-03-07T21-05-09" / "a.txt"), "second run");
}

TEST_F(RemoteTree, ListCleanupAndPruneActOnTheRoot) {
  for (const char* entry : {"2024-01-01T03-00-00", "2024-01-02T03-00-00", "2024-01-03T03-00-00",
                            ".incomplete-2024-01-04T03-00-00"}) {
    std::filesystem::create_directories(m_root / entry);
  }
  // A link or a file named like a snapshot is no snapshot: a prune or a restore must never
  // reach through it.
  std::filesystem::create_directory_symlink(m_dir.path(), m_root / "2027-01-03T09-59-00");
  std::filesystem::create_directory_symlink("2024-01-03T03-00-00", m_root / "latest");
  test::write_file(m_root / "2026-01-01T00-00-00", "");
  // Each entry that must not appear drops out for its own reason: `ls` without `-a` hides the work
  // directory, and `-p` puts no slash after the links and the file, so the reader skips them.
  EXPECT_EQ(read_listing(sh(root_list_cmd(m_target)).out),
            (std::vector<std::string>{"2024-01-03T03-00-00", "2024-01-02T03-00-00",
                                      "2024-01-01T03-00-00"}));

  EXPECT_EQ(sh(cleanup_incomplete_cmd(m_target)).code, 0);
  EXPECT_FALSE(std::filesystem::exists(m_root / ".incomplete-2024-01-04T03-00-00"));

  // The stamp only completes the name of the work folder, so any text that is valid in a file name
  // will do.
  EXPECT_EQ(
      sh(prune_cmds(m_target, {"2024-01-01T03-00-00", "2024-01-02T03-00-00"}, "s").at(0)).code, 0);
  EXPECT_EQ(read_listing(sh(root_list_cmd(m_target)).out),
            std::vector<std::string>{"2024-01-03T03-00-00"});
}

// A deletion moves its batch into one hidden folder before it removes it: what a cut-short one
// leaves is hidden from the listing and removed by the cleanup; what an earlier one left at the
// folder's name goes first; a snapshot that is gone already, a name given twice and a root that
// is not there are skipped.
TEST_F(RemoteTree, DeletionHidesSnapshotsBeforeRemovingThem) {
  namespace fs = std::filesystem;
  const std::string stamp = "2024-02-01T00-00-00";
  const fs::path hidden = m_root / (".incomplete-deleted-" + stamp);
  for (const char* entry : {"2024-01-01T03-00-00/deep/er", "2024-01-02T03-00-00/x",
                            ".incomplete-deleted-2024-01-01T03-00-00/left-over"}) {
    fs::create_directories(m_root / entry);
  }
  fs::create_directory_symlink("2024-01-02T03-00-00", m_root / "latest");
  // A folder left under the same stamp, holding a snapshot of the same name. Were it not cleared
  // first, `mkdir` would fail on the taken name and end the line before the move.
  fs::create_directories(hidden / "2024-01-01T03-00-00" / "from-an-earlier-deletion");
  // The repeated name is dropped while the line is built, so the shell starts with three.
  // 2024-01-09 does not exist, which sets `gone` and makes the loop rebuild the list as 2024-01-01
  // and 2024-01-02; otherwise `mv` would fail on the missing one.
  const std::string line = prune_cmds(m_target,
                                      {"2024-01-01T03-00-00", "2024-01-09T03-00-00",
                                       "2024-01-02T03-00-00", "2024-01-01T03-00-00"},
                                      stamp)
                               .at(0);
  // Cut short after the move: the removal of the folder never runs.
  const std::string moved_only = line.substr(0, line.rfind("; rm -rf"));
  const auto moved = sh(moved_only);
  EXPECT_EQ(moved.code, 0) << moved.err;
  // Only the link remains visible, although it now dangles: `ls` lists the link itself, and the
  // work folders start with a dot.
  EXPECT_EQ(sh(root_list_cmd(m_target)).out, "latest\n");
  EXPECT_EQ(test::entries_of(hidden),
            (std::vector<std::string>{"2024-01-01T03-00-00", "2024-01-02T03-00-00"}));
  EXPECT_TRUE(fs::exists(hidden / "2024-01-02T03-00-00/x"));
  EXPECT_TRUE(fs::exists(hidden / "2024-01-01T03-00-00/deep/er"));
  // The prefix of deletion folders begins with that of work directories, so the one pattern
  // removes this folder and the older one with another stamp.
  EXPECT_EQ(sh(cleanup_incomplete_cmd(m_target)).code, 0);
  fs::remove(m_root / "latest");
  EXPECT_TRUE(fs::is_empty(m_root));

  fs::create_directories(m_root / "2024-01-03T03-00-00/y");
  fs::create_directories(m_root / "2024-01-04T03-00-00");
  const auto whole =
      sh(prune_cmds(m_target, {"2024-01-03T03-00-00", "2024-01-05T03-00-00"}, stamp).at(0));
  EXPECT_EQ(whole.code, 0) << whole.err;
  EXPECT_EQ(test::entries_of(m_root), std::vector<std::string>{"2024-01-04T03-00-00"});

  // The line exits with 0 at its first test, before `cd` and `mkdir`, so a prune does not create a
  // root that was not there.
  const auto absent = sh(prune_cmds(target_at((m_dir / "absent").string()), {"x"}, stamp).at(0));
  EXPECT_EQ(absent.code, 0) << absent.err;
  EXPECT_FALSE(fs::exists(m_dir / "absent"));
}

// The clearing before a prune lists the root and reads `latest` in the same line; what it could
// not read is left out of the answer, so it is asked for again.
TEST_F(RemoteTree, CleanupListsTheRootAndReadsLatest) {
  namespace fs = std::filesystem;
  for (const char* entry : {"2024-01-01T03-00-00/a", "2024-01-02T03-00-00/b",
                            ".incomplete-2024-01-04T03-00-00/c", ".incomplete-deleted-x/d"}) {
    fs::create_directories(m_root / entry);
  }
  fs::create_directory_symlink("2024-01-02T03-00-00", m_root / "latest");
  auto exit = sh(cleanup_listing_cmd(m_target));
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_EQ(test::entries_of(m_root),
            (std::vector<std::string>{"2024-01-01T03-00-00", "2024-01-02T03-00-00", "latest"}));
  CleanupListing read = read_cleanup_listing(exit.out);
  EXPECT_EQ(read.names, (std::vector<std::string>{"2024-01-02T03-00-00", "2024-01-01T03-00-00"}));
  EXPECT_EQ(read.latest, std::optional<std::optional<std::string>>("2024-01-02T03-00-00"));

  // Read, and there is no link.
  const std::optional<std::optional<std::string>> no_link{std::in_place};
  // Without a link `latest_cmd` prints nothing but still succeeds, so `latest_end` directly
  // follows `listing_end`. The reader turns that into a filled outer optional with an empty inner
  // one, unlike an answer that was cut off, where the outer one is empty.
  fs::remove(m_root / "latest");
  read = read_cleanup_listing(sh(cleanup_listing_cmd(m_target)).out);
  EXPECT_EQ(read.names->size(), 2U);
  EXPECT_EQ(read.latest, no_link);

  // A missing root still yields both end lines: `rm -f` accepts a pattern that matches nothing,
  // and both reads succeed with no output. The names are therefore an empty list, not an absent
  // one.
  read = read_cleanup_listing(sh(cleanup_listing_cmd(target_at((m_dir / "absent").string()))).out);
  EXPECT_EQ(read.names, std::vector<std::string>{});
  EXPECT_EQ(read.latest, no_link);

  // Output that stops early, with which of the two parts the reader may still accept.
  struct Cut {
    const char* out;
    bool names;
    bool latest;
  };
  // Without `listing_end` neither part counts, even when a name was printed. Once it is there the
  // names hold, but the link's answer needs its own end line: in the last case a name follows
  // `listing_end`, yet `latest` stays unset because `latest_end` is missing.
  for (const Cut& c : {Cut{"", false, false}, Cut{"2024-01-01T03-00-00\n", false, false},
                       Cut{"2024-01-01T03-00-00\n.skarvel-listing-end\n", true, false},
                       Cut{".skarvel-listing-end\n2024-01-01T03-00-00\n", true, false}}) {
    SCOPED_TRACE(c.out);
    read = read_cleanup_listing(c.out);
    EXPECT_EQ(read.names.has_value(), c.names);
    EXPECT_EQ(read.latest.has_value(), c.latest);
  }
}

TEST_F(RemoteTree, ListOfAMissingRootIsAnEmptyListing) {
  // A target that was never backed up: the listing succeeds and shows nothing.
  const auto missing = sh(root_list_cmd(target_at((m_dir / "absent").string())));
  // Status 0 comes from the existence test alone; `ls` is not started.
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");
}

TEST_F(RemoteTree, DestCheckPrintsOneWord) {
  std::filesystem::create_directories(m_dir / "exists");
  struct Case {
    std::string dest;
    std::string word;
  };
  // For the last path, `dirname` gives "no/such", which does not exist either, so the write test
  // on the parent fails and the answer is no-access. The second path has the temporary folder as
  // its parent, which is writable.
  const std::vector<Case> cases{
      {(m_dir / "exists").string() + "/", "writable\n"},
      {(m_dir / "missing").string(), "parent-writable\n"},
      {(m_dir / "no" / "such" / "dir").string(), "no-access\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    EXPECT_EQ(sh(dest_check_cmd(target_at(c.dest))).out, c.word);
  }
}

} // namespace
} // namespace skarvel::ssh
