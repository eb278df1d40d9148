// Targets marked `optional`: a drive that is not plugged in, or an SSH host whose server is
// stopped, is skipped — exit 0, no failure notification, no ping — while a destination that is
// there and fails still fails. Real rsync onto a real tmpfs drive, a real sshd on loopback.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

// Runs the built binary against targets marked optional and checks exit code, output, history,
// pings and notifications together. The fixture supplies a config environment, a ping server, a
// small source folder and a tmpfs drive that can be unplugged and plugged in again. Each test
// saves its targets to the config first, then runs the binary, which reads them from there. Pings
// and notifications pile up over a whole test, so the checks compare full lists rather than the
// effect of the last run.
class OptionalTarget : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_http.started(), "HTTP server for pings");
    SKARVEL_REQUIRE_SERVICE(m_disk.ok(), m_disk.error());
    test::write_file(m_src / "notes.txt", "buy milk\n");
  }

  Target usb() const {
    Target t;
    t.name = "usb";
    t.backend = Backend::local;
    t.dest = m_disk.path().string();
    t.sources = {m_src.string()};
    t.healthcheck = m_http.url("/ping/usb");
    t.optional = true;
    return t;
  }

  std::vector<std::string> pings() const { return m_http.paths(); }
  std::vector<std::string> notifications() const { return m_env.notifications(); }

  // Declaration order matters: the source folder and the drive take their paths from this
  // environment's directory, so it must be constructed before them, and it is destroyed after
  // them.
  test::RunEnv m_env;
  test::HttpServer m_http;
  fs::path m_src = m_env.dir() / "src";
  test::Disk m_disk{m_env.dir() / "media/usb", test::Disk::Kind::tmpfs};
};

TEST_F(OptionalTarget, AnUnpluggedDriveIsSkippedAndBacksUpOncePluggedIn) {
  m_env.save({usb()});
  ASSERT_TRUE(m_disk.unplug());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"run"}, {"-q", "run"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const auto run = m_env.skarvel(args);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    if (args.front() == "run") {
      EXPECT_EQ(test::lines_of(run.out),
                (std::vector<std::string>{
                    fmt::format("== usb (local {}/usb) ==", m_disk.path().string()),
                    fmt::format("  skipped: destination {0} is on the system disk, not on a "
                                "mounted drive — mount the drive, or create {0}/usb once to back "
                                "up to this folder anyway",
                                m_disk.path().string())}));
    } else {
      EXPECT_EQ(run.out, "");
    }
    // Checked in both passes, because a quiet run prints nothing and the history is then the only
    // trace of the skip.
    EXPECT_NE(m_env.history().back().find("skipped: destination"), std::string::npos)
        << m_env.history().back();
  }
  EXPECT_TRUE(pings().empty()) << fmt::format("{}", fmt::join(pings(), " "));
  EXPECT_TRUE(notifications().empty()) << fmt::format("{}", fmt::join(notifications(), "\n"));
  // With the drive away, this path is the bare mount point. A "usb" folder left here would count
  // as consent to back up to the system disk, as the skip message says.
  EXPECT_TRUE(fs::is_empty(m_disk.path()));

  ASSERT_TRUE(m_disk.plug_in());
  const auto plugged = m_env.skarvel({"run"});
  EXPECT_EQ(plugged.code, 0) << plugged.out << plugged.err;
  const std::string name = test::snapshot_of(plugged.out);
  EXPECT_EQ(test::read_file(m_disk.path() / "usb" / name / "src/notes.txt"), "buy milk\n");
  // Exactly one entry: the two skipped runs added none, and the backup pinged the plain address
  // without "/fail".
  EXPECT_EQ(pings(), std::vector<std::string>{"/ping/usb"});
}

TEST_F(OptionalTarget, ADestinationThatIsThereAndFailsStillFails) {
  // The local variable hides the method of the same name, so the call needs this->.
  Target usb = this->usb();
  // The drive stays plugged in here, so the missing source is what makes this target fail.
  usb.sources = {(m_env.dir() / "missing").string()};
  // A required target beside it, absent: it fails as always.
  Target required = this->usb();
  required.name = "other";
  required.optional = false;
  required.dest = (m_env.dir() / "nowhere").string();
  required.sources = {m_src.string()};
  required.healthcheck = m_http.url("/ping/other");
  m_env.save({usb, required});
  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.err.ends_with("error: 2 target(s) failed\n")) << run.err;
  // Both pings in config order show that the first failure did not keep the second target from
  // running.
  EXPECT_EQ(pings(), (std::vector<std::string>{"/ping/usb/fail", "/ping/other/fail"}));
  EXPECT_EQ(notifications().size(), 2U);
}

TEST_F(OptionalTarget, AStoppedSshServerIsSkipped) {
  // Held by pointer so that the test can stop the server midway by destroying it.
  auto sshd = std::make_unique<test::Sshd>();
  SKARVEL_REQUIRE_SERVICE(sshd->ok(), sshd->error());
  Target nas = sshd->target("nas", (m_env.dir() / "backups").string());
  nas.sources = {m_src.string()};
  nas.healthcheck = m_http.url("/ping/nas");
  nas.optional = true;
  // Through the shared connection and through each tool's own login.
  for (const bool multiplex : {true, false}) {
    SCOPED_TRACE(multiplex);
    nas.ssh_multiplex = multiplex;
    m_env.save({nas});
    // Only the first pass has a live server; it is stopped here for good, so the second pass goes
    // straight to the skip.
    if (multiplex) {
      // Reachable, it backs up.
      const auto run = m_env.skarvel({"run"});
      ASSERT_EQ(run.code, 0) << run.out << run.err;
      sshd.reset();
    }
    const auto run = m_env.skarvel({"run"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\n  skipped: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Connection refused"), std::string::npos) << run.out;
    // Still the single ping of the one successful backup, after the first skip and after the
    // second.
    EXPECT_EQ(pings(), std::vector<std::string>{"/ping/nas"});
  }
}

} // namespace
} // namespace skarvel
