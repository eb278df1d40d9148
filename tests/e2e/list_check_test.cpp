// `skarvel list` and `skarvel check` against a real sshd, rsync and rclone (local paths,
// WebDAV, FTP and the crypt remote over them).
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/backends/rsync/rsync.hpp"
#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// The `{}` takes the number of differing paths. This is a std::string and no compile-time
// constant, so each use has to wrap it in `fmt::runtime`.
const std::string differ_line = "  ⚠ {} path(s) differ from the current sources (expected if the "
                                "sources changed since this snapshot was made)";
const std::string verified_line = "  ✓ verified — the snapshot matches the current sources";

// New content of the same size with the old modification time, so only a comparison of the
// bytes can tell.
void rewrite_keeping_size_and_time(const fs::path& path, const std::string& content) {
  // Read before the write, which would set a new modification time; the last line of the helper
  // puts the old one back.
  const auto time = fs::last_write_time(path);
  // A length mismatch would let a size comparison find the change and prove nothing about content.
  // The assertion leaves only this helper, so on a mismatch the file stays as it was while the
  // calling test goes on.
  ASSERT_EQ(fs::file_size(path), content.size());
  test::write_file(path, content);
  fs::last_write_time(path, time);
}

// Gives each test a temporary home with two sources, a folder and a single file, and an empty
// `backups` folder. Tests make snapshots with `ssh_backup` or `rclone_backup`, change the sources,
// then run the command through `skarvel` and compare its complete output, errors and exit code.
class ListCheck : public ::testing::Test {
protected:
  void SetUp() override {
    // `rclone_target` lists its sources with `~`, so HOME has to point at the temporary home
    // before a backup or a check expands them.
    m_env.set("HOME", m_home.string())
        .set("SSH_AUTH_SOCK", "")
        .set("XDG_RUNTIME_DIR", std::nullopt)
        .set("XDG_CACHE_HOME", std::nullopt);
    test::write_file(m_home / "Documents/a.txt", "aaaa");
    test::write_file(m_home / "Documents/sub/b.txt", "unchanged");
    // Matches the `*.tmp` exclude of both kinds of target: it lies inside a source, yet must never
    // show up as a difference.
    test::write_file(m_home / "Documents/skip.tmp", "scratch");
    test::write_file(m_home / "notes.txt", "note");
    // Only the parent is made here. The folder per target below it stays absent until a backup,
    // which the "not made yet" cases of the listing test rely on.
    fs::create_directories(m_dir / "backups");
  }

  static test::Sshd& sshd() { return test::shared_sshd(); }

  Target ssh_target() const {
    Target target = sshd().target("laptop", (m_dir / "backups").string());
    // One folder and one single file on purpose: the SSH check compares both, while the rclone
    // check takes only the folder and says that it skipped the file.
    target.sources = {(m_home / "Documents").string(), (m_home / "notes.txt").string()};
    target.exclude = {"*.tmp"};
    return target;
  }

  Target rclone_target(const std::string& name) const {
    Target target;
    target.name = name;
    target.backend = Backend::rclone;
    target.dest = (m_dir / "backups").string();
    target.port = 0;
    target.sources = {"~/Documents", "~/notes.txt"};
    target.exclude = {"*.tmp"};
    return target;
  }

  // An SSH target whose server refuses connections: every listing fails.
  Target unreachable() const {
    Target target = ssh_target();
    target.name = "gone";
    target.host = "127.0.0.1";
    target.port = static_cast<std::uint16_t>(test::free_port());
    return target;
  }

  // The port comes from the target, and `unreachable` may pick another one on each call. A test
  // must therefore keep one Target for both the command and the expected text.
  std::string refused(const Target& target) const {
    return fmt::format("ssh failed (exit 255): ssh: connect to host 127.0.0.1 port {}: "
                       "Connection refused",
                       target.port);
  }

  // The configuration holds just the given targets. Their order matters, since `check` without
  // `-t` reports them in that order.
  test::Console skarvel(const std::vector<Target>& targets, std::vector<std::string> args) const {
    Config config;
    config.targets = targets;
    return test::run_with_config(config, m_dir.path(), m_home, std::move(args));
  }

  // The caller chooses the snapshot name, so tests get fixed dates and a known order without
  // waiting for the clock. A failed assertion ends this helper, not the test.
  void ssh_backup(const Target& target, const std::string& name) const {
    test::Recorder console;
    const auto made = test::store_backup(target, name, DryRun::no, console);
    ASSERT_TRUE(made) << made.error().message();
  }

  // Here the backup picks the name and the caller gets it back. ASSERT macros need a void
  // function, so a failure is recorded with EXPECT and returned as an empty string, which callers
  // have to test before using the name.
  std::string rclone_backup(const Target& target) const {
    const auto made = test::store_backup(target);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : std::string();
  }

  // Expected once for each rclone target whose snapshot is compared, because `notes.txt` is a
  // source of them all. The path is the expanded one, not `~/notes.txt`.
  std::string skipped_notes() const {
    return fmt::format("    skipped {} (rclone verify supports directory sources)",
                       (m_home / "notes.txt").string());
  }

  // Has to stay the first member: `m_home` and `m_rclone_config` are initialised from it, and
  // members are built in declaration order and destroyed in reverse, so the folder also outlives
  // them.
  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
};

TEST_F(ListCheck, ListShowsSnapshotsNewestFirst) {
  SKARVEL_REQUIRE_SERVICE(sshd().ok(), sshd().error());
  const Target laptop = ssh_target();
  ssh_backup(laptop, "2024-03-06T21-00-00");
  ssh_backup(laptop, "2024-03-07T21-05-09");
  // Next to `latest`: a work directory of a run in progress and a folder of the user's.
  fs::create_directories(m_dir / "backups/laptop/.incomplete-2024-03-08T00-00-00");
  fs::create_directories(m_dir / "backups/laptop/old");

  // Written by hand instead of backed up: for a plain rclone target a snapshot is just a folder
  // with a timestamp name under `dest/<target name>`.
  const fs::path cloud = m_dir / "backups/cloud";
  test::write_file(cloud / "2024-03-06T21-00-00/Documents/a.txt", "a");
  test::write_file(cloud / "2024-03-07T21-05-09/Documents/a.txt", "a");
  test::write_file(cloud / "2024-03-08T00-00-00/Documents/a.txt", "half");
  // Marks the folder of the same name as unfinished. Without this file 2024-03-08 would be the
  // newest snapshot and the count would be 3 instead of 2.
  test::write_file(cloud / "2024-03-08T00-00-00.incomplete", "");
  test::write_file(cloud / "notes.txt", "");
  fs::create_directories(cloud / "old");

  Target never_ssh = ssh_target();
  // The target name selects the folder under `backups`, so nothing exists for this one. The server
  // answers, so the missing folder counts as zero snapshots and not as an error.
  never_ssh.name = "fresh";
  // Both backends must give the same lines after the title: newest first, although the snapshots
  // were made oldest first, then a blank line and the count.
  const Lines two = {"  2024-03-07T21-05-09", "  2024-03-06T21-00-00", "", "2 snapshot(s)"};
  const struct {
    const char* label;
    Target target;
    std::string title;
    Lines rest;
  } cases[] = {
      {"ssh", laptop, fmt::format("Snapshots for laptop ({}@{}):", sshd().user(), sshd().address()),
       two},
      {"rclone", rclone_target("cloud"),
       fmt::format("Snapshots for cloud (rclone {}):", cloud.string()), two},
      {"rclone root not made yet",
       rclone_target("empty"),
       fmt::format("Snapshots for empty (rclone {}/empty):", (m_dir / "backups").string()),
       {"  (none)", "", "0 snapshot(s)"}},
      {"ssh target never backed up",
       never_ssh,
       fmt::format("Snapshots for fresh ({}@{}):", sshd().user(), sshd().address()),
       {"  (none)", "", "0 snapshot(s)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto console = skarvel({c.target}, {"list", "-t", c.target.name});
    Lines expected = {c.title};
    expected.insert(expected.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(console.out, expected);
    EXPECT_EQ(console.err, Lines{});
    EXPECT_EQ(console.code, 0);
  }
}

TEST_F(ListCheck, ListFailures) {
  const Target gone = unreachable();
  // rclone destinations that cannot be listed: a remote that is not configured, an FTP server
  // and a WebDAV server that are not there. None of them is an empty target.
  const int closed = test::free_port();
  Target no_remote = rclone_target("noremote");
  // With a host, the rclone backend reads it as the name of a remote, giving
  // `nosuchremote:backups/noremote`. Without one, as `rclone_target` leaves it, `dest` is a local
  // path.
  no_remote.host = "nosuchremote";
  no_remote.dest = "backups";
  Target ftp_down = rclone_target("ftpdown");
  ftp_down.backend = Backend::ftp;
  ftp_down.host = "127.0.0.1";
  ftp_down.port = static_cast<std::uint16_t>(closed);
  ftp_down.user = "bob";
  ftp_down.dest = "backups";
  Target dav_down = rclone_target("davdown");
  // This remote exists only through the `RCLONE_CONFIG_DEADDAV_*` variables handed to the command
  // below; rclone takes the remote's name from the middle part of the variable name.
  dav_down.host = "deaddav";
  dav_down.dest = "backups";
  const struct {
    const char* label;
    std::string name;
    std::string error;
  } cases[] = {
      {"unknown target", "nas", "error: no target named 'nas'"},
      {"listing fails", "gone", "error: " + refused(gone)},
      {"rclone remote not configured", "noremote",
       "error: could not list nosuchremote:backups/noremote: didn't find section in config file"},
      {"ftp server down", "ftpdown",
       fmt::format("error: could not list :ftp:backups/ftpdown: NewFs: failed to make FTP "
                   "connection to \"127.0.0.1:{0}\": dial tcp 127.0.0.1:{0}: connect: connection "
                   "refused",
                   closed)},
      {"webdav server down", "davdown",
       fmt::format("error: could not list deaddav:backups/davdown: read metadata failed: Propfind "
                   "\"http://127.0.0.1:{0}/backups/davdown\": dial tcp 127.0.0.1:{0}: connect: "
                   "connection refused",
                   closed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Config config;
    // Every case gets the same five targets, so `-t` has to pick exactly one: a failure of any
    // other would add a second error line.
    config.targets = {rclone_target("cloud"), gone, no_remote, ftp_down, dav_down};
    const auto console = test::run_with_config(
        config, m_dir.path(), m_home, {"list", "-t", c.name},
        {{"RCLONE_CONFIG_DEADDAV_TYPE", "webdav"},
         {"RCLONE_CONFIG_DEADDAV_URL", fmt::format("http://127.0.0.1:{}", closed)}});
    // Not even the title is printed, so a failed listing cannot be taken for an empty target,
    // which shows a title and "(none)".
    EXPECT_EQ(console.out, Lines{});
    EXPECT_EQ(console.err, Lines{c.error});
    EXPECT_EQ(console.code, 1);
  }
}

TEST_F(ListCheck, SshCheckMatchesThenReportsChangedFiles) {
  SKARVEL_REQUIRE_SERVICE(sshd().ok(), sshd().error());
  const Target laptop = ssh_target();
  const std::string older = "2024-03-06T21-00-00";
  const std::string newer = "2024-03-07T21-05-09";
  ssh_backup(laptop, older);
  // Changed between the two backups, so the older snapshot holds "aaaa" and the newer one the
  // revised text. Only the older one can differ in this file later.
  test::write_file(m_home / "Documents/a.txt", "aaaa, revised");
  ssh_backup(laptop, newer);

  // The excluded scratch file is in no snapshot and must not count as a difference.
  test::write_file(m_home / "Documents/new.tmp", "more scratch");
  // Without `--snapshot` the newest one is checked; the older would already differ in
  // `Documents/a.txt`.
  const auto same = skarvel({laptop}, {"check"});
  EXPECT_EQ(same.out, (Lines{"== laptop — verifying snapshot " + newer + " ==", verified_line}));
  EXPECT_EQ(same.err, Lines{});
  EXPECT_EQ(same.code, 0);

  // "note" and "NOTE" are both 4 bytes and the time is kept, so rsync's usual comparison of size
  // and time would pass over it.
  rewrite_keeping_size_and_time(m_home / "notes.txt", "NOTE");
  const auto changed = skarvel({laptop}, {"check"});
  EXPECT_EQ(changed.out,
            (Lines{"== laptop — verifying snapshot " + newer + " ==", "    differs: notes.txt",
                   fmt::format(fmt::runtime(differ_line), 1)}));
  // A difference is a finding, not a failure: the exit code stays 0. Code 1 is for targets that
  // could not be verified.
  EXPECT_EQ(changed.code, 0);

  // The older snapshot is compared with today's sources, not with the newer snapshot. Both
  // `notes.txt` and the revised `a.txt` differ, which makes 2.
  const auto named = skarvel({laptop}, {"check", "--snapshot", older});
  EXPECT_EQ(named.out,
            (Lines{"== laptop — verifying snapshot " + older + " ==", "    differs: notes.txt",
                   "    differs: Documents/a.txt", fmt::format(fmt::runtime(differ_line), 2)}));
  EXPECT_EQ(named.err, Lines{});
  EXPECT_EQ(named.code, 0);
}

// A name that is not a snapshot of the target fails that target; a listing that fails during
// the lookup fails it the same way; the other targets are still checked.
TEST_F(ListCheck, SnapshotThatIsNotThere) {
  SKARVEL_REQUIRE_SERVICE(sshd().ok(), sshd().error());
  const Target laptop = ssh_target();
  const Target cloud = rclone_target("cloud");
  const std::string name = rclone_backup(cloud);
  ASSERT_FALSE(name.empty());
  ssh_backup(laptop, "2024-03-07T21-05-09");
  const Target gone = unreachable();
  // Has the proper timestamp form, so it is the lookup on the target that must reject it and not
  // the shape of the name.
  const std::string missing = "2020-01-01T00-00-00";

  const struct {
    const char* label;
    std::vector<Target> targets;
    std::string snapshot;
    Lines out;
    Lines err;
  } cases[] = {
      {"ssh",
       {laptop},
       missing,
       {"== laptop — verifying snapshot " + missing + " =="},
       {"  no snapshot '" + missing + "' on target 'laptop'"}},
      {"rclone",
       {cloud},
       missing,
       {"== cloud — verifying snapshot " + missing + " =="},
       {"  no snapshot '" + missing + "' on target 'cloud'"}},
      {"listing fails, the next target is checked",
       {gone, cloud},
       name,
       {"== gone — verifying snapshot " + name + " ==",
        "== cloud — verifying snapshot " + name + " ==", skipped_notes(), verified_line},
       {"  " + refused(gone)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto console = skarvel(c.targets, {"check", "-s", c.snapshot});
    EXPECT_EQ(console.out, c.out);
    Lines err = c.err;
    // Exactly one target fails in each case, so the count is 1 even where two are checked, and the
    // success of `cloud` does not turn the exit code back to 0.
    err.emplace_back("error: 1 target(s) could not be verified");
    EXPECT_EQ(console.err, err);
    EXPECT_EQ(console.code, 1);
  }
}

TEST_F(ListCheck, TargetsWithoutSnapshotsAndFailedListings) {
  const Target cloud = rclone_target("cloud");
  const std::string name = rclone_backup(cloud);
  ASSERT_FALSE(name.empty());

  // A target with no snapshots is reported and passed over; it does not count as failed, so the
  // exit code is 0.
  const auto first_empty = skarvel({rclone_target("empty"), cloud}, {"check"});
  EXPECT_EQ(first_empty.out, (Lines{"== empty ==", "  no snapshots to verify",
                                    "== cloud — verifying snapshot " + name + " ==",
                                    skipped_notes(), verified_line}));
  EXPECT_EQ(first_empty.err, Lines{});
  EXPECT_EQ(first_empty.code, 0);

  // A failed listing fails its own target; the next one is still checked.
  const Target gone = unreachable();
  // No snapshot is named, so the header depends on the listing. When that fails the header stays
  // `== gone ==`, unlike in the test above, where the name was known beforehand.
  const auto failed = skarvel({gone, cloud}, {"check"});
  EXPECT_EQ(failed.out, (Lines{"== gone ==", "== cloud — verifying snapshot " + name + " ==",
                               skipped_notes(), verified_line}));
  EXPECT_EQ(failed.err, (Lines{"  " + refused(gone), "error: 1 target(s) could not be verified"}));
  EXPECT_EQ(failed.code, 1);
}

// A same-size change with the old modification time, on every kind of rclone destination:
// only a comparison of content finds it, whatever hashes the destination offers.
struct Destination {
  // Also becomes the last part of the test's name, so it must be unique and use only letters,
  // digits and underscores.
  const char* name;
  enum class Kind { local, webdav, ftp } kind;
  const char* vendor; // WebDAV vendor
  // Independent of `kind`: it puts rclone's crypt layer over whichever destination was set up.
  bool encrypted;
};

// GoogleTest finds this by argument lookup and shows the name when a case fails, instead of
// dumping the bytes of the struct.
void PrintTo(const Destination& destination, std::ostream* os) { *os << destination.name; }

class RcloneCheckDestinations : public ListCheck,
                                public ::testing::WithParamInterface<Destination> {};

TEST_P(RcloneCheckDestinations, SameSizeChangeIsFound) {
  const Destination& d = GetParam();
  const fs::path served = m_dir / "served";
  fs::create_directories(served);
  test::ScopedEnv env;
  // The target refers to these by `env:` name, so they must be set before the backup and stay set
  // through both checks.
  env.set("SKARVEL_TEST_FTP_PW", "ftp pass").set("SKARVEL_TEST_CRYPT_PW", "crypt passphrase");

  Target target = rclone_target("cloud");
  // Optional, so that only the server a case needs is started; declared outside the switch, so
  // that it keeps running for the backup and both checks.
  std::optional<test::WebDavServer> dav;
  std::optional<test::FtpServer> ftp;
  switch (d.kind) {
  case Destination::Kind::local:
    target.dest = served.string();
    break;
  case Destination::Kind::webdav: {
    dav.emplace(served, m_dir.path());
    SKARVEL_REQUIRE_SERVICE(dav->ready(), "rclone serve webdav: " + dav->log());
    for (const auto& [name, value] : dav->remote_env()) {
      env.set(name, value);
    }
    // Set after the loop, so it replaces any vendor that `remote_env()` brought along. rclone
    // decides by vendor which features, hashes among them, it expects from the server.
    env.set("RCLONE_CONFIG_DAV_VENDOR", d.vendor);
    target.host = "dav";
    target.dest = "backups";
    break;
  }
  case Destination::Kind::ftp:
    ftp.emplace(served, "bob", "ftp pass", m_dir.path());
    SKARVEL_REQUIRE_SERVICE(ftp->ready(), "pyftpdlib: " + ftp->log());
    target.backend = Backend::ftp;
    target.host = "127.0.0.1";
    target.port = static_cast<std::uint16_t>(ftp->port());
    target.user = "bob";
    target.password = "env:SKARVEL_TEST_FTP_PW";
    target.dest = "/backups/";
    break;
  }
  if (d.encrypted) {
    target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
  }

  const std::string name = rclone_backup(target);
  ASSERT_FALSE(name.empty());
  const std::string header = "== cloud — verifying snapshot " + name + " ==";

  // The excluded file was never uploaded; a new one appears as well. Neither is a difference.
  test::write_file(m_home / "Documents/more.tmp", "x");
  const auto same = skarvel({target}, {"check"});
  EXPECT_EQ(same.out, (Lines{header, skipped_notes(), verified_line}));
  EXPECT_EQ(same.err, Lines{});
  EXPECT_EQ(same.code, 0);

  // "aaaa" becomes "bbbb": 4 bytes again, with the old time.
  rewrite_keeping_size_and_time(m_home / "Documents/a.txt", "bbbb");
  const auto changed = skarvel({target}, {"check"});
  // For rclone the check gives a count for each source folder rather than the paths, and the
  // closing line carries the total, here 1.
  EXPECT_EQ(changed.out, (Lines{header, "    1 difference(s) under Documents", skipped_notes(),
                                fmt::format(fmt::runtime(differ_line), 1)}));
  EXPECT_EQ(changed.err, Lines{});
  EXPECT_EQ(changed.code, 0);
}

// The encrypted rows matter because a crypt remote offers no hashes of its own, so the content
// itself has to be compared; plain FTP has none to offer either.
INSTANTIATE_TEST_SUITE_P(
    Destinations, RcloneCheckDestinations,
    ::testing::Values(Destination{"local", Destination::Kind::local, "", false},
                      Destination{"plain_webdav", Destination::Kind::webdav, "other", false},
                      Destination{"webdav_owncloud", Destination::Kind::webdav, "owncloud", false},
                      Destination{"ftp", Destination::Kind::ftp, "", false},
                      Destination{"encrypted_local", Destination::Kind::local, "", true},
                      Destination{"encrypted_ftp", Destination::Kind::ftp, "", true}),
    [](const ::testing::TestParamInfo<Destination>& param) {
      return std::string(param.param.name);
    });

} // namespace
} // namespace skarvel
