/*
 * Exercises the local store against a real temporary directory, with rsync replaced by a callback.
 * A fixture holds one target and hands the store a runner that records each command, optionally
 * writes files into the command's last argument, and returns a preset exit. Tests therefore set
 * the transfer and the exit first, then drive the store, then compare directory entries, recorded
 * commands and console lines with exact expectations. Renames, links, listings and deletions
 * happen for real on disk, so the results are read back from the file system.
 */
#include "engine/backends/local/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/backends/rsync/rsync.hpp"
#include "engine/snapshot.hpp"
#include "src/printers/text.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::store {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using process::Command;
using process::Exit;
using test::exited;

// Two valid snapshot names a day apart. Their text order is also their time order, so sorted
// entries put `first` before `second`, while the store's listing is expected the other way round.
const std::string first = "2024-03-07T21-05-09";
const std::string second = "2024-03-08T21-05-09";

// The names in `dir`, sorted.
Lines entries_of(const fs::path& dir) {
  // Dot entries such as ".incomplete-…" are included, so leftover work shows up in each
  // comparison. The iterator throws if `dir` is missing or not a directory.
  Lines names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so exact comparisons need the sort. It goes by byte
  // value: "." comes before digits and digits before letters, which gives work directories,
  // snapshots, `latest`, then `skarvel-owner`.
  std::sort(names.begin(), names.end());
  return names;
}

// Compares the device number of `path` with that of "/". A failed stat gives false, which makes
// the caller skip its test instead of failing it.
bool on_system_disk(const fs::path& path) {
  struct stat a {};
  struct stat b {};
  return ::stat(path.c_str(), &a) == 0 && ::stat("/", &b) == 0 && a.st_dev == b.st_dev;
}

// A local target whose `dest` is "~/disk" in a private home. The temporary directory is on the
// system disk, so the snapshot root is made up front, as a user backing up into a folder of
// the system disk does once. rsync is played by `transfer`, which writes what it would into
// the directory it was given.
class LocalStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_env.set("HOME", m_dir.path().string());
    test::write_file(m_dir / "Documents" / "report.txt", "numbers\n");
    m_target.name = "laptop";
    m_target.backend = Backend::local;
    // The tilde and the trailing slash are both deliberate input: expected paths are built from
    // `m_root`, which has neither, so expansion and joining must not leave a doubled slash.
    m_target.dest = "~/disk/";
    m_target.sources = {"~/Documents"};
    fs::create_directories(m_root);
  }

  // The lambda captures `this`, so a store made with it must not outlive the fixture. `m_exit` is
  // read when a command runs, not when the runner is made.
  process::Runner runner() {
    return [this](const Command& command) -> Result<Exit> {
      m_started.push_back(command);
      // Files are written before the exit is returned, whatever that exit is. This is how a failed
      // run can leave half a transfer behind.
      if (m_transfer && command.argv.front() == "rsync") {
        m_transfer(fs::path(command.argv.back()));
      }
      return m_exit;
    };
  }

  std::unique_ptr<Store> open() {
    // The `store::` qualifier is needed, since the plain name would find this member function. A
    // failure is recorded here and null is returned, so callers still have to check the pointer.
    auto opened = store::open(m_target, runner(), m_console);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }

  Result<void> backup(const std::string& name, DryRun dry_run = DryRun::no) {
    // Clearing both records first means that assertions after a call see the commands and output
    // of that run alone, even when a test backs up several times.
    m_started.clear();
    m_console.clear();
    auto store = open();
    if (!store) {
      return Error("not opened");
    }
    SKARVEL_TRY(test::backup(*store, name, dry_run, m_console));
    return {};
  }

  Result<Lines> list() {
    auto store = open();
    if (!store) {
      return Error("not opened");
    }
    return store->list();
  }

  // Plays a transfer that writes one file into the work directory.
  void transfer_writes(const std::string& content) {
    // `content` is captured by value because the lambda is kept in `m_transfer` and runs after
    // this function has returned.
    m_transfer = [content](const fs::path& dir) {
      test::write_file(dir / "Documents" / "report.txt", content);
    };
  }

  // `m_dir` has to stay above `m_disk` and `m_root`: members are initialised in declaration order,
  // and those two paths are built from it.
  test::TempDir m_dir;
  test::ScopedEnv m_env;
  Target m_target;
  fs::path m_disk = m_dir / "disk";
  fs::path m_root = m_disk / "laptop";
  Result<Exit> m_exit = exited(0);
  // While this is empty the runner only records the command and returns `m_exit`, as for a
  // transfer that writes nothing.
  std::function<void(const fs::path&)> m_transfer;
  std::vector<Command> m_started;
  test::Recorder m_console;
};

TEST_F(LocalStoreTest, BackupRunsRsyncIntoAPrivateWorkDirThenNamesTheSnapshot) {
  transfer_writes("numbers\n");
  ASSERT_TRUE(backup(first));
  // rsync writes into the expanded path, with no transport and no login.
  Target expanded = m_target;
  expanded.dest = (m_dir / "disk/").string();
  // The expected arguments come from the same builder the rsync code offers, so this checks which
  // inputs the store passes. Seen from inside the work directory, "../latest" is the link beside
  // it in the snapshot root.
  const auto args = rsync::build_args(expanded, snapshot::incomplete_dir(expanded, first),
                                      "../latest", DryRun::no, rsync::Via::local);
  ASSERT_EQ(m_started.size(), 1U);
  EXPECT_EQ(m_started[0].argv.front(), "rsync");
  // The builder's result does not include the program name, so the first element is left out of
  // the comparison.
  EXPECT_EQ(Lines(m_started[0].argv.begin() + 1, m_started[0].argv.end()), args);
  EXPECT_EQ(m_started[0].argv.back(), m_root.string() + "/.incomplete-" + first + "/");
  EXPECT_EQ(m_started[0].out, process::Out::tee);
  EXPECT_EQ(m_console.out_lines(), (Lines{"$ rsync " + printers::command_line(args),
                                          "snapshot " + first + " complete, latest updated"}));
  EXPECT_EQ(entries_of(m_root), (Lines{first, "latest", "skarvel-owner"}));
  // The link holds the bare snapshot name, not an absolute path, so it stays valid if the disk is
  // mounted somewhere else.
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), first);
  EXPECT_EQ(test::mode_of(m_root / first), 0700U);

  // The next one replaces `latest` and clears work that interrupted runs left behind.
  fs::create_directories(m_root / (".incomplete-" + first + "x") / "half");
  transfer_writes("revised\n");
  ASSERT_TRUE(backup(second));
  // The leftover was named after `first` with an "x" added, which is no snapshot name, and it is
  // gone all the same.
  EXPECT_EQ(entries_of(m_root), (Lines{first, second, "latest", "skarvel-owner"}));
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), second);
  EXPECT_EQ(test::read_file(m_root / "latest" / "Documents" / "report.txt"), "revised\n");
  // Reading the older snapshot again shows that the new run left its content alone.
  EXPECT_EQ(test::read_file(m_root / first / "Documents" / "report.txt"), "numbers\n");
  const auto listed = list();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, (Lines{second, first}));
}

TEST_F(LocalStoreTest, TransferThatFailsOrIsCutShortIsNeverListed) {
  const struct {
    const char* name;
    Result<Exit> exit;
    std::string message;
  } cases[] = {
      {"partial", exited(23), std::string(rsync::partial_backup)},
      {"killed", test::signalled(), "rsync was killed by SIGKILL"},
  };
  // Both cases use the same snapshot name and the second finds the first one's work directory in
  // place, so leftover work must not block a retry. The message must match exactly, and neither
  // `latest` nor a finished name may appear.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_exit = c.exit;
    transfer_writes("half\n");
    const auto result = backup(first);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(entries_of(m_root), (Lines{".incomplete-" + first, "skarvel-owner"}));
    const auto listed = list();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->empty());
  }
  // Vanished files still make a snapshot, after the warning.
  m_exit = exited(24);
  // This run starts with the work directory of the failed cases still there, and exit 24 is still
  // taken through the rename and the link.
  ASSERT_TRUE(backup(first));
  EXPECT_EQ(m_console.err_lines(), Lines{"  warning: " + std::string(rsync::vanished_backup)});
  EXPECT_EQ(entries_of(m_root), (Lines{first, "latest", "skarvel-owner"}));
}

TEST_F(LocalStoreTest, TakenNameReplacesNothing) {
  transfer_writes("numbers\n");
  ASSERT_TRUE(backup(first));
  transfer_writes("an hour later\n");
  // The clash shows only after the transfer: rsync fills the work directory, then the step to the
  // final name is refused.
  const auto repeated = backup(first);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(),
            "snapshot " + first +
                " already exists on the target — the clock went back or two runs started "
                "within one second; nothing was replaced");
  EXPECT_EQ(test::read_file(m_root / first / "Documents" / "report.txt"), "numbers\n");
  // Moving a directory onto an existing one can place it inside instead of failing, so the
  // finished snapshot is checked for a nested work directory.
  EXPECT_FALSE(fs::exists(m_root / first / (".incomplete-" + first)));
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), first);
  // The refused run's data stays under its work name.
  EXPECT_EQ(test::read_file(m_root / (".incomplete-" + first) / "Documents" / "report.txt"),
            "an hour later\n");
}

TEST_F(LocalStoreTest, DryRunShowsTheSnapshotPathAndWritesNothing) {
  fs::remove(m_root);
  fs::create_directories(m_root);
  const auto result = backup(first, DryRun::yes);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(m_started.size(), 1U);
  // A dry run names the final directory, without the ".incomplete-" prefix that a real run writes
  // to.
  EXPECT_EQ(m_started[0].argv.back(), m_root.string() + "/" + first + "/");
  EXPECT_EQ(m_console.out_lines().back(), "(dry run: no snapshot created)");
  EXPECT_TRUE(fs::is_empty(m_root));
}

// The rule that keeps a backup off a drive that is not plugged in, before anything is written.
TEST_F(LocalStoreTest, DestinationRuleRefusesBeforeAnythingIsWritten) {
  // The last case expects a refusal that depends on the folder sharing a device with "/". With the
  // temporary directory on another file system that refusal would not come.
  if (!on_system_disk(m_dir.path())) {
    GTEST_SKIP() << "the temporary directory is not on the system disk";
  }
  const std::string disk = m_disk.string();
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"no dest", [&] { fs::remove_all(m_disk); },
       "destination " + disk + " does not exist — is the disk mounted?"},
      {"dest is a file",
       [&] {
         fs::remove_all(m_disk);
         test::write_file(m_disk, "x");
       },
       "destination " + disk + " is not a directory"},
      {"empty folder on the system disk", [&] { fs::remove_all(m_root); },
       "destination " + disk +
           " is on the system disk, not on a mounted drive — mount the drive, "
           "or create " +
           m_root.string() + " once to back up to this folder anyway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty `disk` folder, so what the previous case arranged cannot leak
    // into the next.
    fs::remove_all(m_disk);
    fs::create_directories(m_disk);
    c.arrange();
    // `entries_of` throws on a missing path or a plain file, so a marker stands in for both. The
    // same expression is evaluated after the calls and compared with this value.
    const auto before = fs::exists(m_disk) && fs::is_directory(m_disk) ? entries_of(m_disk)
                                                                       : Lines{"<not a folder>"};
    // A dry run must be refused with the same message, and with no command started and nothing
    // printed. Opening the store still succeeds, so the refusal comes from the operation itself.
    for (const DryRun dry_run : {DryRun::no, DryRun::yes}) {
      const auto result = backup(first, dry_run);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_TRUE(m_started.empty());
      EXPECT_TRUE(m_console.events().empty());
    }
    const auto listed = list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), c.message);
    EXPECT_EQ(fs::exists(m_disk) && fs::is_directory(m_disk) ? entries_of(m_disk)
                                                             : Lines{"<not a folder>"},
              before);
  }
}

TEST_F(LocalStoreTest, ListingShowsOnlySnapshotFolders) {
  // Only two of these are valid: month 13 is not a date, and the others lack the name format. The
  // file and the link added below have valid names but are not real directories, so they must be
  // left out too.
  for (const auto& name :
       Lines{first, second, "2024-13-01T00-00-00", ".incomplete-2024-03-09T00-00-00", "notes"}) {
    fs::create_directories(m_root / name);
  }
  test::write_file(m_root / "2024-03-10T00-00-00", "a file");
  fs::create_directory_symlink(m_dir / "Documents", m_root / "2024-03-11T00-00-00");
  fs::create_directory_symlink(second, m_root / "latest");
  const auto listed = list();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, (Lines{second, first}));

  // A root that is a plain file has to give an error, not an empty list that would look like a
  // target without backups.
  fs::remove_all(m_root);
  test::write_file(m_root, "not a folder");
  const auto broken = list();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), m_root.string() + " is not a directory");
}

TEST_F(LocalStoreTest, RemovalDeletesSnapshotsWithoutFollowingTheirLinks) {
  test::write_file(m_dir / "precious" / "keep.txt", "keep");
  for (const auto& name : {first, second}) {
    test::write_file(m_root / name / "Documents" / "report.txt", "x");
    // Each snapshot holds a link to a folder outside the root. Deletion must remove the link
    // itself and leave `keep.txt` behind it untouched.
    fs::create_directory_symlink(m_dir / "precious", m_root / name / "Documents" / "outside");
  }
  fs::create_directory_symlink(second, m_root / "latest");
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(test::remove(*store, {first}, m_console));
  EXPECT_EQ(entries_of(m_root), (Lines{second, "latest"}));
  EXPECT_EQ(test::read_file(m_dir / "precious" / "keep.txt"), "keep");

  // Each of these would hit something other than a snapshot: the link, the parent folder, a work
  // directory, or the root itself, reached by "../laptop".
  for (const auto& name : Lines{"latest", "..", ".incomplete-" + second, "../laptop"}) {
    SCOPED_TRACE(name);
    const auto refused = test::remove(*store, {name}, m_console);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "refusing to delete '" + name + "' in " + m_root.string() + ": not a snapshot name");
  }
  EXPECT_EQ(entries_of(m_root), (Lines{second, "latest"}));
  // Deletion is done in-process, so the runner is never called.
  EXPECT_TRUE(m_started.empty());
}

// What a deletion cut short leaves is under a work name: never listed, removed by the cleanup
// (and not counted as an interrupted snapshot), and no obstacle to deleting that name again.
TEST_F(LocalStoreTest, RemovalGoesThroughAWorkNameThatCleanupFinishes) {
  // This is the work name that deleting `first` goes through, so the deletion below meets an
  // occupied name.
  const std::string cut_short = ".incomplete-deleted-" + first;
  test::write_file(m_root / cut_short / "Documents" / "half.txt", "x");
  test::write_file(m_root / first / "Documents" / "report.txt", "x");
  test::write_file(m_root / second / "Documents" / "report.txt", "x");
  auto store = open();
  ASSERT_TRUE(store);
  const auto listed = store->list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (Lines{second, first}));
  // The second name does not exist, and the call must still succeed: removing an absent snapshot
  // is not an error.
  ASSERT_TRUE(test::remove(*store, {first, "2024-03-01T00-00-00"}, m_console));
  EXPECT_EQ(entries_of(m_root), (Lines{second}));

  test::write_file(m_root / (".incomplete-deleted-" + second) / "half.txt", "x");
  // The directory does go, as the next check shows, but the count stays 0.
  EXPECT_EQ(store->clear_interrupted().removed, 0U);
  EXPECT_EQ(entries_of(m_root), (Lines{second}));
}

TEST_F(LocalStoreTest, CleanupRemovesWorkDirsOnly) {
  fs::create_directories(m_root / first);
  fs::create_directories(m_root / (".incomplete-" + second) / "Documents");
  fs::create_directories(m_root / ".incomplete-junk");
  fs::create_directory_symlink(m_dir / "Documents", m_root / ".incomplete-2024-03-12T00-00-00");
  auto store = open();
  ASSERT_TRUE(store);
  // All three work names disappear while the count is 2. The linked `Documents` folder must
  // survive, because only the link is removed.
  EXPECT_EQ(store->clear_interrupted().removed, 2U);
  EXPECT_EQ(entries_of(m_root), Lines{first});
  EXPECT_TRUE(fs::exists(m_dir / "Documents" / "report.txt"));
  EXPECT_TRUE(m_console.events().empty());
}

TEST_F(LocalStoreTest, VerifyShowsTheSourcesThenTheDestination) {
  const std::string source = "  ✓ source " + (m_dir / "Documents").string();
  const struct {
    const char* name;
    std::function<void()> arrange;
    bool passed;
    Lines lines;
  } cases[] = {
      {"ready", [] {}, true, {source, "  ✓ dest writable: " + m_root.string()}},
      {"no dest",
       [&] { fs::remove_all(m_disk); },
       false,
       {source, "  ✗ destination " + m_disk.string() + " does not exist — is the disk mounted?"}},
  };
  // The order matters: the second case deletes the disk that the first one needs, and nothing
  // restores it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    m_console.clear();
    auto store = open();
    ASSERT_TRUE(store);
    // `store::` still finds the namespace although a local variable has the same name, because
    // lookup before `::` ignores variables. A failed destination check must not hide the source
    // line.
    EXPECT_EQ(store::report(m_console, store->verify()), c.passed);
    EXPECT_EQ(m_console.out_lines(), c.lines);
    EXPECT_TRUE(m_started.empty());
  }
}

TEST_F(LocalStoreTest, RelativeDestAfterExpansionIsRefusedAtOpen) {
  m_env.set("HOME", "relative/home");
  // Called directly, not through the fixture's `open`, which would record the expected refusal as
  // a test failure. "~/disk/" becomes "relative/home/disk/", and the message quotes that expanded
  // form.
  auto opened = store::open(m_target, runner(), m_console);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "target 'laptop': dest 'relative/home/disk/' is not an absolute path");
}

} // namespace
} // namespace skarvel::store
