// The rclone backend against the real tool, through its store: local paths, a WebDAV server
// (`rclone serve webdav`), an FTP server (pyftpdlib) and the crypt remote over it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "engine/store.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

using test::next_second;

// One backup into a snapshot named by the clock.
Result<std::string> backup(const Target& target, test::Recorder& console,
                           DryRun dry_run = DryRun::no) {
  // The name has one-second resolution and comes back as the result, so a test that makes two
  // backups calls `next_second()` between them; a second run within the same second would be
  // refused because its name exists.
  return test::store_backup(target, snapshot::timestamp(), dry_run, console);
}

// Uses the real process runner. The opened store goes on writing to `console`, which is why a test
// can clear the recorder between two calls on one store and see just the later call's lines.
Result<std::unique_ptr<store::Store>> open(const Target& target, test::Recorder& console) {
  return store::open(target, process::default_runner(), console);
}

// Compares whole lines, so an expected command with one flag more or less does not match.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// True when some line said on either stream holds `text`.
bool said(const test::Recorder& console, std::string_view text) {
  // A substring match, so a password buried inside a longer command line is found too.
  return std::ranges::any_of(console.events(), [&](const test::Recorder::Event& event) {
    return event.text.find(text) != std::string::npos;
  });
}

// Holds bare names from every depth, without their folders, and equal names collapse into one.
// Comparing two sets shows a name that appeared or vanished, but not a file that moved or changed
// its content. A missing `dir` throws.
std::set<std::string> names_under(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Gives each test its own home, destination and rclone configuration under one temporary folder,
// with `HOME` pointing into it so that the `~` sources resolve there and not in the home of
// whoever runs the tests.
class RcloneReal : public ::testing::Test {
protected:
  void SetUp() override {
    // Four bytes on purpose: tests later write "bbbb" over it, a change that the file's size does
    // not reveal.
    test::write_file(m_home / "Documents/a.txt", "aaaa");
    test::write_file(m_home / "Documents/sub/b.txt", "unchanged");
    test::write_file(m_home / "notes.txt", "note");
    // Just the destination is made, not the `cloud` folder below it, so a test starts with no
    // snapshot root.
    fs::create_directories(m_dest);
  }

  // One folder and one single file, because the two take different commands: `rclone copy` for the
  // folder, `rclone copyto` for the file. The slash at the end of `dest` must not show up doubled
  // in the paths that the commands print.
  Target local_target() const {
    Target target;
    target.name = "cloud";
    target.backend = Backend::rclone;
    target.dest = m_dest.string() + "/";
    target.port = 0;
    target.sources = {"~/Documents", "~/notes.txt"};
    return target;
  }

  // Must stay the first member: the initializers below read its path, and members are initialized
  // in the order of declaration. It is also destroyed last, after both environment overrides.
  test::TempDir m_dir;
  fs::path m_home = m_dir.path() / "home";
  fs::path m_dest = m_dir.path() / "dest";
  test::EnvVarOverride m_home_env{"HOME", (m_dir.path() / "home").string()};
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
};

TEST_F(RcloneReal, LocalPathSnapshotsCleanupCompareAndRemove) {
  const Target target = local_target();
  const fs::path root = m_dest / "cloud";
  // Left behind by an interrupted run: a marker with part of its folder.
  test::write_file(root / "2020-01-01T00-00-00/Documents/a.txt", "partial");
  // The empty file beside the folder is what tells it from a complete snapshot. The cleanup is
  // expected to remove both, count them as one snapshot, and do so before the new run writes its
  // own marker.
  test::write_file(root / "2020-01-01T00-00-00.incomplete", "");

  test::Recorder console;
  const auto first = backup(target, console);
  ASSERT_TRUE(first) << first.error().message();
  const std::string h = m_home.string();
  const std::string snap = root.string() + "/" + *first;
  // The order is the point: the marker is written before the first byte of data and deleted after
  // the last source, so a run that stops anywhere between leaves a folder that can be recognized
  // as unfinished.
  EXPECT_EQ(console.out_lines(),
            (std::vector<std::string>{
                "  removed 1 interrupted snapshot(s)",
                "$ rclone touch " + snap + ".incomplete",
                "$ rclone copy -v --links --create-empty-src-dirs -- " + h + "/Documents " + snap +
                    "/Documents",
                "$ rclone copyto -v --links -- " + h + "/notes.txt " + snap + "/notes.txt",
                "$ rclone deletefile " + snap + ".incomplete",

                "snapshot " + *first + " complete",
            }));
  EXPECT_TRUE(console.err_lines().empty());
  EXPECT_EQ(test::read_file(root / *first / "Documents/a.txt"), "aaaa");
  EXPECT_EQ(test::read_file(root / *first / "Documents/sub/b.txt"), "unchanged");
  EXPECT_EQ(test::read_file(root / *first / "notes.txt"), "note");
  EXPECT_FALSE(fs::exists(root / (*first + ".incomplete")));
  EXPECT_FALSE(fs::exists(root / "2020-01-01T00-00-00"));
  EXPECT_FALSE(fs::exists(root / "2020-01-01T00-00-00.incomplete"));

  // Without this wait the second backup could get the first one's name and fail.
  next_second();
  test::write_file(m_home / "Documents/a.txt", "bbbb");
  console.clear();
  const auto second = backup(target, console);
  ASSERT_TRUE(second) << second.error().message();
  // A local path copies nothing on the server: no --copy-dest.
  EXPECT_EQ(console.out_text().find("--copy-dest"), std::string::npos) << console.out_text();
  EXPECT_EQ(test::read_file(root / *second / "Documents/a.txt"), "bbbb");

  console.clear();
  auto opened = open(target, console);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& store = **opened;
  const auto listed = store.list();
  ASSERT_TRUE(listed) << listed.error().message();
  // Newest first, although the folders were made in the other order.
  EXPECT_EQ(*listed, (std::vector<std::string>{*second, *first}));

  // The first snapshot differs from the sources in one file (of the same size); the second
  // matches. The file source cannot be compared and says so.
  const std::string skipped =
      fmt::format("    skipped {}/notes.txt (rclone verify supports directory sources)", h);
  // Traced for the first snapshot: `a.txt` holds "aaaa" there and "bbbb" in the source, which is
  // one difference; `sub/b.txt` is equal; `notes.txt` is skipped and not counted. The total is 1.
  // The second snapshot was made after the change, so its total is 0 and the skipped line is all
  // it prints.
  const struct {
    std::string name;
    std::uint64_t differences;
    std::vector<std::string> lines;
  } checks[] = {
      {*first, 1, {"    1 difference(s) under Documents", skipped}},
      {*second, 0, {skipped}},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    console.clear();
    const auto count = store.compare(c.name);
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, c.differences);
    EXPECT_EQ(console.out_lines(), c.lines);
  }

  const auto removed = test::remove(store, {*first}, console);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(root / *first));
  // Asked on the same store object as before the removal, so a listing remembered from then would
  // fail here.
  const auto after = store.list();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, (std::vector<std::string>{*second}));
}

TEST_F(RcloneReal, MissingRootListsNothingAndDryRunWritesNothing) {
  const Target target = local_target();
  test::Recorder console;
  auto opened = open(target, console);
  ASSERT_TRUE(opened) << opened.error().message();
  // A root that does not exist yet is a success with an empty list, not an error.
  const auto listed = (*opened)->list();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());

  const auto dry = backup(target, console, DryRun::yes);
  // Even a dry run returns the name it would have used; the checks below need it to show that
  // neither the folder nor its marker was made.
  ASSERT_TRUE(dry) << dry.error().message();
  const auto out = console.out_lines();
  // Has to be an assertion that ends the test, since `back()` on an empty vector is undefined.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "(dry run: no snapshot created)");
  EXPECT_FALSE(fs::exists(m_dest / "cloud" / *dry));
  EXPECT_FALSE(fs::exists(m_dest / "cloud" / (*dry + ".incomplete")));
}

TEST_F(RcloneReal, ExistingSnapshotNameFailsAndTouchesNothing) {
  const fs::path root = m_dest / "cloud";
  const std::string name = "2024-03-07T21-05-09";
  // The interrupted case shows that the name is checked before the cleanup: a leftover with the
  // very name of the new run is refused as it stands, not cleared away and used again.
  const struct {
    const char* label;
    bool interrupted;
  } cases[] = {{"complete snapshot", false}, {"interrupted snapshot", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root);
    test::write_file(root / name / "Documents/a.txt", "old");
    if (c.interrupted) {
      test::write_file(root / (name + ".incomplete"), "");
    }
    const auto names_before = names_under(root);

    test::Recorder console;
    // Calls the helper directly with a fixed name, because `backup()` would take one from the
    // clock and never collide.
    const auto run = test::store_backup(local_target(), name, DryRun::no, console);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(),
              "snapshot " + name +
                  " already exists on the target — the clock went back or two runs started "
                  "within one second; nothing was written");
    // Not even a cleanup or `touch` line may be printed; the refusal travels in the returned error
    // alone.
    EXPECT_TRUE(console.events().empty()) << console.out_text();
    EXPECT_EQ(names_under(root), names_before);
    EXPECT_EQ(test::read_file(root / name / "Documents/a.txt"), "old");
  }
}

TEST_F(RcloneReal, WithoutRcloneTheRunFails) {
  // An encrypted target needs rclone just to obscure its passphrase, so it stops at that step and
  // with a different message from the plain one.
  Target encrypted = local_target();
  encrypted.crypt_password = "pass";
  const struct {
    const char* label;
    Target target;
    std::string message;
  } cases[] = {
      {"plain", local_target(), "could not start rclone: No such file or directory"},
      {"encrypted", encrypted,
       "could not obscure the encryption passphrase — is rclone installed and working?"},
  };
  // The folder is never created, so no lookup finds a tool. The override lasts to the end of the
  // test and covers the `verify()` call below as well.
  const test::EnvVarOverride path("PATH", (m_dir.path() / "no-tools").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::Recorder console;
    const auto run = backup(c.target, console);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), c.message);
  }

  const Target target = local_target();
  test::Recorder console;
  auto opened = open(target, console);
  ASSERT_TRUE(opened) << opened.error().message();
  // Opening the store works without rclone; the check is where its absence shows. The sources are
  // still checked and reported first.
  EXPECT_FALSE(store::report(console, (*opened)->verify()));
  const std::string h = m_home.string();
  EXPECT_EQ(console.out_lines(),
            (std::vector<std::string>{
                "  ✓ source " + h + "/Documents",
                "  ✓ source " + h + "/notes.txt",
                "  ✗ rclone not installed (apt install rclone, or https://rclone.org)",
            }));
}

// A plain WebDAV server copies on the server but keeps no modification times. A same-size
// change must still reach the new snapshot.
TEST_F(RcloneReal, WebDavSameSizeChangeReachesTheNewSnapshot) {
  // With the vendor "owncloud" rclone can read modification times, so it sees that `a.txt` changed
  // from "aaaa" to "bbbb" and may copy the rest on the server. With "other" both versions look
  // alike at four bytes, and `--copy-dest` would put the old "aaaa" into the new snapshot.
  const struct {
    const char* label;
    const char* vendor;
    bool copy_dest;
  } cases[] = {
      {"plain webdav: full upload", nullptr, false},
      {"webdav with modification times: server-side copy", "owncloud", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path served = m_dir.path() / (std::string("dav-") + (c.vendor ? c.vendor : "plain"));
    fs::create_directories(served);
    // The previous case left "bbbb" here.
    test::write_file(m_home / "Documents/a.txt", "aaaa");
    const test::WebDavServer server(served, m_dir.path());
    SKARVEL_REQUIRE_SERVICE(server.ready(), "rclone serve webdav: " + server.log());
    const auto env = server.remote_env();
    // Set in this process, not passed to a command, because the store starts rclone itself and the
    // children inherit the environment. Together the three variables define the remote `dav`.
    const test::EnvVarOverride type(env[0].first, env[0].second);
    const test::EnvVarOverride url(env[1].first, env[1].second);
    const test::EnvVarOverride vendor("RCLONE_CONFIG_DAV_VENDOR", c.vendor ? c.vendor : "other");

    Target target = local_target();
    target.host = "dav";
    target.dest = "backups";
    // What this server really reports is read as the case expects.
    const auto features = process::run(
        process::captured("rclone", {"backend", "features", rclone::features_remote(target)}));
    ASSERT_TRUE(features) << features.error().message();
    ASSERT_EQ(features->code, 0) << features->err;
    EXPECT_EQ(rclone::copy_dest_safe(rclone::parse_features(features->out)), c.copy_dest);

    test::Recorder console;
    const auto first = backup(target, console);
    ASSERT_TRUE(first) << first.error().message();
    next_second();
    test::write_file(m_home / "Documents/a.txt", "bbbb");
    console.clear();
    const auto second = backup(target, console);
    ASSERT_TRUE(second) << second.error().message();

    const std::string h = m_home.string();
    const std::string snap = "dav:backups/cloud/" + *second;
    // Ends in a space so that the expected command is exact both with the flag and, when this is
    // empty, without it.
    const std::string copy_dest =
        c.copy_dest ? "--copy-dest dav:backups/cloud/" + *first + "/Documents " : "";
    EXPECT_TRUE(has_line(console.out_lines(), "$ rclone copy -v --links --create-empty-src-dirs " +
                                                  copy_dest + "-- " + h + "/Documents " + snap +
                                                  "/Documents"))
        << console.out_text();
    EXPECT_EQ(console.out_text().find("--copy-dest") != std::string::npos, c.copy_dest);
    const fs::path stored = served / "backups/cloud" / *second;
    EXPECT_EQ(test::read_file(stored / "Documents/a.txt"), "bbbb");
    EXPECT_EQ(test::read_file(stored / "Documents/sub/b.txt"), "unchanged");
    EXPECT_EQ(test::read_file(stored / "notes.txt"), "note");
    // The earlier snapshot serves as the source of server-side copies and must come through
    // unaltered.
    EXPECT_EQ(test::read_file(served / "backups/cloud" / *first / "Documents/a.txt"), "aaaa");
    EXPECT_FALSE(fs::exists(served / "backups/cloud" / (*second + ".incomplete")));
  }
}

// FTP through rclone's on-the-fly remote, with and without encryption at rest.
TEST_F(RcloneReal, FtpPlainAndEncrypted) {
  // The target holds just the `env:` names of these two, and both values contain a space, so they
  // must survive as one piece.
  const test::EnvVarOverride ftp_pw("SKARVEL_TEST_FTP_PW", "ftp pass");
  const test::EnvVarOverride crypt_pw("SKARVEL_TEST_CRYPT_PW", "crypt passphrase");
  const struct {
    const char* label;
    bool encrypted;
  } cases[] = {{"plain", false}, {"encrypted", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path served = m_dir.path() / (std::string("ftp-") + c.label);
    fs::create_directories(served);
    const test::FtpServer server(served, "bob", "ftp pass", m_dir.path());
    SKARVEL_REQUIRE_SERVICE(server.ready(), "pyftpdlib: " + server.log());

    Target target = local_target();
    target.name = "offsite";
    target.backend = Backend::ftp;
    target.host = "127.0.0.1";
    target.port = static_cast<std::uint16_t>(server.port());
    target.user = "bob";
    target.password = "env:SKARVEL_TEST_FTP_PW";
    target.dest = "/backups/";
    if (c.encrypted) {
      target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
      target.crypt_salt = "pepper";
    }

    test::Recorder console;
    const auto run = backup(target, console);
    ASSERT_TRUE(run) << run.error().message();
    // The slashes around `/backups/` are gone in the plain path, and the encrypted path does not
    // name that folder at all.
    const std::string root = c.encrypted ? "kcrypt:offsite" : ":ftp:backups/offsite";
    const std::string snap = root + "/" + *run;
    EXPECT_TRUE(has_line(console.out_lines(), "$ rclone touch " + snap + ".incomplete"))
        << console.out_text();
    EXPECT_FALSE(said(console, "ftp pass"));
    EXPECT_FALSE(said(console, "crypt passphrase"));

    const auto names = names_under(served);
    const std::vector<std::string> plain_names = {"offsite", *run,    "Documents", "a.txt",
                                                  "sub",     "b.txt", "notes.txt"};
    for (const auto& plain : plain_names) {
      // One check for both directions: every name must be readable on the plain server and none on
      // the encrypted one.
      EXPECT_EQ(names.contains(plain), !c.encrypted) << plain;
    }
    if (c.encrypted) {
      // Hidden names do not prove hidden contents, so the stored bytes are searched for the text
      // of `b.txt`.
      for (const auto& entry : fs::recursive_directory_iterator(served)) {
        if (entry.is_regular_file()) {
          EXPECT_EQ(test::read_file(entry.path()).find("unchanged"), std::string::npos);
        }
      }
    }

    // Restore through the same remote, the whole snapshot and one file of it: the original
    // bytes come back.
    auto opened = open(target, console);
    ASSERT_TRUE(opened) << opened.error().message();
    auto& store = **opened;
    const fs::path whole = m_dir.path() / (std::string("restored-") + c.label);
    const fs::path one = m_dir.path() / (std::string("one-") + c.label);
    console.clear();
    // An empty list of paths means the whole snapshot, whose contents land directly in `whole`. A
    // path that is given keeps its folders below the destination, hence `one/Documents/sub/b.txt`.
    const auto restored = store.restore(*run, {}, whole, DryRun::no);
    ASSERT_TRUE(restored) << restored.error().message();
    const auto restored_one = store.restore(*run, {"Documents/sub/b.txt"}, one, DryRun::no);
    ASSERT_TRUE(restored_one) << restored_one.error().message();
    EXPECT_EQ(
        console.out_lines(),
        (std::vector<std::string>{
            "$ rclone copy -v --links --create-empty-src-dirs -- " + snap + " " + whole.string(),
            "$ rclone copyto -v --links -- " + snap + "/Documents/sub/b.txt " + one.string() +
                "/Documents/sub/b.txt",
        }));
    EXPECT_FALSE(said(console, "ftp pass"));
    EXPECT_FALSE(said(console, "crypt passphrase"));
    EXPECT_EQ(test::read_file(whole / "Documents/a.txt"), "aaaa");
    EXPECT_EQ(test::read_file(whole / "Documents/sub/b.txt"), "unchanged");
    EXPECT_EQ(test::read_file(whole / "notes.txt"), "note");
    // Nothing but the requested file and its two parent folders may arrive.
    EXPECT_EQ(names_under(one), (std::set<std::string>{"Documents", "sub", "b.txt"}));
    EXPECT_EQ(test::read_file(one / "Documents/sub/b.txt"), "unchanged");

    const auto listed = store.list();
    ASSERT_TRUE(listed) << listed.error().message();
    // The name comes back in the clear from the encrypted target too, although the server's own
    // folder does not show it.
    EXPECT_EQ(*listed, (std::vector<std::string>{*run}));
  }
}

} // namespace
} // namespace skarvel
