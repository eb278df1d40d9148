// `skarvel ls`, `find`, `diff`, `stats` and `mount` against real targets: an sshd on loopback
// with real ssh, rsync and sshfs; a tmpfs mounted as a local disk; and real rclone on a local
// path, on `rclone serve webdav`, on an FTP server (pyftpdlib) and through the crypt remote.
// Three snapshots are made with the engine's own backup, then the built binary looks inside.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/backend_targets.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;

// Fixed snapshot names, handed to the backup directly so that expected output doesn't depend on
// the clock. As plain text they sort in time order, which the sorted listing in the mount test
// relies on.
constexpr const char* s1 = "2024-03-05T10-00-00";
constexpr const char* s2 = "2024-03-06T10-00-00";
constexpr const char* s3 = "2024-03-07T10-00-00";
// The two times are 100 seconds apart, a gap wide enough to survive backends that store whole
// seconds. They are the only difference in metadata between the two versions of same.txt.
constexpr std::time_t old_time = 1000000000;
constexpr std::time_t new_time = 1000000100;

using test::Where;

// One backend per parameter; name becomes the suffix of the generated test names, so it may hold
// only letters, digits and underscores.
struct BackendCase {
  std::string name;
  Where where;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// BackendCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

// Sets the mode explicitly so the umask of whoever runs the tests has no effect on listings. The
// assertions return from this helper alone: a failure marks the test as failed, but the caller
// carries on unless it checks.
void set_mode_and_mtime(const fs::path& path, unsigned mode, std::time_t mtime) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  // The first entry is the access time, the second the modification time; both get whole seconds
  // with zero nanoseconds.
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Formats a time the way the long listing does, in the local zone rather than UTC, so the expected
// text follows the machine the test runs on.
std::string minute_of(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  // The format yields 16 characters for a four-digit year, well inside the buffer; strftime
  // returns that length without the terminator.
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
  return std::string(buffer, n);
}

// Looks for the mount point as a field of the kernel's mount table. The space on both sides keeps
// /tmp/x/view from matching /tmp/x/view2. The kernel writes a space inside a path as \040, so dir
// must not contain one.
bool mounted(const fs::path& dir) {
  const std::string info = test::read_file("/proc/self/mountinfo");
  return info.find(" " + dir.string() + " ") != std::string::npos;
}

// Gives each test a fresh home, a target on the backend under test and a saved config that names
// it. Backups run inside the test process through the engine, while the commands under test run as
// a separate skarvel process; the config file and the shared HOME are what tie the two together.
class Explore : public testing::TestWithParam<BackendCase> {
protected:
  void SetUp() override {
    // HOME has to point at the test's home before a backup runs, since the sources below start
    // with ~ and are resolved against it.
    m_env.own_home(m_home.string());
    m_backend = std::make_unique<test::BackendTarget>(where(), m_dir.path(), m_env);
    // The target is read only after this check, as a backend that did not come up has nothing
    // usable to hand out.
    SKARVEL_REQUIRE_SERVICE(m_backend->ok(), m_backend->error());
    m_target = m_backend->target();
    // m_root is set only where the snapshot root can be reached as a directory on this machine.
    // The remaining cases leave it empty, so a test must look at where() before using it.
    switch (where()) {
    case Where::ssh:
      m_root = m_dir / "backups" / "laptop";
      break;
    case Where::local:
      // The local target lives on a small tmpfs of its own, so the destination is a separate file
      // system from the home being backed up.
      m_drive = std::make_unique<test::Disk>(m_dir / "disk", "16m");
      SKARVEL_REQUIRE_SERVICE(m_drive->ok(), m_drive->error());
      m_root = m_dir / "disk" / "usb";
      break;
    case Where::rclone_local:
    case Where::encrypted:
      m_root = m_dir / "dest" / m_target.name;
      break;
    case Where::webdav:
    case Where::ftp:
    case Where::encrypted_ftp:
    case Where::s3:
      break;
    }
    // One folder and one single file, so that snapshots have both kinds of entry at their top
    // level: Documents/ and notes.txt.
    m_target.sources = {"~/Documents", "~/notes.txt"};
    Config config;
    config.targets = {m_target};
    ASSERT_TRUE(config.save(m_config));
  }

  Where where() const { return GetParam().where; }
  // These two backends store snapshots with rsync, which keeps file modes and hard-links unchanged
  // files; the expected mode column and the OWN sizes in the stats test both hinge on it.
  bool rsync_backed() const { return where() == Where::ssh || where() == Where::local; }
  // rclone's own WebDAV server keeps upload times, not the files' own.
  bool keeps_times() const { return where() != Where::webdav; }

  // The time is set after the content, because writing the file would move its modification time
  // to now. Mode 0644 is what the long listing later shows as -rw-r--r--.
  void write(const std::string& relative, const std::string& content, std::time_t mtime) {
    test::write_file(m_home / relative, content);
    set_mode_and_mtime(m_home / relative, 0644, mtime);
  }

  // Has to be called through ASSERT_NO_FATAL_FAILURE: the assertion inside leaves only this
  // function, and the caller would otherwise go on with a snapshot missing.
  void backup(const std::string& name) {
    test::Recorder console;
    const auto made = test::store_backup(m_target, name, DryRun::no, console);
    ASSERT_TRUE(made) << made.error().message() << "\n" << console.out_text();
  }

  // Three snapshots: the second drops a file, adds one, changes one in size and one in its
  // time alone (same size); the third adds one more.
  void three_snapshots() {
    // Sizes matter to the stats test: a 6, b 6, same 5, c 8 and notes 5 bytes make 30.
    write("Documents/a.txt", "alpha\n", old_time);
    write("Documents/b.txt", "bravo\n", old_time);
    write("Documents/same.txt", "1111\n", old_time);
    write("Documents/sub/c.txt", "charlie\n", old_time);
    write("notes.txt", "note\n", old_time);
    ASSERT_NO_FATAL_FAILURE(backup(s1));
    // From here only the touched files are rewritten. c.txt and notes.txt keep their content and
    // time, which is what lets them count as unchanged in later snapshots.
    fs::remove(m_home / "Documents/b.txt");
    write("Documents/sub/d.txt", "delta\n", old_time);
    // Grows from 6 to 10 bytes under the same modification time, so the size is the only metadata
    // that gives the change away.
    write("Documents/a.txt", "alpha two\n", old_time);
    // The opposite case: still 5 bytes, but with a later time. A comparison by size alone would
    // miss it.
    write("Documents/same.txt", "2222\n", new_time);
    ASSERT_NO_FATAL_FAILURE(backup(s2));
    write("Documents/report.pdf", "pdf!\n", old_time);
    ASSERT_NO_FATAL_FAILURE(backup(s3));
  }

  // Runs the built binary to its end and returns its exit code and output split into lines. args
  // must start with the subcommand, since the target option is inserted right behind it.
  test::Console skarvel(std::vector<std::string> args) const {
    // This insertion comes first, while index 1 still means "after the subcommand". For example
    // {"ls", "-R"} becomes {"ls", "-t", name, "-R"}, and then -c and the config path go in front
    // of it all.
    args.insert(args.begin() + 1, {"-t", m_target.name});
    args.insert(args.begin(), {"-c", m_config.string()});
    const auto ran = test::run_skarvel({args, m_dir.path(), {{"HOME", m_home.string()}}, ""});
    return {ran.code, lines_of(ran.out), lines_of(ran.err)};
  }

  // Declared first because the initializers of the paths and of the rclone override below use it.
  // Members are destroyed in reverse order, so the directory also outlives the disk, the backend
  // and everything else placed in it.
  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
  fs::path m_config = m_dir / "skarvel.toml";
  fs::path m_root; // where the snapshots are, for the backends that keep them as folders here
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
  // Stays null except for the local backend. It is declared before m_backend and so is destroyed
  // after it.
  std::unique_ptr<test::Disk> m_drive;
  std::unique_ptr<test::BackendTarget> m_backend;
  Target m_target;
};

TEST_P(Explore, LsFindAndDiff) {
  ASSERT_NO_FATAL_FAILURE(three_snapshots());
  // The two trailing spaces belong to the column, so an empty string drops the whole column for
  // backends that keep no modes.
  const std::string mode = rsync_backed() ? "-rw-r--r--  " : "";
  const std::string minute = minute_of(old_time);
  const std::string missing = fmt::format("error: no 'Documents/nope' in snapshot {}", s3);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> out;
  };
  // Without -s, ls reads the newest snapshot. find goes from newest to oldest, by path within
  // each; a pattern without a slash is matched against the last component, one with a slash
  // against the whole path, where * also crosses slashes: Documents/s* finds Documents/sub/c.txt.
  // diff reads from older to newer, so the s1 to s3 case shows d.txt and report.pdf as added.
  const std::vector<Case> cases = {
      {"ls top", {"ls"}, 0, {"Documents/", "notes.txt"}},
      {"ls folder", {"ls", "Documents/"}, 0, {"a.txt", "report.pdf", "same.txt", "sub/"}},
      {"ls recursive",
       {"ls", "-R", "Documents"},
       0,
       {"a.txt", "report.pdf", "same.txt", "sub/", "sub/c.txt", "sub/d.txt"}},
      {"ls older snapshot", {"ls", "-s", s1, "Documents/sub"}, 0, {"c.txt"}},
      {"ls a file", {"ls", "Documents/a.txt"}, 0, {"a.txt"}},
      {"find by last component",
       {"find", "*.txt"},
       0,
       {fmt::format("{}  Documents/a.txt", s3), fmt::format("{}  Documents/same.txt", s3),
        fmt::format("{}  Documents/sub/c.txt", s3), fmt::format("{}  Documents/sub/d.txt", s3),
        fmt::format("{}  notes.txt", s3), fmt::format("{}  Documents/a.txt", s2),
        fmt::format("{}  Documents/same.txt", s2), fmt::format("{}  Documents/sub/c.txt", s2),
        fmt::format("{}  Documents/sub/d.txt", s2), fmt::format("{}  notes.txt", s2),
        fmt::format("{}  Documents/a.txt", s1), fmt::format("{}  Documents/b.txt", s1),
        fmt::format("{}  Documents/same.txt", s1), fmt::format("{}  Documents/sub/c.txt", s1),
        fmt::format("{}  notes.txt", s1)}},
      {"find by whole path, folders too",
       {"find", "Documents/s*"},
       0,
       {fmt::format("{}  Documents/same.txt", s3), fmt::format("{}  Documents/sub/", s3),
        fmt::format("{}  Documents/sub/c.txt", s3), fmt::format("{}  Documents/sub/d.txt", s3),
        fmt::format("{}  Documents/same.txt", s2), fmt::format("{}  Documents/sub/", s2),
        fmt::format("{}  Documents/sub/c.txt", s2), fmt::format("{}  Documents/sub/d.txt", s2),
        fmt::format("{}  Documents/same.txt", s1), fmt::format("{}  Documents/sub/", s1),
        fmt::format("{}  Documents/sub/c.txt", s1)}},
      {"find in one snapshot",
       {"find", "b.txt", "-s", s1},
       0,
       {fmt::format("{}  Documents/b.txt", s1)}},
      {"find nothing", {"find", "*.doc"}, 0, {"no match in 3 snapshot(s)"}},
      {"diff two named",
       {"diff", s1, s2},
       0,
       {"M Documents/a.txt", "- Documents/b.txt", "M Documents/same.txt", "+ Documents/sub/d.txt",
        "1 added, 1 removed, 2 changed"}},
      {"diff the two newest",
       {"diff"},
       0,
       {"+ Documents/report.pdf", "1 added, 0 removed, 0 changed"}},
      {"diff one against the newest",
       {"diff", s1},
       0,
       {"M Documents/a.txt", "- Documents/b.txt", "+ Documents/report.pdf", "M Documents/same.txt",
        "+ Documents/sub/d.txt", "2 added, 1 removed, 2 changed"}},
      {"ls a missing path", {"ls", "Documents/nope"}, 1, {}},
      {"diff an unknown snapshot", {"diff", "2020-01-01T00-00-00"}, 1, {}},
  };
  // The same expected lines hold for all backends here. Error output is only printed when the exit
  // code is wrong; the exact messages are compared after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ran = skarvel(c.args);
    EXPECT_EQ(ran.code, c.code) << fmt::format("{}", fmt::join(ran.err, "\n"));
    EXPECT_EQ(ran.out, c.out);
  }
  EXPECT_EQ(skarvel({"ls", "Documents/nope"}).err, std::vector<std::string>{missing});
  EXPECT_EQ(skarvel({"diff", "2020-01-01T00-00-00"}).err,
            std::vector<std::string>{fmt::format("error: no snapshot '2020-01-01T00-00-00' on "
                                                 "target '{}'",
                                                 m_target.name)});

  // The long form: the mode where the backend keeps it, sizes aligned, the local time.
  const auto long_form = skarvel({"ls", "-l", "Documents/sub"});
  ASSERT_EQ(long_form.code, 0);
  // Both lines are indexed below, so the count has to be certain first.
  ASSERT_EQ(long_form.out.size(), 2U);
  if (keeps_times()) {
    // c.txt holds "charlie" and a newline, 8 bytes; d.txt holds "delta" and a newline, 6 bytes.
    // Both were written with old_time, so they share one minute.
    EXPECT_EQ(long_form.out, (std::vector<std::string>{
                                 fmt::format("{}8  {}  c.txt", mode, minute),
                                 fmt::format("{}6  {}  d.txt", mode, minute),
                             }));
  } else {
    // The time column can't be predicted here, so only the text before it on one line and after it
    // on the other is checked.
    EXPECT_TRUE(long_form.out[0].starts_with(mode + "8  ")) << long_form.out[0];
    EXPECT_TRUE(long_form.out[1].ends_with("  d.txt")) << long_form.out[1];
  }
}

TEST_P(Explore, Stats) {
  ASSERT_NO_FATAL_FAILURE(three_snapshots());
  const auto ran = skarvel({"stats"});
  ASSERT_EQ(ran.code, 0) << fmt::format("{}", fmt::join(ran.err, "\n"));
  // Mirrors the column layout of the command. The first column is 19 wide, exactly the length of a
  // snapshot name such as 2024-03-05T10-00-00.
  const auto row = [](const std::string& name, const std::string& size, const std::string& own) {
    return fmt::format("  {:<19}  {:>10}  {:>10}", name, size, own);
  };
  ASSERT_GE(ran.out.size(), 7U);
  EXPECT_EQ(ran.out[1], row("SNAPSHOT", "SIZE", "OWN"));
  // 30 bytes first; the second changes a, same and adds d (34); the third adds the pdf (39).
  if (rsync_backed()) {
    // Unchanged files are hard links: the first alone holds its old a, b and same (17 B), the
    // second nothing (all it has is also in the third), the third the pdf.
    EXPECT_EQ(std::vector<std::string>(ran.out.begin() + 2, ran.out.begin() + 7),
              (std::vector<std::string>{row(s3, "39 B", "5 B"), row(s2, "34 B", "0 B"),
                                        row(s1, "30 B", "17 B"), "",
                                        "total on the destination: 56 B in 3 snapshot(s)"}));
  } else {
    // Nothing is shared here, so OWN equals SIZE in each row and the total is the plain sum, 39 +
    // 34 + 30 = 103.
    EXPECT_EQ(std::vector<std::string>(ran.out.begin() + 2, ran.out.begin() + 7),
              (std::vector<std::string>{row(s3, "39 B", "39 B"), row(s2, "34 B", "34 B"),
                                        row(s1, "30 B", "30 B"), "",
                                        "total on the destination: 103 B in 3 snapshot(s)"}));
    EXPECT_TRUE(ran.out.back().starts_with("note: this backend stores each snapshot whole"))
        << ran.out.back();
  }
}

TEST_P(Explore, MountShowsCompleteSnapshotsUntilInterrupted) {
  ASSERT_NO_FATAL_FAILURE(three_snapshots());
  const fs::path dir = m_dir / "view";
  fs::create_directories(dir);
  // Snapshots on a local disk are already ordinary folders, so the command only says where they
  // are and exits with success. There is no process to signal, hence the early return.
  if (where() == Where::local) {
    const auto ran = skarvel({"mount", dir.string()});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, std::vector<std::string>{fmt::format(
                           "the snapshots of usb are folders on this machine — no mount needed, "
                           "open {}",
                           m_root.string())});
    return;
  }
  // Left by an interrupted backup: it must not show.
  if (where() == Where::rclone_local) {
    // The unfinished state is a folder with partial content plus an empty marker beside it, named
    // after the folder with .incomplete added. It is planted only here, where the destination is a
    // plain directory. The count of 3 in the first output line below checks it as well.
    test::write_file(m_root / "2024-03-08T00-00-00.incomplete", "");
    test::write_file(m_root / "2024-03-08T00-00-00" / "part", "partial");
  }
  // mount keeps running until it is interrupted, so it is started in the background instead of
  // through skarvel(), which waits for the exit.
  test::BackgroundSkarvel view(
      {"-c", m_config.string(), "mount", "-t", m_target.name, dir.string()},
      {{"HOME", m_home.string()}}, m_dir.path());
  ASSERT_TRUE(view.started());
  const fs::path file = dir / s1 / "Documents" / "a.txt";
  // The view appears some time after the process starts, so the test polls for real file content.
  // Waiting for the directory would prove nothing, as it exists before the mount.
  const bool shown =
      view.wait_until([&] { return test::read_file(file) == "alpha\n"; }, std::chrono::seconds(60));
  EXPECT_TRUE(shown) << view.out() << view.err();
  // If the view never came up these checks are skipped, but the test still goes on to signal and
  // wait, so the background process is not left running.
  if (shown) {
    EXPECT_EQ(test::read_file(dir / s3 / "Documents" / "report.pdf"), "pdf!\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order. Once sorted, the dated names come before "latest"
    // and "skarvel-owner", since digits sort before letters.
    std::ranges::sort(names);
    if (where() == Where::ssh) {
      // sshfs shows the whole snapshot root, `latest` and the owner file included.
      EXPECT_EQ(names, (std::vector<std::string>{s1, s2, s3, "latest", "skarvel-owner"}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{s1, s2, s3}));
    }
    // Read-only: nothing can be written through the view.
    const int fd = ::open((dir / s1 / "new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_LT(fd, 0);
    // Reached only if the view was writable after all; an open descriptor would keep the mount
    // busy and disturb the unmount below.
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // Ctrl-C at a terminal reaches the whole group; a service manager may stop skarvel alone.
  // Either way the view is taken down cleanly.
  if (where() == Where::encrypted) {
    view.signal(SIGTERM);
  } else {
    view.signal(SIGINT, /*whole_group=*/true);
  }
  const auto exit = view.wait(std::chrono::seconds(30));
  EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
  const auto out = lines_of(exit.out);
  // front() and back() on an empty vector are undefined, so this one has to be fatal.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(),
            fmt::format("mounting 3 snapshot(s) read-only at {0} — press Ctrl-C or run "
                        "`fusermount3 -u {0}` to unmount",
                        dir.string()));
  EXPECT_EQ(out.back(), fmt::format("unmounted {}", dir.string()));
  // The exit message alone doesn't prove the unmount, so the kernel's mount table is asked too.
  EXPECT_FALSE(mounted(dir));
  EXPECT_EQ(exit.err.find("crypt passphrase"), std::string::npos);
  // Last resort after a failed check: a lazy unmount detaches the view even while it is busy, so
  // that removing the temporary directory doesn't run into a live mount.
  if (mounted(dir)) {
    (void)process::run({.argv = {"fusermount3", "-uz", dir.string()}});
  }
}

// Without fusermount3 there is no view to take down again, so none is made.
TEST(ExploreMount, MissingFuseGivesTheInstallHint) {
  test::TempDir dir;
  test::EnvVarOverride rclone_config = test::isolate_rclone_config(dir.path());
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "view");
  // PATH for the run below is this one directory, so rclone is found through the link and
  // fusermount3 is not, even on machines that have it.
  fs::create_symlink("/usr/bin/rclone", dir / "bin" / "rclone");
  Target target;
  target.name = "cloud";
  target.backend = Backend::rclone;
  target.dest = (dir / "dest").string();
  target.sources = {(dir / "src").string()};
  test::write_file(dir / "src" / "a.txt", "a\n");
  test::Recorder console;
  // Made before the restricted PATH comes into play, which applies to the skarvel run alone. With
  // a real snapshot in place, the missing tool is what stops the mount.
  const auto made = test::store_backup(target, s1, DryRun::no, console);
  ASSERT_TRUE(made) << made.error().message();
  Config config;
  config.targets = {target};
  const auto ran = test::run_with_config(config, dir.path(), dir / "home",
                                         {"mount", "-t", "cloud", (dir / "view").string()},
                                         {{"PATH", (dir / "bin").string()}});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, std::vector<std::string>{"error: could not find fusermount3 — is it "
                                              "installed? (install it with: apt install fuse3 (or "
                                              "your package manager))"});
  // The "mounting ..." line must not appear either: the tool is looked for before anything is
  // announced.
  EXPECT_TRUE(ran.out.empty());
}

// A key passphrase (like a login password) reaches the ssh under find and sshfs through the
// askpass helper, as it does for backups.
TEST(ExploreSsh, PassphraseReachesTheListingAndTheMount) {
  test::Sshd& sshd = test::shared_sshd();
  SKARVEL_REQUIRE_SERVICE(sshd.ok(), sshd.error());
  test::TempDir dir;
  const fs::path home = dir / "home";
  test::ScopedEnv env;
  // The agent socket is cleared so that a key already loaded in the developer's ssh-agent can't
  // stand in for the passphrase.
  env.set("HOME", home.string())
      .set("XDG_RUNTIME_DIR", std::nullopt)
      .set("XDG_CACHE_HOME", std::nullopt)
      .set("SSH_AUTH_SOCK", std::nullopt)
      .set("SKARVEL_TEST_PASSPHRASE", test::Sshd::passphrase);
  Target target = sshd.target("locked", (dir / "backups").string());
  target.key = sshd.passphrase_key().string();
  // Names the environment variable to read the passphrase from, so the secret itself is not
  // written into the config.
  target.password = "env:SKARVEL_TEST_PASSPHRASE";
  target.sources = {"~/Documents"};
  test::write_file(home / "Documents" / "a.txt", "alpha\n");
  test::Recorder console;
  const auto made = test::store_backup(target, s1, DryRun::no, console);
  ASSERT_TRUE(made) << made.error().message();
  Config config;
  config.targets = {target};

  // This run also leaves the config in the directory as skarvel.toml, which the mount below opens
  // by path, so it has to come first.
  const auto listed = test::run_with_config(config, dir.path(), home, {"ls", "-t", "locked", "-R"});
  EXPECT_EQ(listed.code, 0) << fmt::format("{}", fmt::join(listed.err, "\n"));
  EXPECT_EQ(listed.out, (std::vector<std::string>{"Documents/", "Documents/a.txt"}));

  const fs::path view_dir = dir / "view";
  fs::create_directories(view_dir);
  test::BackgroundSkarvel view(
      {"-c", (dir / "skarvel.toml").string(), "mount", "-t", "locked", view_dir.string()},
      {{"HOME", home.string()}}, dir.path());
  const fs::path file = view_dir / s1 / "Documents" / "a.txt";
  // Not fatal on purpose: the signal and the wait below must run even when the view never
  // appeared.
  EXPECT_TRUE(
      view.wait_until([&] { return test::read_file(file) == "alpha\n"; }, std::chrono::seconds(60)))
      << view.out() << view.err();
  view.signal(SIGINT, /*whole_group=*/true);
  const auto exit = view.wait(std::chrono::seconds(30));
  EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
  EXPECT_FALSE(mounted(view_dir));
  if (mounted(view_dir)) {
    (void)process::run({.argv = {"fusermount3", "-uz", view_dir.string()}});
  }
}

// encrypted_ftp and s3 are handled by the fixture's switch but not run by this suite. A backend
// added here needs a case in that switch, and its rsync_backed() and keeps_times() answers must
// fit.
INSTANTIATE_TEST_SUITE_P(
    Backends, Explore,
    testing::Values(BackendCase{"ssh", Where::ssh}, BackendCase{"local", Where::local},
                    BackendCase{"rclone_local", Where::rclone_local},
                    BackendCase{"webdav", Where::webdav}, BackendCase{"ftp", Where::ftp},
                    BackendCase{"encrypted", Where::encrypted}),
    [](const testing::TestParamInfo<BackendCase>& param) { return param.param.name; });

} // namespace
} // namespace skarvel
