// The `run` command end to end for rclone and FTP targets: the built binary with the real
// rclone against local paths, `rclone serve webdav` and pyftpdlib, real curl for pings.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::lines_of;

using test::next_second;

using test::snapshot_of;

// Only the lines the program prints before each rclone call.
std::vector<std::string> commands_of(const std::string& out) {
  std::vector<std::string> commands;
  for (const auto& line : lines_of(out)) {
    if (line.starts_with("$ ")) {
      commands.push_back(line);
    }
  }
  return commands;
}

// Collects the last path component of each file and folder below dir, so a name found at two
// depths appears once. The error_code forms are needed because one caller polls a tree while a
// backup is still writing to it: a folder that is absent or vanishes ends the walk with what was
// gathered so far, where the plain iterator would throw.
std::set<std::string> names_under(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// Joins the contents of all regular files into one string, in whatever order the directory walk
// yields them, so a caller can search a whole tree with one find. Unlike names_under this walk
// throws on an absent folder, so a search for plain text can't pass just because there was nothing
// to read.
std::string all_bytes_under(const fs::path& dir) {
  std::string bytes;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      bytes += test::read_file(entry.path());
    }
  }
  return bytes;
}

// Builds the line a test expects from m_env.history(), where the time reads as the fixed letter T
// so that whole lines compare. The detail is pasted in without JSON escaping: a caller whose text
// holds double quotes has to escape it first, as the wrong-password test at the end does.
std::string history_line(const std::string& op, const std::string& target, bool ok,
                         const std::string& detail) {
  return fmt::format(R"({{"time":"T","op":"{}","target":"{}","ok":{},"detail":"{}"}})", op, target,
                     ok ? "true" : "false", detail);
}

// Fixture for targets that go through rclone. Each test gets its own home with three small files
// and an empty destination, builds targets with local() or ftp(), writes them with save() and then
// starts the program, which reads them back from the config file.
class RunRclone : public ::testing::Test {
protected:
  // The contents are 13, 15 and 12 bytes long, which is where the "3 files, 40 B sent" of the
  // first test comes from. Changing a text here changes that sum and the content checks further
  // down.
  void SetUp() override {
    test::write_file(m_home / "Documents/a.txt", "alpha content");
    test::write_file(m_home / "Documents/sub/b.txt", "unchanged bytes");
    test::write_file(m_home / "notes.txt", "note content");
    fs::create_directories(m_dest);
  }

  // The trailing slash on dest is part of what is tested: the expected paths join dest and name
  // with one slash. The sources start with "~", which the program expands to the home of m_env.
  // Tests that need a configured remote set host afterwards, so host "dav" with dest "backups"
  // becomes "dav:backups/<name>".
  Target local(const std::string& name) const {
    Target t;
    t.name = name;
    t.backend = Backend::rclone;
    t.dest = m_dest.string() + "/";
    t.port = 0;
    t.sources = {"~/Documents", "~/notes.txt"};
    return t;
  }

  // Starts from local() to share its sources, then replaces what differs. The password goes into
  // the config as given, so a caller may pass the secret itself or a reference such as "env:NAME"
  // or "keyring:". The port is narrowed to 16 bits and must already lie in that range.
  Target ftp(const std::string& name, int port, const std::string& user,
             const std::string& password) const {
    Target t = local(name);
    t.backend = Backend::ftp;
    t.host = "127.0.0.1";
    t.port = static_cast<std::uint16_t>(port);
    t.user = user;
    t.password = password;
    t.dest = "/backups/";
    return t;
  }

  // Replaces the whole config, so targets saved earlier in a test are gone. A failed ASSERT leaves
  // just this helper, not the test that called it; the test is marked as failed but runs on.
  void save(const std::vector<Target>& targets) const {
    Config config;
    config.targets = targets;
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // Has to stay the first member: the two paths below are initialized from it, and members are
  // initialized in the order of their declaration.
  test::RunEnv m_env;
  fs::path m_home = m_env.home();
  fs::path m_dest = m_env.dir() / "dest";
};

// Follows one local target through a good run and a failing one. The good run also has leftovers
// to clear, so the exact console output covers the cleanup line, the rclone calls in order and the
// closing lines.
TEST_F(RunRclone, LocalPathCommandsLayoutHistoryAndCleanup) {
  test::HttpServer http;
  SKARVEL_REQUIRE_SERVICE(http.started(), "HTTP server for pings");
  Target t = local("usb");
  // The URL ends in a slash on purpose of the last check: a good run requests it unchanged, a
  // failed one requests "/hc/usb/fail".
  t.healthcheck = http.url("/hc/usb/");
  save({t});
  const fs::path root = m_dest / "usb";
  // Left by an interrupted run: a marker with part of its folder, and a lone marker.
  test::write_file(root / "2020-01-01T00-00-00/Documents/a.txt", "partial");
  test::write_file(root / "2020-01-01T00-00-00.incomplete", "");
  // Each marker counts as one interrupted snapshot whether or not a folder belongs to it, hence
  // the "removed 2" expected below.
  test::write_file(root / "2020-01-02T00-00-00.incomplete", "");

  const auto run = m_env.skarvel({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string snap = snapshot_of(run.out);
  ASSERT_TRUE(snapshot::is_timestamp(snap)) << run.out;
  const std::string h = m_home.string();
  const std::string s = root.string() + "/" + snap;
  const auto out = lines_of(run.out);
  ASSERT_FALSE(out.empty());
  // 13 + 15 + 12 bytes of the three files make the 40 B. The summary goes through is_summary and
  // is left out of the exact comparison that follows.
  EXPECT_TRUE(test::is_summary(out.back(), "3 files, 40 B sent")) << out.back();
  // The order carries the meaning: the marker is created before the first copy and deleted after
  // the last one, so a run that stops anywhere between leaves a snapshot that is recognizable as
  // unfinished. A folder source goes through copy, a single file through copyto.
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.end() - 1),
            (std::vector<std::string>{
                fmt::format("== usb (rclone {}) ==", root.string()),
                "  removed 2 interrupted snapshot(s)", "$ rclone touch " + s + ".incomplete",
                "$ rclone copy -v --links --create-empty-src-dirs -- " + h + "/Documents " + s +
                    "/Documents",
                "$ rclone copyto -v --links -- " + h + "/notes.txt " + s + "/notes.txt",
                "$ rclone deletefile " + s + ".incomplete", "snapshot " + snap + " complete"}));
  // Being a full set, this also proves absence: neither the two old names nor a marker of the new
  // run is left under the target's root.
  EXPECT_EQ(names_under(root), (std::set<std::string>{snap, "Documents", "a.txt", "sub", "b.txt",
                                                      "notes.txt", "skarvel-owner"}));
  EXPECT_EQ(test::read_file(root / snap / "Documents/sub/b.txt"), "unchanged bytes");
  EXPECT_EQ(test::read_file(root / snap / "notes.txt"), "note content");
  EXPECT_EQ(m_env.history(),
            std::vector<std::string>{history_line("backup", "usb", true, "snapshot " + snap)});
  ASSERT_EQ(http.requests().size(), 1U);
  EXPECT_EQ(http.requests()[0].target, "/hc/usb/");

  // A failure pings "/fail" without doubling the slash.
  next_second();
  // The new source comes last in the list, after the two that exist. The exit status 3 expected
  // below is rclone's code for a directory that was not found.
  t.sources.push_back("~/missing-dir");
  save({t});
  const auto failed = m_env.skarvel({"run"});
  EXPECT_EQ(failed.code, 1);
  const std::string missing = "rclone failed (exit 3): Failed to copy: directory not found";
  EXPECT_TRUE(failed.err.ends_with("  " + missing + "\nerror: 1 target(s) failed\n")) << failed.err;
  // The first run already wrote a history line, so the failure is looked up at the back. Its
  // detail is the console text without the two leading spaces.
  EXPECT_EQ(m_env.history().back(), history_line("backup", "usb", false, missing));
  ASSERT_EQ(http.requests().size(), 2U);
  EXPECT_EQ(http.requests()[1].target, "/hc/usb/fail");
}

// The destination fills up in the middle of the run: the console shows rclone's complaints as
// they come, and the history, the notification and the failure ping get its last word.
TEST_F(RunRclone, CopyThatFailsMidRunSaysWhyEverywhere) {
  test::HttpServer http;
  SKARVEL_REQUIRE_SERVICE(http.started(), "HTTP server for pings");
  const test::Disk full(m_dest, "1m");
  SKARVEL_REQUIRE_SERVICE(full.ok(), full.error());
  // Three mebibytes can't fit on the disk of "1m" mounted over the destination, and the two small
  // text files can't cause the failure themselves. The disk object has to live until the end of
  // the test.
  test::write_file(m_home / "Documents/big.bin", test::incompressible(3 * 1024 * 1024));
  Target t = local("usb");
  t.healthcheck = http.url("/hc/usb");
  save({t});

  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1);
  const std::string reason = "preallocate: file too big for remaining disk space";
  const std::string detail = "rclone failed (exit 1): Failed to copy: " + reason;
  // The console carries rclone's line with the level and the file name in front, while the detail
  // kept for the other channels starts at "Failed to copy" and gains the exit code instead.
  EXPECT_NE(run.err.find("ERROR : big.bin: Failed to copy: " + reason + "\n"), std::string::npos)
      << run.err;
  EXPECT_TRUE(run.err.ends_with("  " + detail + "\nerror: 1 target(s) failed\n")) << run.err;
  // Nothing after the failing copy ran.
  const auto commands = commands_of(run.out);
  // The two calls are the touch of the marker and the copy of Documents. The copyto of notes.txt
  // and the deletefile are absent, so the marker was not taken away from the half-filled snapshot.
  ASSERT_EQ(commands.size(), 2U) << run.out;
  EXPECT_TRUE(commands[1].starts_with("$ rclone copy -v --links --create-empty-src-dirs -- "))
      << commands[1];
  EXPECT_EQ(m_env.history(),
            std::vector<std::string>{history_line("backup", "usb", false, detail)});
  EXPECT_EQ(m_env.shim_calls(),
            std::vector<std::string>{"notify-send [-a] [Skarvel] [-u] [critical] [-i] "
                                     "[dialog-error] [Backup failed — usb] [" +
                                     detail + "]"});
  ASSERT_EQ(http.requests().size(), 1U);
  EXPECT_EQ(http.requests()[0].target, "/hc/usb/fail");
}

// Runs the program twice against each kind of WebDAV server. The first run has no earlier snapshot
// to copy from, so --copy-dest must be absent there in both cases; the second run shows whether
// the program uses it for this remote.
TEST_F(RunRclone, CopyDestOnlyWhereTheRemoteCopiesAndKeepsTimes) {
  struct Case {
    const char* name;
    const char* vendor;
    bool copy_dest;
  };
  const Case cases[] = {
      {"plain webdav: no times, full upload", "other", false},
      {"webdav with times: server-side copy", "owncloud", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per vendor gives the second case an empty server. With a shared one, its first run
    // would find the snapshots of the case before.
    const fs::path served = m_env.dir() / (std::string("dav-") + c.vendor);
    fs::create_directories(served);
    const test::WebDavServer server(served, m_env.dir());
    SKARVEL_REQUIRE_SERVICE(server.ready(), "rclone serve webdav: " + server.log());
    test::EnvPairs env = server.remote_env();
    // rclone reads options of a remote from variables named RCLONE_CONFIG_<REMOTE>_<OPTION>, so
    // this sets the vendor of "dav" without a config file. The vendor is the one thing that
    // differs between the cases.
    env.emplace_back("RCLONE_CONFIG_DAV_VENDOR", c.vendor);
    Target t = local("cloud");
    t.host = "dav";
    t.dest = "backups";
    save({t});

    const auto first = m_env.skarvel({"run"}, env);
    ASSERT_EQ(first.code, 0) << first.err;
    const std::string one = snapshot_of(first.out);
    EXPECT_EQ(first.out.find("--copy-dest"), std::string::npos);
    // An interrupted snapshot newer than the complete one is never the previous snapshot.
    // Planted through the server, whose directory cache would not see files put beside it.
    test::EnvPairs rclone_env = env;
    rclone_env.emplace_back("RCLONE_CONFIG", (m_env.dir() / "rclone.conf").string());
    // The planted name sorts after that of the first run, so picking the previous snapshot by name
    // alone would choose it. The copyto creates its folder and the touch its marker; the second
    // run is expected to ignore it as a source and to delete both.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"copyto", (m_home / "notes.txt").string(),
                                   "dav:backups/cloud/2099-01-01T00-00-00/Documents/a.txt"},
          std::vector<std::string>{"touch", "dav:backups/cloud/2099-01-01T00-00-00.incomplete"}}) {
      process::Command plant{.argv = {"rclone"}, .env = rclone_env};
      plant.argv.insert(plant.argv.end(), args.begin(), args.end());
      const auto planted = process::run(plant);
      // When rclone could not be started there is no result to read, so the message checks before
      // it takes the error text.
      ASSERT_TRUE(planted && planted->code == 0) << (planted ? planted->err : "");
    }

    next_second();
    // The new text has the same 13 bytes of length as the old one, so size alone does not reveal
    // the change. Were the file taken from the previous snapshot by mistake, the new snapshot
    // would hold "alpha content" and the check below would fail.
    test::write_file(m_home / "Documents/a.txt", "ALPHA content");
    const auto second = m_env.skarvel({"run"}, env);
    ASSERT_EQ(second.code, 0) << second.err;
    const std::string two = snapshot_of(second.out);
    const std::string s = "dav:backups/cloud/" + two;
    // --copy-dest has to name the folder that mirrors the destination. For the folder source that
    // is Documents inside the previous snapshot.
    const std::string copy =
        c.copy_dest
            ? "$ rclone copy -v --links --create-empty-src-dirs --copy-dest dav:backups/cloud/" +
                  one + "/Documents -- " + m_home.string() + "/Documents " + s + "/Documents"
            : "$ rclone copy -v --links --create-empty-src-dirs -- " + m_home.string() +
                  "/Documents " + s + "/Documents";
    // For a single file the mirrored folder is the one that holds it, so here --copy-dest names
    // the top of the previous snapshot and not the file.
    const std::string copyto =
        c.copy_dest
            ? "$ rclone copyto -v --links --copy-dest dav:backups/cloud/" + one + " -- " +
                  m_home.string() + "/notes.txt " + s + "/notes.txt"
            : "$ rclone copyto -v --links -- " + m_home.string() + "/notes.txt " + s + "/notes.txt";
    EXPECT_EQ(commands_of(second.out),
              (std::vector<std::string>{"$ rclone touch " + s + ".incomplete", copy, copyto,
                                        "$ rclone deletefile " + s + ".incomplete"}));
    EXPECT_EQ(test::read_file(served / "backups/cloud" / two / "Documents/a.txt"), "ALPHA content");
    // The earlier snapshot keeps its own content, which shows that the second run wrote to a new
    // folder and did not change the one it copied from.
    EXPECT_EQ(test::read_file(served / "backups/cloud" / one / "Documents/a.txt"), "alpha content");
    EXPECT_FALSE(fs::exists(served / "backups/cloud/2099-01-01T00-00-00"));
    EXPECT_FALSE(fs::exists(served / "backups/cloud/2099-01-01T00-00-00.incomplete"));
    // Puts the first text back, because the next case expects "alpha content" in the snapshot of
    // its first run.
    test::write_file(m_home / "Documents/a.txt", "alpha content");
  }
}

TEST_F(RunRclone, FtpPasswordsInTheFileAndInTheEnvironment) {
  const fs::path served = m_env.dir() / "ftp";
  fs::create_directories(served);
  const test::FtpServer server(served, "bob", "s3cret ftp", m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "pyftpdlib: " + server.log());
  m_env.set("SKARVEL_TEST_FTP_PW", "s3cret ftp");
  struct Case {
    const char* name;
    std::string password;
  };
  const Case cases[] = {{"plain", "s3cret ftp"}, {"env:", "env:SKARVEL_TEST_FTP_PW"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes "offsite-plain" or "offsite-env" from the first letter of the case name, which keeps
    // the colon of "env:" out of the target name. Distinct names also give each case its own
    // folder on the shared server.
    const Target t = ftp(std::string("offsite-") + (c.name[0] == 'p' ? "plain" : "env"),
                         server.port(), "bob", c.password);
    save({t});
    const auto run = m_env.skarvel({"run"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const std::string snap = snapshot_of(run.out);
    EXPECT_EQ(lines_of(run.out).front(),
              fmt::format("== {} (ftp bob@127.0.0.1:/backups/) ==", t.name));
    // The leading slash of dest "/backups/" is gone in rclone's path, though the header line above
    // still shows dest as configured.
    EXPECT_EQ(commands_of(run.out).front(),
              "$ rclone touch :ftp:backups/" + t.name + "/" + snap + ".incomplete");
    EXPECT_EQ(test::read_file(served / "backups" / t.name / snap / "Documents/sub/b.txt"),
              "unchanged bytes");
    EXPECT_EQ(test::read_file(served / "backups" / t.name / snap / "notes.txt"), "note content");
    // Searches for the first word of the password alone, so a password cut or quoted at its space
    // would be found as well.
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos);
  }
}

TEST_F(RunRclone, FtpPasswordFromTheKeyring) {
  SKARVEL_REQUIRE_SERVICE(test::keyring_available(), "Secret Service on the session bus");
  const fs::path served = m_env.dir() / "ftp";
  fs::create_directories(served);
  const test::FtpServer server(served, "bob", "keyring ftp pw", m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "pyftpdlib: " + server.log());
  // The keyring outlives the test, so a fixed name could meet an entry stored by another run.
  const std::string name = test::unique_name("ftpkr");
  // The entry is stored under the target's name plus "/password". The config holds just
  // "keyring:", so the program has to derive the same entry from the target's name.
  ASSERT_TRUE(test::secret_tool_store(name + "/password", "keyring ftp pw"));
  save({ftp(name, server.port(), "bob", "keyring:")});
  // The keyring lives on the session bus of the test.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A null result of getenv is turned into an empty text first, since a string must not be built
  // from a null pointer.
  const auto run = m_env.skarvel({"run"}, {{"DBUS_SESSION_BUS_ADDRESS", bus ? bus : ""}});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string snap = snapshot_of(run.out);
  EXPECT_EQ(test::read_file(served / "backups" / name / snap / "notes.txt"), "note content");
}

TEST_F(RunRclone, AnonymousFtpNeedsNoPassword) {
  const fs::path served = m_env.dir() / "anon";
  fs::create_directories(served);
  const int port = test::free_port();
  // Started directly and not through FtpServer, which takes a user and a password. Without a user
  // pyftpdlib serves the anonymous login, and "-w" is needed because that login may otherwise only
  // read.
  const test::BackgroundServer server({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1",
                                       "-p", std::to_string(port), "-w", "-d", served.string()},
                                      port, m_env.dir() / "anon.log");
  SKARVEL_REQUIRE_SERVICE(server.ready(), "pyftpdlib: " + server.log());
  save({ftp("public", port, "anonymous", "")});
  const auto run = m_env.skarvel({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string snap = snapshot_of(run.out);
  EXPECT_EQ(test::read_file(served / "backups/public" / snap / "Documents/a.txt"), "alpha content");
}

// Backs up the same files through encryption, once to the FTP server and once to a local folder,
// then looks at the stored tree itself. Neither a name nor a content known from the home folder
// may appear in it.
TEST_F(RunRclone, EncryptedTargetsHoldNoPlainNameOrContent) {
  const fs::path served = m_env.dir() / "ftp";
  fs::create_directories(served);
  const test::FtpServer server(served, "bob", "ftp pw", m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "pyftpdlib: " + server.log());
  m_env.set("SKARVEL_TEST_CRYPT_PW", "crypt passphrase");
  struct Case {
    const char* name;
    Target target;
    // Where the stored files can be read from disk: the folder behind the FTP server or the local
    // destination.
    fs::path root;
  };
  Target over_ftp = ftp("sealed", server.port(), "bob", "ftp pw");
  Target over_local = local("vault");
  // Goes through pointers so that the settings reach the two targets themselves. The cases below
  // copy the targets, so this loop has to come before them.
  for (Target* t : {&over_ftp, &over_local}) {
    t->crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
    t->crypt_salt = "literal:pepper";
  }
  const Case cases[] = {{"over ftp", over_ftp, served}, {"over a local path", over_local, m_dest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save({c.target});
    const auto run = m_env.skarvel({"run"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const std::string snap = snapshot_of(run.out);
    // The command line names the encrypting remote, so the plain target and snapshot names are
    // expected here. Just the stored names are encrypted.
    EXPECT_EQ(commands_of(run.out).front(),
              "$ rclone touch kcrypt:" + c.target.name + "/" + snap + ".incomplete");
    const auto names = names_under(c.root);
    // names_under gives an empty set for an unreadable folder, and the checks below would then
    // pass without having looked at anything.
    ASSERT_FALSE(names.empty());
    for (const std::string& plain : {c.target.name, snap, std::string("Documents"),
                                     std::string("a.txt"), std::string("notes.txt")}) {
      EXPECT_FALSE(names.contains(plain)) << plain;
    }
    const std::string bytes = all_bytes_under(c.root);
    for (const char* content : {"alpha content", "unchanged bytes", "note content"}) {
      EXPECT_EQ(bytes.find(content), std::string::npos) << content;
    }
    EXPECT_EQ(run.out.find("crypt passphrase"), std::string::npos);
  }
}

// Takes one target through a complete run, a run ended by SIGTERM, a complete run, a SIGKILL and a
// prune. Both unfinished snapshots have to vanish, each by a different command, while the two
// complete ones stay.
TEST_F(RunRclone, InterruptedAndKilledRunsAreNeverSnapshotsAndAreCleanedUp) {
  const fs::path served = m_env.dir() / "dav";
  fs::create_directories(served);
  const test::WebDavServer server(served, m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "rclone serve webdav: " + server.log());
  test::EnvPairs env = m_env.env();
  for (const auto& pair : server.remote_env()) {
    env.push_back(pair);
  }
  env.emplace_back("RCLONE_CONFIG_DAV_VENDOR", "owncloud");
  Target t = local("cloud");
  t.host = "dav";
  t.dest = "backups";
  // Five is more than the two complete snapshots made here, so retention deletes nothing and what
  // disappears was removed for being interrupted.
  t.retention = Retention{.keep_last = 5};
  save({t});
  const fs::path root = served / "backups/cloud";
  auto skarvel = [&](const std::vector<std::string>& args) {
    return test::run_skarvel({.args = m_env.with_config(args), .cwd = m_env.dir(), .env = env});
  };
  // Starts a run, waits until it is copying, sends the signal, and returns the snapshot's name
  // with the way the program ended. The caller must have saved a bandwidth limit first, or the run
  // could finish before the signal arrives.
  auto slow_run = [&](int signal, bool whole_group) {
    next_second();
    test::BackgroundSkarvel run(m_env.with_config({"run"}), env, m_env.dir());
    std::string name;
    EXPECT_TRUE(run.wait_until(
        [&] {
          for (const auto& entry : names_under(root)) {
            // The marker appears before the first copy, so the Documents folder is awaited too:
            // then the signal falls into the transfer. A name like YYYY-MM-DDThh-mm-ss has 19
            // characters, so the cut at 19 drops ".incomplete".
            if (entry.ends_with(".incomplete") &&
                fs::exists(root / entry.substr(0, 19) / "Documents")) {
              name = entry.substr(0, 19);
              return true;
            }
          }
          return false;
        },
        20s))
        << run.out() << run.err();
    run.signal(signal, whole_group);
    const auto exit = run.wait(15s);
    return std::pair{name, exit};
  };

  const auto first = skarvel({"run"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string one = snapshot_of(first.out);

  // At the "64k" set below, 3 MiB need about 3072 / 64 = 48 seconds, well beyond the 20 seconds
  // slow_run waits. The file is added after the first run so that run stays quick.
  test::write_file(m_home / "Documents/big.bin", test::incompressible(3 * 1024 * 1024));
  t.bwlimit = "64k";
  save({t});
  // The signal goes to the program alone, so the program itself has to stop rclone, record the
  // interruption and exit with 1. The marker must stay behind.
  const auto [interrupted, stopped] = slow_run(SIGTERM, false);
  EXPECT_EQ(stopped.code, 1);
  EXPECT_TRUE(stopped.err.ends_with("  interrupted\nerror: interrupted\n")) << stopped.err;
  EXPECT_EQ(m_env.history().back(), history_line("backup", "cloud", false, "interrupted"));
  ASSERT_TRUE(fs::exists(root / (interrupted + ".incomplete")));

  // Not a snapshot, and not the previous one of the next run; that run removes it.
  next_second();
  t.bwlimit.clear();
  save({t});
  const auto next = skarvel({"run"});
  ASSERT_EQ(next.code, 0) << next.err;
  const std::string two = snapshot_of(next.out);
  // The source of unchanged files is the first, complete snapshot, although the interrupted one is
  // newer.
  EXPECT_NE(next.out.find("--copy-dest dav:backups/cloud/" + one + "/Documents -- "),
            std::string::npos)
      << next.out;
  EXPECT_NE(next.out.find("  removed 1 interrupted snapshot(s)\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / interrupted));
  EXPECT_FALSE(fs::exists(root / (interrupted + ".incomplete")));

  // A run killed outright leaves its marker; prune clears it and lists it nowhere.
  t.bwlimit = "64k";
  save({t});
  // The whole group is killed, because rclone would otherwise survive its parent and go on writing
  // to the server.
  const auto [killed, dead] = slow_run(SIGKILL, true);
  EXPECT_EQ(dead.signal, SIGKILL);
  ASSERT_TRUE(fs::exists(root / (killed + ".incomplete")));
  const auto pruned = skarvel({"prune"});
  ASSERT_EQ(pruned.code, 0) << pruned.err;
  // The full output shows that the interrupted snapshot is counted on its own line and is not
  // among the "2 kept".
  EXPECT_EQ(lines_of(pruned.out),
            (std::vector<std::string>{"== cloud (rclone dav:backups/cloud) ==",
                                      "  prune: removed 1 interrupted snapshot(s)",
                                      "  prune: nothing to delete (2 kept)"}));
  EXPECT_FALSE(fs::exists(root / killed));
  EXPECT_FALSE(fs::exists(root / (killed + ".incomplete")));
  EXPECT_TRUE(fs::exists(root / one));
  EXPECT_TRUE(fs::exists(root / two));
}

TEST_F(RunRclone, SecretsNeverShowOnACommandLineTheConsoleOrTheHistory) {
  const std::string ftp_pw = "Ftp-7421-only-in-env";
  const std::string crypt_pw = "Crypt-9182-only-in-env";
  const std::string salt = "Salt-3307-only-in-env";
  const fs::path served = m_env.dir() / "ftp";
  fs::create_directories(served);
  const test::FtpServer server(served, "bob", ftp_pw, m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "pyftpdlib: " + server.log());
  // At the "256k" below, 512 KiB take about two seconds. With a pause of 10 ms per pass that
  // leaves ample room for the more than 20 scans demanded at the end.
  test::write_file(m_home / "Documents/big.bin", test::incompressible(512 * 1024));
  Target t = ftp("sealed", server.port(), "bob", ftp_pw);
  // The passphrase and the FTP password stand in the config as plain values and the salt comes
  // through the environment, so both ways of supplying a secret are watched.
  t.crypt_password = crypt_pw;
  t.crypt_salt = "env:SKARVEL_TEST_SALT";
  t.bwlimit = "256k";
  save({t});
  test::EnvPairs env = m_env.env();
  env.emplace_back("SKARVEL_TEST_SALT", salt);

  test::BackgroundSkarvel run(m_env.with_config({"run"}), env, m_env.dir());
  std::size_t scans = 0;
  std::string seen;
  // Looks at the command lines of all processes for as long as the program runs, since a
  // short-lived child could show a secret for a moment. The last offending line is kept so that a
  // failure prints it.
  while (run.running()) {
    for (const auto& line : test::all_command_lines()) {
      // The test's own server was given the FTP password on its command line.
      if (line.starts_with("/usr/bin/python3 -m pyftpdlib ")) {
        continue;
      }
      for (const auto& secret : {ftp_pw, crypt_pw, salt}) {
        if (line.find(secret) != std::string::npos) {
          seen = line;
        }
      }
    }
    ++scans;
    std::this_thread::sleep_for(10ms);
  }
  const auto exit = run.wait();
  ASSERT_EQ(exit.code, 0) << exit.err;
  // Without a minimum number of scans, a program that ended at once would pass unobserved.
  EXPECT_GT(scans, 20U);
  EXPECT_EQ(seen, "");
  for (const auto& secret : {ftp_pw, crypt_pw, salt}) {
    EXPECT_EQ(exit.out.find(secret), std::string::npos);
    EXPECT_EQ(exit.err.find(secret), std::string::npos);
    EXPECT_EQ(test::read_file(m_env.history_file()).find(secret), std::string::npos);
  }
}

// Without an rclone configuration of the user's, rclone would say so on every start; with
// one, its remotes are still there for our targets.
TEST_F(RunRclone, RcloneConfigNoticeOnlyWhenTheUserHasNoFileAndTheirsIsUsed) {
  // No setting of rclone's configuration anywhere, as for a user who never made one.
  test::ScopedEnv unset;
  unset.set("RCLONE_CONFIG", std::nullopt).set("XDG_CONFIG_HOME", std::nullopt);
  m_env.unset("RCLONE_CONFIG");
  Target usb = local("usb");
  // With a retention the run goes on to prune, so the silence expected on standard error covers
  // those rclone calls as well.
  usb.retention = Retention{.keep_last = 1};
  save({usb});
  const auto quiet = m_env.skarvel({"run"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("Config file"), std::string::npos) << quiet.err;
  const auto listed = m_env.skarvel({"list", "-t", "usb"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.err, "");

  // The user's own file names the remote "mine"; a target on it works, and it is untouched.
  const std::string conf = fmt::format("[mine]\ntype = alias\nremote = {}\n", m_dest.string());
  // This is rclone's default place for its configuration once RCLONE_CONFIG and XDG_CONFIG_HOME
  // are unset.
  test::write_file(m_home / ".config/rclone/rclone.conf", conf);
  Target theirs = local("theirs");
  // The alias stands for m_dest, so "mine:sub" plus the target name leads to m_dest/sub/theirs,
  // where the snapshot is looked for.
  theirs.host = "mine";
  theirs.dest = "sub";
  save({theirs});
  const auto run = m_env.skarvel({"run"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::exists(m_dest / "sub/theirs" / snapshot_of(run.out) / "notes.txt")) << run.out;
  EXPECT_EQ(test::read_file(m_home / ".config/rclone/rclone.conf"), conf);
}

// A reader that goes away after the first bytes (`skarvel run | head -c 20`) does not stop the
// backup: the snapshot is made and recorded, and the run ends well.
TEST_F(RunRclone, AClosedOutputPipeDoesNotStopTheBackup) {
  save({local("usb")});
  const auto run = m_env.run_into_closed_pipe();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->code, 0) << run->err;
  const auto history = m_env.history();
  ASSERT_EQ(history.size(), 1U);
  // The snapshot's name would be read from the output, which nobody received, so the line is
  // compared up to the detail.
  EXPECT_TRUE(history[0].starts_with(R"({"time":"T","op":"backup","target":"usb","ok":true,)"))
      << history[0];
  // Counts finished snapshots by their names, since the folder also holds entries such as
  // skarvel-owner that are no snapshots.
  std::size_t snapshots = 0;
  for (const auto& entry : fs::directory_iterator(m_dest / "usb")) {
    snapshots += snapshot::is_timestamp(entry.path().filename().string()) ? 1 : 0;
  }
  EXPECT_EQ(snapshots, 1U);
}

TEST_F(RunRclone, WrongFtpPasswordFailsOnlyItsTarget) {
  const fs::path served = m_env.dir() / "ftp";
  fs::create_directories(served);
  const test::FtpServer server(served, "bob", "right", m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "pyftpdlib: " + server.log());
  // The failing target comes first, so a good result for "usb" proves that the run went on after
  // the failure.
  save({ftp("offsite", server.port(), "bob", "wrong"), local("usb")});
  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1);
  const auto history = m_env.history();
  ASSERT_EQ(history.size(), 2U);
  // The listing before the upload is refused, so nothing is started on the server.
  const std::string reason = "could not list :ftp:backups/offsite: NewFs: failed to make FTP "
                             "connection to \"127.0.0.1:" +
                             std::to_string(server.port()) + "\": 530 Authentication failed.";
  // The reason has double quotes around the address. Dumping it as JSON escapes them but also
  // wraps the whole text in quotes, and the substr takes off that outer pair. The console check
  // below uses the unescaped text.
  const std::string quoted = nlohmann::json(reason).dump();
  EXPECT_EQ(history[0],
            history_line("backup", "offsite", false, quoted.substr(1, quoted.size() - 2)));
  EXPECT_NE(run.err.find("  " + reason + "\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("$ rclone touch :ftp:backups/offsite/"), std::string::npos) << run.out;
  EXPECT_TRUE(run.err.ends_with("error: 1 target(s) failed\n")) << run.err;
  EXPECT_EQ(history[1], history_line("backup", "usb", true, "snapshot " + snapshot_of(run.out)));
  // Nothing was created on the server, not even the target's folder or a marker.
  EXPECT_TRUE(names_under(served).empty());
}

} // namespace
} // namespace skarvel
