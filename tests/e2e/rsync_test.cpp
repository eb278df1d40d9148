// The SSH backend against a real sshd on loopback, with the real ssh and rsync, driven through
// its store.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "engine/store.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses `lstat`, so a symlink would give its own inode and not that of the file it points to. A
// path that cannot be read gives 0.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The names in `dir`, sorted.
std::vector<std::string> entries_of(const fs::path& dir) {
  // `directory_iterator` skips `.` and `..` but reports other dot names, so a leftover
  // `.incomplete-…` would show up here. A missing `dir` throws.
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir)) {
    entries.push_back(entry.path().filename().string());
  }
  // Iteration order is unspecified; byte order puts dot names before digits and digits before
  // letters, hence `2024-…`, `latest`, `skarvel-owner` in the expectations.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// One sshd serves the whole suite, while each test gets its own temporary directory, sources and
// target, so snapshots of one test cannot show up in another.
class SshBackend : public ::testing::Test {
protected:
  static void SetUpTestSuite() { s_sshd = std::make_unique<test::Sshd>(); }
  // Destroys the server when the suite ends, without waiting for static destruction at program
  // exit.
  static void TearDownTestSuite() { s_sshd.reset(); }

  void SetUp() override {
    // Has to come before the first use of the server, which builds the target below.
    SKARVEL_REQUIRE_SERVICE(s_sshd->ok(), s_sshd->error());
    m_env.own_home(m_home.string());
    fs::create_directories(m_home);
    test::write_file(m_src / "report.txt", "quarterly numbers\n");
    test::write_file(m_src / "notes" / "shopping.txt", "buy milk\n");
    // The `backups` folder is only named here, not created: three tests assert that it still does
    // not exist afterwards.
    m_target = s_sshd->target("laptop", (m_dir / "backups").string());
    m_target.sources = {m_src.string()};
    // Snapshots, `latest` and the work directories sit in a folder named after the target, below
    // its `dest`.
    m_root = m_dir / "backups" / "laptop";
  }

  // The store of the target as it is now. It reads the target when it is used, and resolves
  // the password only here, so a test that changes the password opens it again.
  Result<std::unique_ptr<store::Store>> open(test::Recorder& console) const {
    return store::open(m_target, process::default_runner(), console);
  }

  // The caller picks the snapshot name, so a test can predict paths, place two snapshots one
  // second apart or use a name twice.
  Result<std::string> backup(std::string_view name, test::Recorder& console,
                             DryRun dry_run = DryRun::no) const {
    return test::store_backup(m_target, std::string(name), dry_run, console);
  }

  // The store printed the rsync line, and the completion line last; rsync's own output goes
  // to the terminal, not through the console.
  static void expect_completed(const Result<std::string>& result, const test::Recorder& console,
                               std::string_view name) {
    // A failed ASSERT leaves this helper only; the calling test carries on. The same check keeps
    // `*result` from being read on an error.
    ASSERT_TRUE(result) << result.error().message() << "\n" << console.out_text();
    EXPECT_EQ(*result, name);
    const auto out = console.out_lines();
    // Must hold before `front()` and `back()` are used, which need a line to exist.
    ASSERT_EQ(out.size(), 2U) << console.out_text();
    // `rfind` with position 0 can match only at the start, so this is a prefix test; the rest of
    // the command line varies with the target.
    EXPECT_EQ(out.front().rfind("$ rsync -aAX --delete --mkpath", 0), 0U) << out.front();
    EXPECT_EQ(out.back(), fmt::format("snapshot {} complete, latest updated", name));
  }

  // Makes a backup with a recorder of its own, so the count of two lines is not disturbed by what
  // the test printed before.
  void expect_completed(std::string_view name) const {
    test::Recorder console;
    const auto result = backup(name, console);
    expect_completed(result, console, name);
  }

  static std::unique_ptr<test::Sshd> s_sshd;
  // Members are initialized in declaration order, and `m_home` and `m_src` are built from `m_dir`,
  // so it has to stay above them.
  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
  fs::path m_src = m_dir / "src";
  fs::path m_root;
  test::ScopedEnv m_env;
  Target m_target;
};

// Null until `SetUpTestSuite` has run, so nothing may use it during static initialization.
std::unique_ptr<test::Sshd> SshBackend::s_sshd;

TEST_F(SshBackend, SecondSnapshotHardLinksUnchangedFiles) {
  const std::string first = "2024-03-07T21-05-09";
  const std::string second = "2024-03-07T21-05-10";
  expect_completed(first);
  // `read_symlink` returns the link's text unresolved: `latest` holds the bare snapshot name, not
  // an absolute path.
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), first);
  EXPECT_EQ(test::read_file(m_root / first / "src" / "report.txt"), "quarterly numbers\n");

  // The text shrinks from 18 to 16 bytes, so rsync's comparison of size and time sees the change
  // even if both writes get the same timestamp.
  test::write_file(m_src / "report.txt", "revised numbers\n");
  expect_completed(second);
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), second);
  // An equal inode means that both snapshots share one file on disk. The edited file must have a
  // new inode, because writing through a shared one would alter the older snapshot too.
  EXPECT_EQ(inode_of(m_root / first / "src" / "notes" / "shopping.txt"),
            inode_of(m_root / second / "src" / "notes" / "shopping.txt"));
  EXPECT_NE(inode_of(m_root / first / "src" / "report.txt"),
            inode_of(m_root / second / "src" / "report.txt"));
  EXPECT_EQ(test::read_file(m_root / first / "src" / "report.txt"), "quarterly numbers\n");
  EXPECT_EQ(test::read_file(m_root / second / "src" / "report.txt"), "revised numbers\n");

  // Finalizing left no work directory behind, and the listing holds the snapshots only.
  EXPECT_EQ(entries_of(m_root),
            (std::vector<std::string>{first, second, "latest", "skarvel-owner"}));
  test::Recorder console;
  auto opened = open(console);
  ASSERT_TRUE(opened) << opened.error().message();
  const auto listed = (*opened)->list();
  ASSERT_TRUE(listed) << listed.error().message();
  // The listing is newest first, and leaves out `latest` and `skarvel-owner`, which lie in the
  // same folder.
  EXPECT_EQ(*listed, (std::vector<std::string>{second, first}));
  // Listing prints nothing. The message after `<<` is evaluated only on failure, so `front()` is
  // not called on an empty vector.
  EXPECT_TRUE(console.events().empty())
      << console.events().front().stream << ": " << console.events().front().text;
}

// The copy goes into `.incomplete-<name>` first and the clash is reported after that, so the
// failed run leaves its data in the work directory while the finished snapshot and `latest` stay
// as they were.
TEST_F(SshBackend, TakenNameFailsAndTouchesNoSnapshot) {
  const std::string name = "2024-10-27T02-30-00";
  expect_completed(name);

  test::write_file(m_src / "report.txt", "written an hour later\n");
  test::Recorder console;
  const auto repeated = backup(name, console);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(),
            "snapshot 2024-10-27T02-30-00 already exists on the target — the clock went back or "
            "two runs started within one second; nothing was replaced");
  // The one line is the rsync command; the completion line must be missing.
  EXPECT_EQ(console.out_lines().size(), 1U) << console.out_text();
  EXPECT_EQ(test::read_file(m_root / name / "src" / "report.txt"), "quarterly numbers\n");
  // Moving a directory onto an existing one with `mv` puts it inside; this rules out that the work
  // directory ended up within the old snapshot.
  EXPECT_FALSE(fs::exists(m_root / name / (".incomplete-" + name)));
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), name);
  EXPECT_EQ(test::read_file(m_root / (".incomplete-" + name) / "src" / "report.txt"),
            "written an hour later\n");

  // The next run with a free name links from the work directory left behind, finishes and
  // clears it.
  const std::string later = "2024-10-27T03-00-00";
  test::Recorder next;
  const auto finished = backup(later, next);
  ASSERT_TRUE(finished) << finished.error().message();
  const auto out = next.out_lines();
  // The resume notice comes on top of the usual two lines, which is why `expect_completed` does
  // not fit here.
  ASSERT_EQ(out.size(), 3U) << next.out_text();
  EXPECT_EQ(out[0], "  resuming from interrupted snapshot " + name);
  // rsync resolves a relative `--link-dest` against the directory it writes to, so `../` reaches
  // the siblings of the new work directory. The closing space in the pattern makes sure the
  // argument ends with the name.
  EXPECT_NE(out[1].find(" --link-dest=../latest --link-dest=../.incomplete-" + name + " "),
            std::string::npos)
      << out[1];
  EXPECT_EQ(out[2], fmt::format("snapshot {} complete, latest updated", later));
  EXPECT_EQ(test::read_file(m_root / later / "src" / "report.txt"), "written an hour later\n");
  EXPECT_FALSE(fs::exists(m_root / (".incomplete-" + name)));
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), later);
}

TEST_F(SshBackend, DryRunCreatesNothing) {
  test::Recorder console;
  const auto result = backup(snapshot::timestamp(), console, DryRun::yes);
  ASSERT_TRUE(result) << result.error().message();
  const auto out = console.out_lines();
  ASSERT_EQ(out.size(), 2U) << console.out_text();
  EXPECT_EQ(out.back(), "(dry run: no snapshot created)");
  // The real command carries `--mkpath`, so this also shows that the dry run does not create the
  // destination's parents.
  EXPECT_FALSE(fs::exists(m_dir / "backups"));
}

TEST_F(SshBackend, DryRunOfATargetWithASnapshotSucceedsAndWritesNothing) {
  const std::string first = "2024-03-07T21-05-09";
  expect_completed(first);
  test::write_file(m_src / "report.txt", "revised numbers\n");

  test::Recorder console;
  const auto result = backup("2024-03-07T21-05-10", console, DryRun::yes);
  ASSERT_TRUE(result) << result.error().message();
  const auto out = console.out_lines();
  ASSERT_EQ(out.size(), 2U) << console.out_text();
  // The dry run's options read `-aA`, without the `X` that `expect_completed` demands of a real
  // backup, so the two prefixes are not interchangeable.
  EXPECT_EQ(out.front().rfind("$ rsync -aA --delete --mkpath", 0), 0U) << out.front();
  EXPECT_EQ(out.back(), "(dry run: no snapshot created)");
  // Neither the second name nor a work directory may appear, and the first snapshot must survive
  // `--delete`.
  EXPECT_EQ(entries_of(m_root), (std::vector<std::string>{first, "latest", "skarvel-owner"}));
  EXPECT_EQ(test::read_file(m_root / first / "src" / "report.txt"), "quarterly numbers\n");
}

// A destination that does not exist yet counts as an empty list, not as an error, and asking for
// the list does not create it.
TEST_F(SshBackend, ListingATargetNeverBackedUpIsEmpty) {
  test::Recorder console;
  auto opened = open(console);
  ASSERT_TRUE(opened) << opened.error().message();
  const auto listed = (*opened)->list();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fs::exists(m_dir / "backups"));
}

TEST_F(SshBackend, MissingSourceFailsBeforeRsyncRuns) {
  // The first source exists, so one missing entry is enough to stop the whole backup. The error
  // shows the path as configured, with its `~` unexpanded.
  m_target.sources.push_back("~/Music");
  test::Recorder console;
  const auto result = backup(snapshot::timestamp(), console);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Source not found on this machine: ~/Music.");
  EXPECT_TRUE(console.events().empty())
      << console.events().front().stream << ": " << console.events().front().text;
  EXPECT_FALSE(fs::exists(m_dir / "backups"));
}

TEST_F(SshBackend, PassphraseReachesSshThroughAskpass) {
  m_target.key = s_sshd->passphrase_key().string();
  m_target.password = test::Sshd::passphrase;
  const std::string key_line = "  ✓ SSH key: " + s_sshd->passphrase_key().string();
  const std::string source_line = "  ✓ source " + m_src.string();

  {
    test::Recorder console;
    auto opened = open(console);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(store::report(console, (*opened)->verify())) << console.out_text();
    // Has to run before the backup below: once that has made the destination, "will be created"
    // would no longer be true.
    EXPECT_EQ(console.out_lines(),
              (std::vector<std::string>{key_line, source_line, "  ✓ SSH connection",
                                        "  ✓ dest will be created: " + m_target.dest}));
  }

  const std::string name = "2024-03-07T21-05-09";
  expect_completed(name);
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), name);

  // The wrong passphrase is really asked for and refused.
  m_target.password = "not it";
  test::Recorder console;
  // Opening succeeds even with the wrong passphrase; the refusal appears only once `verify`
  // connects.
  auto opened = open(console);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(store::report(console, (*opened)->verify()));
  // The key and source lines still pass, but without a connection there is no line about `dest`,
  // so the list ends at the third entry.
  EXPECT_EQ(console.out_lines(),
            (std::vector<std::string>{
                key_line, source_line,
                fmt::format("  ✗ SSH connection: {}@{}: Permission denied (publickey).",
                            s_sshd->user(), s_sshd->address())}));
}

TEST_F(SshBackend, KeyUnderAHomeWithASpace) {
  const fs::path home = m_dir / "Ann Lee";
  fs::create_directories(home / ".ssh");
  fs::copy_file(s_sshd->plain_key(), home / ".ssh" / "id_ed25519");
  // OpenSSH refuses a private key that others can read, so the copy gets owner-only permissions.
  fs::permissions(home / ".ssh" / "id_ed25519", fs::perms::owner_read | fs::perms::owner_write);
  // `~` in the key must now lead to a path with a space, and that path has to reach ssh as one
  // argument for the backup to succeed.
  m_env.set("HOME", home.string());
  m_target.key = "~/.ssh/id_ed25519";

  const std::string name = "2024-03-07T21-05-09";
  expect_completed(name);
  EXPECT_EQ(test::read_file(m_root / name / "src" / "report.txt"), "quarterly numbers\n");
}

TEST_F(SshBackend, VanishedSourceFileWarnsAndStillFinalizes) {
  // A slow first file keeps the transfer busy while a later one, already in the file list,
  // is deleted.
  std::string big(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    // Varied bytes instead of a run of zeros: index 0 gives 0, index 1 gives 187.
    big[i] = static_cast<char>((i * 2654435761U) >> 13);
  }
  // rsync works through a directory in name order, so `a-` is sent well before `z-`.
  test::write_file(m_src / "a-big.bin", big);
  test::write_file(m_src / "z-vanishes.txt", "here at the start\n");
  // At about 1 MiB per second, the 3 MiB file takes around three seconds, which is the time the
  // deleter has.
  m_target.bwlimit = "1m";

  const std::string name = "2024-03-07T21-05-09";
  // Atomic because the deleter writes it while the main thread may read it.
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    const fs::path work = m_root / (".incomplete-" + name) / "src";
    // Gives up after 2000 rounds of 5 ms, some ten seconds, so that `join` returns even if the
    // transfer never starts.
    for (int i = 0; i < 2000 && !deleted; ++i) {
      std::error_code ec;
      // The work directory does not exist at first; with `ec` that yields an empty loop, whereas
      // an exception escaping the thread would end the whole program.
      for (const auto& entry : fs::directory_iterator(work, ec)) {
        // rsync receives into a hidden temporary file, the name plus a random suffix, and renames
        // it when done. Seeing it means the big file is under way.
        if (entry.path().filename().string().starts_with(".a-big.bin.")) {
          fs::remove(m_src / "z-vanishes.txt");
          deleted = true;
          break;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  test::Recorder console;
  const auto result = backup(name, console);
  // Joined before any ASSERT can return, since destroying a joinable thread terminates the
  // program.
  deleter.join();
  ASSERT_TRUE(deleted) << "the transfer ended before the file could vanish";
  // A vanished file still counts as success; the warning goes to the error stream and leaves the
  // two expected output lines alone.
  expect_completed(result, console, name);
  EXPECT_EQ(console.err_lines(),
            std::vector<std::string>{"  warning: some source files vanished during the run "
                                     "(rsync exit 24) — normal on a live system; snapshot still "
                                     "created"});
  EXPECT_EQ(fs::file_size(m_root / name / "src" / "a-big.bin"), big.size());
  EXPECT_FALSE(fs::exists(m_root / name / "src" / "z-vanishes.txt"));
}

TEST_F(SshBackend, CompareReportsAChangedFile) {
  const std::string name = "2024-03-07T21-05-09";
  expect_completed(name);

  test::Recorder console;
  auto opened = open(console);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& store = **opened;
  auto same = store.compare(name);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, 0U);
  EXPECT_TRUE(console.out_lines().empty()) << console.out_text();

  // Same size and time, other bytes: only the checksum tells.
  const auto mtime = fs::last_write_time(m_src / "report.txt");
  // Only the case of the letters changes, so the size stays at 18 bytes; the write moves the
  // file's time, which is therefore saved before and put back after.
  test::write_file(m_src / "report.txt", "QUARTERLY numbers\n");
  fs::last_write_time(m_src / "report.txt", mtime);
  auto changed = store.compare(name);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 1U);
  EXPECT_EQ(console.out_lines(), std::vector<std::string>{"    differs: src/report.txt"});

  // Drops the `differs` line of the previous comparison, which would otherwise fail the last check
  // for no output.
  console.clear();
  // A snapshot that does not exist must come back as an error, not as a count of differences.
  auto absent = store.compare("2020-01-01T00-00-00");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            fmt::format("rsync verify failed: {}/2020-01-01T00-00-00 does not exist on the target",
                        m_root.string()));
  EXPECT_TRUE(console.out_lines().empty()) << console.out_text();
}

} // namespace
} // namespace skarvel
