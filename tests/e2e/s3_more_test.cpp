// The s3 backend with what every target has around its backups: the read-only view (`mount`),
// the lock, health-check pings and desktop notifications; an endpoint nothing listens on; a
// single file as a source. The built binary and the real rclone against a private Ceph
// gateway on 127.0.0.1, real curl against a recording HTTP server, the notify-send shim.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/ceph.hpp"
#include "tests/support/console.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test::lines_of;
using test::next_second;

bool mounted(const fs::path& dir) {
  return test::read_file("/proc/self/mountinfo").find(" " + dir.string() + " ") !=
         std::string::npos;
}

class S3More : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_gateway.ready(), m_gateway.log());
    m_env.set("S3_SECRET", test::CephGateway::secret_key);
    m_env.set("S3_CRYPT", "a passphrase of the tests");
    test::write_file(m_home / "Documents/a.txt", "alpha content");
    test::write_file(m_home / "Documents/sub/b.txt", "unchanged bytes");
    test::write_file(m_home / "notes.txt", "note content");
  }

  // The target "box" in the bucket `bucket`, encrypted or not.
  Target target(const std::string& bucket, bool encrypted = false) const {
    Target t = m_gateway.target("box", bucket + "/backups", "env:S3_SECRET");
    t.sources = {"~/Documents", "~/notes.txt"};
    if (encrypted) {
      t.crypt_password = "env:S3_CRYPT";
    }
    return t;
  }

  std::string backed_up() const {
    next_second();
    const auto run = m_env.skarvel({"run"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    return test::snapshot_of(run.out);
  }

  test::CephGateway m_gateway;
  test::RunEnv m_env;
  fs::path m_home = m_env.home();
};

// Every snapshot is a read-only folder of the view, with the bytes the source had; Ctrl-C
// takes the view down.
TEST_F(S3More, MountShowsTheSnapshotsAndTheirBytesUntilCtrlC) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    m_env.save({target(encrypted ? "mount-crypt" : "mount-plain", encrypted)});
    test::write_file(m_home / "Documents/a.txt", "alpha content");
    const std::string first = backed_up();
    test::write_file(m_home / "Documents/a.txt", "alpha changed");
    const std::string second = backed_up();

    const fs::path dir = m_env.dir() / (encrypted ? "view-crypt" : "view-plain");
    fs::create_directories(dir);
    test::BackgroundSkarvel view(m_env.with_config({"mount", "-t", "box", dir.string()}),
                                 m_env.env(), m_env.dir());
    ASSERT_TRUE(view.started());
    const bool shown = view.wait_until(
        [&] { return test::read_file(dir / second / "Documents/a.txt") == "alpha changed"; }, 60s);
    EXPECT_TRUE(shown) << view.out() << view.err();
    if (shown) {
      EXPECT_EQ(test::entries_of(dir), (Lines{first, second}));
      EXPECT_EQ(test::read_file(dir / first / "Documents/a.txt"), "alpha content");
      EXPECT_EQ(test::read_file(dir / first / "notes.txt"), "note content");
      // Read-only: nothing can be written through the view.
      const int fd =
          ::open((dir / first / "new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_LT(fd, 0);
      if (fd >= 0) {
        ::close(fd);
      }
    }
    view.signal(SIGINT, /*whole_group=*/true);
    const auto exit = view.wait(30s);
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    const auto out = lines_of(exit.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), fmt::format("mounting 2 snapshot(s) read-only at {0} — press Ctrl-C or "
                                       "run `fusermount3 -u {0}` to unmount",
                                       dir.string()));
    EXPECT_EQ(out.back(), fmt::format("unmounted {}", dir.string()));
    EXPECT_FALSE(mounted(dir));
    if (mounted(dir)) {
      (void)process::run({.argv = {"fusermount3", "-uz", dir.string()}});
    }
  }
}

// While a run uploads, a second run and a prune of the target are turned away and change
// nothing; the first one completes.
TEST_F(S3More, ARunWhileAnotherHoldsTheLockIsTurnedAway) {
  Target t = target("locked");
  t.bwlimit = "64k";
  t.retention = Retention{.keep_last = 5};
  m_env.save({t});
  test::write_file(m_home / "Documents/big.bin", test::incompressible(1024 * 1024));
  test::BackgroundSkarvel first(m_env.with_config({"run"}), m_env.env(), m_env.dir());
  ASSERT_TRUE(first.wait_until(
      [&] { return first.out().find("$ rclone copy ") != std::string::npos; }, 30s))
      << first.out() << first.err();
  const std::string busy = "  target 'box' is busy — another Skarvel run (CLI or desktop app) "
                           "is already backing up or pruning it";
  for (const auto& [command, count] : {std::pair{"run", "error: 1 target(s) failed"},
                                       std::pair{"prune", "error: 1 target(s) failed to prune"}}) {
    SCOPED_TRACE(command);
    next_second();
    const auto turned_away = m_env.skarvel({command});
    EXPECT_EQ(turned_away.code, 1) << turned_away.out;
    EXPECT_EQ(lines_of(turned_away.err), (Lines{busy, count}));
  }
  const auto done = first.wait(60s);
  EXPECT_EQ(done.code, 0) << done.out << done.err;
  const std::string made = test::snapshot_of(done.out);
  const auto list = m_env.skarvel({"list", "-t", "box"});
  EXPECT_EQ(lines_of(list.out),
            (Lines{fmt::format("Snapshots for box (s3 {} locked/backups):", m_gateway.endpoint()),
                   "  " + made, "", "1 snapshot(s)"}));
}

// A good run pings the check and says so on the desktop; a failed one pings its failure with
// the reason and says that.
TEST_F(S3More, PingsAndNotificationsOfAGoodAndAFailedRun) {
  test::HttpServer http;
  SKARVEL_REQUIRE_SERVICE(http.started(), "HTTP server for pings");
  Target t = target("pinged");
  t.healthcheck = http.url("/ping/box");
  m_env.save({t});
  const std::string made = backed_up();
  ASSERT_FALSE(made.empty());

  m_env.set("S3_SECRET", "not-the-secret");
  next_second();
  const auto failed = m_env.skarvel({"run"});
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;

  const auto requests = http.requests();
  Lines pings;
  for (const auto& request : requests) {
    pings.push_back(request.method + " " + request.target);
  }
  EXPECT_EQ(pings, (Lines{"GET /ping/box", "POST /ping/box/fail"}));
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_NE(requests[1].body.find("SignatureDoesNotMatch"), std::string::npos) << requests[1].body;

  Lines notes;
  for (const auto& call : m_env.shim_calls()) {
    if (call.starts_with("notify-send")) {
      notes.push_back(call);
    }
  }
  ASSERT_EQ(notes.size(), 2U) << fmt::format("{}", fmt::join(notes, "\n"));
  EXPECT_EQ(notes[0], fmt::format("notify-send [-a] [Skarvel] [-u] [normal] [-i] [skarvel] "
                                  "[Backup complete — box] [snapshot {}]",
                                  made));
  EXPECT_TRUE(notes[1].starts_with("notify-send [-a] [Skarvel] [-u] [critical] [-i] "
                                   "[dialog-error] [Backup failed — box] ["))
      << notes[1];
  EXPECT_NE(notes[1].find("SignatureDoesNotMatch"), std::string::npos) << notes[1];
}

// An endpoint nothing listens on fails every command that needs it with rclone's own reason,
// at once rather than after rclone's S3 client has retried for minutes.
TEST_F(S3More, ARefusedEndpointFailsEachCommandWithRclonesReason) {
  Target t = target("refused");
  const int port = test::free_port();
  t.host = fmt::format("http://127.0.0.1:{}", port);
  m_env.save({t});
  const std::string reason =
      fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port);

  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1) << run.out;
  const auto run_err = lines_of(run.err);
  ASSERT_EQ(run_err.size(), 2U) << run.err;
  EXPECT_TRUE(run_err[0].starts_with("  could not list :s3:refused/backups/box: ")) << run.err;
  EXPECT_TRUE(run_err[0].ends_with(reason)) << run.err;
  EXPECT_EQ(run_err[1], "error: 1 target(s) failed");

  const auto list = m_env.skarvel({"list"});
  EXPECT_EQ(list.code, 1) << list.out;
  EXPECT_NE(list.err.find(reason), std::string::npos) << list.err;

  const auto verify = m_env.skarvel({"verify"});
  EXPECT_EQ(verify.code, 1) << verify.out;
  const auto checks = lines_of(verify.out);
  EXPECT_TRUE(std::ranges::any_of(checks, [&](const std::string& line) {
    return line.starts_with("  ✗ remote: ") && line.ends_with(reason);
  })) << verify.out;
}

// A file named as a source is copied on the server from the previous snapshot while it is
// unchanged, and uploaded again once it changed, also at the same size.
TEST_F(S3More, ASingleFileIsCopiedOnTheServerWhileUnchanged) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    m_env.save({target(encrypted ? "file-crypt" : "file-plain", encrypted)});
    (void)backed_up();
    next_second();
    const auto second = m_env.skarvel({"run"});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    const auto lines = lines_of(second.out);
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
      return line.starts_with("$ rclone copyto ") && line.find(" --copy-dest ") != line.npos;
    })) << second.out;
    EXPECT_TRUE(test::is_summary(lines.back(), "0 files, 0 B sent, 3 copied on the server"))
        << second.out;

    test::write_file(m_home / "notes.txt", "note changed");
    next_second();
    const auto third = m_env.skarvel({"run"});
    ASSERT_EQ(third.code, 0) << third.out << third.err;
    // "note changed", and the encryption's header and block tag around it.
    EXPECT_TRUE(test::is_summary(
        lines_of(third.out).back(),
        fmt::format("1 file, {} B sent, 2 copied on the server", encrypted ? 12 + 32 + 16 : 12)))
        << third.out;
    const fs::path to = m_env.dir() / (encrypted ? "back-crypt" : "back-plain");
    const auto restored = m_env.skarvel({"restore", "-t", "box", "--to", to.string()});
    ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
    EXPECT_EQ(test::tree_of(to), (std::map<std::string, std::string>{
                                     {"Documents/a.txt", "alpha content"},
                                     {"Documents/sub/b.txt", "unchanged bytes"},
                                     {"notes.txt", "note changed"},
                                 }));
    test::write_file(m_home / "notes.txt", "note content");
  }
}

} // namespace
} // namespace skarvel
