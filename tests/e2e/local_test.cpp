// The local backend end to end: the built binary and the real rsync writing to a drive that is
// a tmpfs mounted for the test (and unmounted again to play an unplugged one), with the curl
// health-check ping and the nmcli and notify-send shims.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test::lines_of;
using test::snapshot_of;

// Uses lstat, so a symlink gives its own inode and not that of the file it points to. Gives 0 when
// the path cannot be examined.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

using test::entries_of;

using test::next_second;

// rsync's note on a first snapshot, when there is no `latest` to link against yet.
std::string without_first_note(const std::string& err) {
  std::string kept;
  // Each kept line gets its newline back, so stderr that held nothing but the note comes out as an
  // empty string, which is what backed_up() compares with.
  for (const auto& line : lines_of(err)) {
    if (!line.starts_with("--link-dest arg does not exist: ")) {
      kept += line + "\n";
    }
  }
  return kept;
}

// Builds an entry in the form m_env.history() returns, with the time fixed as "T" so that entries
// compare equal whenever they were written. The doubled braces are fmt's escape for literal ones.
// The detail goes in without JSON escaping, so pass text that has no quotes or backslashes.
std::string history_line(const std::string& op, const std::string& target, bool ok,
                         const std::string& detail) {
  return fmt::format(R"({{"time":"T","op":"{}","target":"{}","ok":{},"detail":"{}"}})", op, target,
                     ok ? "true" : "false", detail);
}

// Compares the device number of the path with that of "/". A path on a mounted drive has another
// number; a failed stat on either side gives false.
bool on_system_disk(const fs::path& path) {
  struct stat a {};
  struct stat b {};
  return ::stat(path.c_str(), &a) == 0 && ::stat("/", &b) == 0 && a.st_dev == b.st_dev;
}

// Fixture with a source folder, a mounted drive and a ping server. The order of the fields
// matters: m_src and m_drive take their paths from m_env, and m_root takes its path from m_drive.
// Destruction runs the other way, so the drive goes before the environment whose directory holds
// its mount point.
class Local : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_drive.ok(), m_drive.error());
    SKARVEL_REQUIRE_SERVICE(m_http.started(), "HTTP server for pings");
    // The lock directory is computed from HOME here too.
    m_scoped.set("HOME", m_env.home().string());
    // 18 bytes here and 9 in the next file make the "2 files, 27 B" that the summary checks
    // expect. Changing either text changes those numbers.
    test::write_file(m_src / "report.txt", "quarterly numbers\n");
    test::write_file(m_src / "notes" / "shopping.txt", "buy milk\n");
  }

  // The destination is the mount point itself; the program adds the target's name below it. A
  // target must therefore be called "laptop" for its snapshots to land in m_root. The name is in
  // the ping path too, so pings() shows which target reported.
  Target target(const std::string& name) const {
    Target t;
    t.name = name;
    t.backend = Backend::local;
    t.dest = m_drive.path().string();
    t.sources = {m_src.string()};
    t.healthcheck = m_http.url("/ping/" + name);
    return t;
  }

  // Starts from a fresh Config, so the targets passed are the only ones in it. A failed ASSERT
  // leaves this function but not the test that called it.
  void save(const std::vector<Target>& targets) const {
    Config config;
    config.targets = targets;
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // Runs `skarvel run` and returns the snapshot it made.
  std::string backed_up() const {
    const auto run = m_env.skarvel({"run"});
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    // After a failure the caller still gets a name, which may not be a timestamp.
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(without_first_note(run.err), "");
    const std::string name = snapshot_of(run.out);
    EXPECT_TRUE(snapshot::is_timestamp(name)) << run.out;
    return name;
  }

  // Request paths in the order m_http.requests() gives them: "/ping/laptop" for a success, with
  // "/fail" added for a failure.
  std::vector<std::string> pings() const {
    std::vector<std::string> paths;
    for (const auto& request : m_http.requests()) {
      paths.push_back(request.target);
    }
    return paths;
  }

  test::RunEnv m_env;
  test::ScopedEnv m_scoped;
  test::HttpServer m_http;
  fs::path m_src = m_env.dir() / "src";
  test::Disk m_drive{m_env.dir() / "media" / "usb", "64m"};
  // The folder of the target named "laptop", the path the tests look into directly.
  fs::path m_root = m_drive.path() / "laptop";
};

// Follows two runs with one file changed between them: the untouched file must be one hard-linked
// inode in both snapshots, the changed one must be two separate files.
TEST_F(Local, TwoRunsShareUnchangedFilesAndLatestFollowsTheNewest) {
  Target t = target("laptop");
  t.vpn = "home";
  save({t});

  const auto first_run = m_env.skarvel({"run"});
  ASSERT_EQ(first_run.code, 0) << first_run.out << first_run.err;
  const auto out = lines_of(first_run.out);
  EXPECT_EQ(out[0], fmt::format("== laptop (local {}) ==", m_root.string()));
  EXPECT_EQ(out[1], "  VPN: connecting home…");
  const std::string one = snapshot_of(first_run.out);
  ASSERT_TRUE(snapshot::is_timestamp(one)) << first_run.out;
  // rsync takes a relative --link-dest from the destination directory, here the `.incomplete-`
  // folder, so `../latest` is the link beside it in the target's folder. The source has no
  // trailing slash, which makes rsync create `src` inside the snapshot. The "--" ends the options,
  // so a path that starts with a dash is still a path.
  EXPECT_EQ(out[2], fmt::format("$ rsync -aAX --delete --protect-args --human-readable "
                                "--timeout=300 --sparse --stats --link-dest=../latest -- {} "
                                "{}/.incomplete-"
                                "{}/",
                                m_src.string(), m_root.string(), one));
  // Counted from the end, since rsync's own statistics stand between the command and these last
  // two lines.
  EXPECT_EQ(out.end()[-2], "snapshot " + one + " complete, latest updated");
  EXPECT_TRUE(test::is_summary(out.back(), "2 files, 27 B sent")) << out.back();
  // The link holds the bare snapshot name and no absolute path, so it still resolves when the
  // drive is mounted somewhere else.
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), one);
  // The drive holds the target's folder alone, private like everything the program makes.
  EXPECT_EQ(entries_of(m_drive.path()), Lines{"laptop"});
  EXPECT_EQ(test::mode_of(m_root), 0700U);

  // Snapshot names are timestamps to the second; without the wait the second run could get the
  // first one's name.
  next_second();
  // 16 bytes against 18 before, so rsync sees the change by size even if the modification times
  // were to match.
  test::write_file(m_src / "report.txt", "revised numbers\n");
  const std::string two = backed_up();
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), two);
  EXPECT_EQ(inode_of(m_root / one / "src/notes/shopping.txt"),
            inode_of(m_root / two / "src/notes/shopping.txt"));
  EXPECT_NE(inode_of(m_root / one / "src/report.txt"), inode_of(m_root / two / "src/report.txt"));
  // The old text must survive: a write through the shared inode would have changed the first
  // snapshot as well.
  EXPECT_EQ(test::read_file(m_root / one / "src/report.txt"), "quarterly numbers\n");
  EXPECT_EQ(test::read_file(m_root / two / "src/report.txt"), "revised numbers\n");
  EXPECT_EQ(entries_of(m_root), (Lines{one, two, "latest", "skarvel-owner"}));

  // History, pings, the VPN and notifications as for any other target.
  EXPECT_EQ(m_env.history(), (Lines{history_line("backup", "laptop", true, "snapshot " + one),
                                    history_line("backup", "laptop", true, "snapshot " + two)}));
  EXPECT_EQ(pings(), (Lines{"/ping/laptop", "/ping/laptop"}));
  const auto calls = m_env.shim_calls();
  // Two like runs give eight calls. This has to be an ASSERT, because the lines below index into
  // the list. They look at the first run, and expect the VPN to be down again before the
  // notification is sent.
  ASSERT_EQ(calls.size(), 8U);
  EXPECT_EQ(calls[1], "nmcli [connection] [up] [id] [home]");
  EXPECT_EQ(calls[2], "nmcli [connection] [down] [id] [home]");
  EXPECT_EQ(calls[3], fmt::format("notify-send [-a] [Skarvel] [-u] [normal] [-i] [skarvel] "
                                  "[Backup complete — laptop] [snapshot {}]",
                                  one));
}

TEST_F(Local, DryRunWritesNothing) {
  save({target("laptop")});
  const auto run = m_env.skarvel({"run", "--dry-run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const auto out = lines_of(run.out);
  // The command is the second line here, not the third, because this target has no VPN and so no
  // line about connecting.
  EXPECT_NE(out[1].find(" --dry-run --verbose "), std::string::npos) << out[1];
  EXPECT_EQ(out.end()[-2], "(dry run: no snapshot created)");
  EXPECT_TRUE(test::is_summary(out.back(), "2 files, 27 B would send")) << out.back();
  // Not even the target's own folder may be made in a dry run.
  EXPECT_TRUE(fs::is_empty(m_drive.path()));
  EXPECT_FALSE(fs::exists(m_env.history_file()));
  EXPECT_TRUE(pings().empty());
}

// An unplugged drive leaves an empty folder on the system disk, and a folder that is not
// there at all; neither gets a byte. A folder of the system disk is used once its target
// folder exists.
TEST_F(Local, UnpluggedDriveAndMissingDestinationAreRefused) {
  // The refusal rests on the destination being on the same device as "/". With the test directory
  // on a filesystem of its own, the bare mount point would not count as the system disk and the
  // expected message would not come.
  ASSERT_TRUE(on_system_disk(m_env.dir())) << "the test directory must be on the system disk";
  save({target("laptop")});
  (void)backed_up();
  // The backup before this shows that the same config works with the drive in place. Its snapshot
  // goes away with the drive, leaving the bare mount point.
  ASSERT_TRUE(m_drive.unplug());

  const std::string dest = m_drive.path().string();
  const std::string empty_mount_point =
      fmt::format("destination {} is on the system disk, not on a mounted drive — mount the "
                  "drive, or create {} once to back up to this folder anyway",
                  dest, m_root.string());
  const std::string missing =
      fmt::format("destination {} does not exist — is the disk mounted?", dest);
  // The order is fixed: the first pass needs the empty folder and the second removes it.
  // fs::remove throws on a directory that is not empty, so anything written there in the first
  // pass would also stop the test here.
  for (const auto& [what, message] :
       {std::pair{"empty mount point", empty_mount_point}, std::pair{"no folder", missing}}) {
    SCOPED_TRACE(what);
    if (message == missing) {
      fs::remove(m_drive.path());
    }
    for (const auto& args : {Lines{"run"}, Lines{"run", "--dry-run"}}) {
      const auto run = m_env.skarvel(args);
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.err, fmt::format("  {}\nerror: 1 target(s) failed\n", message));
    }
    const auto listed = m_env.skarvel({"list", "-t", "laptop"});
    EXPECT_EQ(listed.err, fmt::format("error: {}\n", message));
    // The source still passes, which pins the failure on the destination alone.
    const auto verified = m_env.skarvel({"verify"});
    EXPECT_EQ(lines_of(verified.out),
              (Lines{fmt::format("== laptop (local {}) ==", m_root.string()),
                     "  ✓ source " + m_src.string(), "  ✗ " + message, ""}));
    EXPECT_FALSE(fs::exists(m_root));
  }
  // The last real run was in the second pass, so its message is the one about the missing folder.
  EXPECT_EQ(m_env.history().back(), history_line("backup", "laptop", false, missing));
  EXPECT_EQ(pings().back(), "/ping/laptop/fail");

  // The program never made `dest`, nor anything in it.
  EXPECT_FALSE(fs::exists(m_drive.path()));

  // A folder of the system disk is fine once its target folder is there.
  fs::create_directories(m_root);
  next_second();
  const std::string on_system = backed_up();
  // One snapshot only: this is a new folder on the system disk, and the earlier snapshot was on
  // the drive.
  EXPECT_EQ(entries_of(m_root), (Lines{on_system, "latest", "skarvel-owner"}));
}

// Adds a file large enough for a bandwidth limit to keep a run busy while the test acts on it.
class LocalSlow : public Local {
protected:
  void SetUp() override {
    Local::SetUp();
    // A skip inside Local::SetUp() returns from that function only, so it has to be checked for
    // here before going on.
    if (IsSkipped()) {
      return;
    }
    test::write_file(m_src / "big.bin", test::incompressible(3 * 1024 * 1024));
  }

  // True once rsync has begun writing into a work directory of the target (which the program
  // makes, empty, before rsync starts).
  static bool transferring(const fs::path& root) {
    return std::ranges::any_of(entries_of(root), [&](const std::string& name) {
      return name.starts_with(snapshot::incomplete_prefix) && !fs::is_empty(root / name);
    });
  }
};

TEST_F(LocalSlow, KilledRunLeavesNoSnapshotAndTheNextRunFinishes) {
  Target t = target("laptop");
  const fs::path big = m_src / "big.bin";
  // The big file is kept out of the first backup. Had it been in there, the next run would link it
  // from `latest` and be done before it could be killed.
  const std::string big_bytes = test::read_file(big);
  fs::remove(big);
  save({t});
  const std::string complete = backed_up();

  next_second();
  test::write_file(big, big_bytes);
  // At 64 KiB per second, 3 MiB takes about 48 seconds, far longer than the 15 seconds allowed
  // below for the transfer to begin.
  t.bwlimit = "64k";
  save({t});
  {
    test::BackgroundSkarvel run(m_env.with_config({"run"}), m_env.env(), m_env.dir());
    ASSERT_TRUE(run.wait_until([&] { return transferring(m_root); }, 15s)) << run.err();
    // Nothing of ours runs after SIGKILL: the whole job dies on the spot.
    run.signal(SIGKILL, true);
    EXPECT_EQ(run.wait(10s).signal, SIGKILL);
  }
  // The kill leaves `latest` on the finished snapshot and the partly filled work directory in
  // place, and `list` must count the first and pass over the second.
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), complete);
  EXPECT_TRUE(transferring(m_root));
  const auto listed = m_env.skarvel({"list", "-t", "laptop"});
  EXPECT_EQ(listed.out, fmt::format("Snapshots for laptop (local {}):\n  {}\n\n1 snapshot(s)\n",
                                    m_root.string(), complete));

  next_second();
  t.bwlimit.clear();
  save({t});
  const std::string later = backed_up();
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), later);
  // The exact list also shows that the killed run's work directory is gone once a later run has
  // finished.
  EXPECT_EQ(entries_of(m_root), (Lines{complete, later, "latest", "skarvel-owner"}));
  EXPECT_EQ(test::read_file(m_root / later / "src" / "big.bin"), big_bytes);
}

TEST_F(Local, ListCheckPruneVerifyAndRestore) {
  Target t = target("laptop");
  t.healthcheck.clear();
  save({t});
  const std::string one = backed_up();
  next_second();
  const std::string two = backed_up();
  // A link inside a snapshot that points out of it: pruning removes the link, not its target.
  test::write_file(m_env.dir() / "precious" / "keep.txt", "keep");
  // Planted in the older snapshot, the one that keep_last = 1 deletes further down.
  fs::create_directory_symlink(m_env.dir() / "precious", m_root / one / "src" / "outside");

  const auto listed = m_env.skarvel({"list", "-t", "laptop"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, fmt::format("Snapshots for laptop (local {}):\n  {}\n  {}\n\n"
                                    "2 snapshot(s)\n",
                                    m_root.string(), two, one));

  // Without -s the newest snapshot is checked. This has to come before the source file is changed,
  // or it would not match.
  const auto matched = m_env.skarvel({"check"});
  EXPECT_EQ(matched.code, 0) << matched.err;
  EXPECT_EQ(lines_of(matched.out),
            (Lines{fmt::format("== laptop — verifying snapshot {} ==", two),
                   "  ✓ verified — the snapshot matches the current sources"}));
  test::write_file(m_src / "report.txt", "changed afterwards\n");
  // A difference is reported but is no failure, so the exit code stays 0. The planted `outside`
  // link, found in the snapshot but not in the sources, is not in the expected count of one.
  const auto differs = m_env.skarvel({"check", "-s", one});
  EXPECT_EQ(differs.code, 0) << differs.err;
  EXPECT_EQ(lines_of(differs.out),
            (Lines{fmt::format("== laptop — verifying snapshot {} ==", one),
                   "    differs: src/report.txt",
                   "  ⚠ 1 path(s) differ from the current sources (expected if the sources "
                   "changed since this snapshot was made)"}));

  const auto verified = m_env.skarvel({"verify"});
  EXPECT_EQ(verified.code, 0) << verified.out;
  EXPECT_EQ(lines_of(verified.out),
            (Lines{fmt::format("== laptop (local {}) ==", m_root.string()),
                   "  ✓ source " + m_src.string(), "  ✓ dest writable: " + m_root.string(), "",
                   "All checks passed ✓"}));

  const fs::path to = m_env.dir() / "restored";
  const auto restored = m_env.skarvel({"restore", "-t", "laptop", "--to", to.string()});
  ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
  EXPECT_EQ(lines_of(restored.out).back(),
            fmt::format("restored snapshot {} to {}", two, to.string()));
  // Restoring without -s takes the newest snapshot, made before report.txt was changed, so the old
  // text comes back.
  EXPECT_EQ(test::read_file(to / "src" / "report.txt"), "quarterly numbers\n");
  const fs::path one_file = m_env.dir() / "one file";
  const auto picked = m_env.skarvel(
      {"restore", "-t", "laptop", "-s", one, "--path", "src/notes", "--to", one_file.string()});
  ASSERT_EQ(picked.code, 0) << picked.out << picked.err;
  // A picked path keeps its place below the snapshot's root: `src/notes` arrives as `src/notes` in
  // the new folder, with nothing from beside it.
  EXPECT_EQ(entries_of(one_file), Lines{"src"});
  EXPECT_EQ(test::read_file(one_file / "src" / "notes" / "shopping.txt"), "buy milk\n");

  // Of two snapshots one is kept, the newest, so `one` goes and `latest` still points to a
  // snapshot that exists.
  t.retention = Retention{.keep_last = 1};
  save({t});
  const auto pruned = m_env.skarvel({"prune"});
  ASSERT_EQ(pruned.code, 0) << pruned.out << pruned.err;
  EXPECT_EQ(lines_of(pruned.out), (Lines{fmt::format("== laptop (local {}) ==", m_root.string()),
                                         "  prune: deleting 1 of 2 snapshot(s), keeping 1",
                                         "    - " + one, "  prune: done"}));
  EXPECT_EQ(entries_of(m_root), (Lines{two, "latest", "skarvel-owner"}));
  EXPECT_EQ(test::read_file(m_env.dir() / "precious" / "keep.txt"), "keep");
  EXPECT_EQ(m_env.history().back(), history_line("prune", "laptop", true, "deleted 1, kept 1"));
}

// Every character here would mean something to a shell, to rsync's option parser, to its
// host:path syntax or to a glob; the drive's own folder has them too, and a ".." on the way.
TEST_F(Local, AwkwardNamesAreDataAndChangeNothingElse) {
  const std::string awkward = "-n it's \"q\" *; $(touch pwned) host:x";
  test::Disk drive(m_env.dir() / "mnt" / awkward, "64m");
  ASSERT_TRUE(drive.ok()) << drive.error();
  const std::string name = "-rf it's \"q\" *; $(touch pwned) ünï";
  test::write_file(m_src / "[draft] it's" / "data.txt", "draft\n");
  Target t = target(name);
  // Goes into the folder, up and back in by name, with a slash at the end. It resolves to the
  // drive's own root, so the snapshots must turn up directly under drive.path().
  t.dest = (m_env.dir() / "mnt" / awkward / ".." / awkward).string() + "/";
  t.healthcheck.clear();
  save({t});

  const std::string snap = backed_up();
  const fs::path root = drive.path() / name;
  EXPECT_EQ(entries_of(drive.path()), Lines{name});
  EXPECT_EQ(entries_of(root), (Lines{snap, "latest", "skarvel-owner"}));
  EXPECT_EQ(test::read_file(root / snap / "src" / "[draft] it's" / "data.txt"), "draft\n");

  const auto listed = m_env.skarvel({"list", "-t", name});
  EXPECT_EQ(lines_of(listed.out)[1], "  " + snap) << listed.out << listed.err;
  const fs::path to = m_env.dir() / "out";
  // The square brackets would be a character class in a glob; taken as plain text, they match the
  // folder of that name.
  const auto restored = m_env.skarvel(
      {"restore", "-t", name, "--path", "src/[draft] it's/data.txt", "--to", to.string()});
  ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
  EXPECT_EQ(test::read_file(to / "src" / "[draft] it's" / "data.txt"), "draft\n");

  // A shell that expanded $(touch pwned) would leave this file in its working directory, so both
  // likely places are looked at.
  EXPECT_FALSE(fs::exists(m_env.dir() / "pwned"));
  EXPECT_FALSE(fs::exists(m_env.home() / "pwned"));
  // The fixture's own drive is not the destination in this test and must stay untouched.
  EXPECT_TRUE(fs::is_empty(m_drive.path()));
}

TEST_F(Local, AdHocRunNeedsNoConfigAndRecordsNothing) {
  // No save() comes first: the target is made from the flags alone, and its folder on the drive is
  // named `adhoc`.
  const auto run = test::run_skarvel({.args = {"run", "--backend", "local", "--dest",
                                               m_drive.path().string(), "--source", m_src.string()},
                                      .cwd = m_env.dir(),
                                      .env = m_env.env()});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(lines_of(run.out).front(),
            fmt::format("== adhoc (local {}/adhoc) ==", m_drive.path().string()));
  const std::string snap = snapshot_of(run.out);
  EXPECT_EQ(fs::read_symlink(m_drive.path() / "adhoc" / "latest"), snap);
  EXPECT_EQ(test::read_file(m_drive.path() / "adhoc" / snap / "src" / "report.txt"),
            "quarterly numbers\n");
  EXPECT_FALSE(fs::exists(m_env.history_file()));
  EXPECT_TRUE(pings().empty());
}

} // namespace
} // namespace skarvel
