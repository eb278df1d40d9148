// What `run` and `restore` show people, end to end on every backend with the real tools: the
// closing line of each target with the figures of a known data set, silence under -q, and the
// tools' progress meters on a terminal (a pseudo-terminal here) and nowhere else.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test::lines_of;

enum class Kind { ssh, local, rclone, ftp, encrypted };

struct BackendCase {
  std::string name;
  Kind kind;
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

bool uses_rsync(Kind kind) { return kind == Kind::ssh || kind == Kind::local; }

// The lines the program prints before each tool call.
Lines commands_of(const std::string& out) {
  Lines commands;
  for (const auto& line : lines_of(out)) {
    if (line.starts_with("$ ")) {
      commands.push_back(line);
    }
  }
  return commands;
}

// The closing lines of targets among `out`.
Lines summaries_of(const std::string& out) {
  Lines found;
  for (const auto& line : lines_of(out)) {
    if (line.starts_with("  done in ")) {
      found.push_back(line);
    }
  }
  return found;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One target of each kind backing up "~/data": three regular files of 2,048, 1,500,000 and 6
// bytes (1,502,054 bytes, "1.4 MiB"), in two folders.
class Output : public ::testing::TestWithParam<BackendCase> {
protected:
  static void TearDownTestSuite() { s_sshd.reset(); }

  void SetUp() override {
    test::write_file(m_env.home() / "data/b.bin", std::string(2048, 'b'));
    test::write_file(m_env.home() / "data/big.bin", std::string(1'500'000, 'x'));
    test::write_file(m_env.home() / "data/sub/a.txt", "alpha\n");
    m_env.set("SKARVEL_TEST_FTP_PW", "ftp pass");
    m_env.set("SKARVEL_TEST_CRYPT_PW", "crypt passphrase");

    Target& t = m_target;
    t.name = "box";
    t.sources = {"~/data"};
    switch (GetParam().kind) {
    case Kind::ssh:
      if (!s_sshd) {
        s_sshd = std::make_unique<test::Sshd>();
      }
      SKARVEL_REQUIRE_SERVICE(s_sshd->ok(), s_sshd->error());
      t = s_sshd->target("box", (m_env.dir() / "backups").string());
      t.sources = {"~/data"};
      break;
    case Kind::local:
      m_drive = std::make_unique<test::Disk>(m_env.dir() / "media/usb", "64m");
      SKARVEL_REQUIRE_SERVICE(m_drive->ok(), m_drive->error());
      t.backend = Backend::local;
      t.dest = (m_env.dir() / "media/usb").string();
      break;
    case Kind::rclone:
    case Kind::encrypted:
      t.backend = Backend::rclone;
      t.port = 0;
      t.dest = (m_env.dir() / "dest").string();
      if (GetParam().kind == Kind::encrypted) {
        t.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
      }
      break;
    case Kind::ftp:
      fs::create_directories(m_env.dir() / "ftp");
      m_ftp =
          std::make_unique<test::FtpServer>(m_env.dir() / "ftp", "bob", "ftp pass", m_env.dir());
      SKARVEL_REQUIRE_SERVICE(m_ftp->ready(), "pyftpdlib: " + m_ftp->log());
      t.backend = Backend::ftp;
      t.host = "127.0.0.1";
      t.port = static_cast<std::uint16_t>(m_ftp->port());
      t.user = "bob";
      t.password = "env:SKARVEL_TEST_FTP_PW";
      t.dest = "/backups";
      break;
    }
    Config config;
    config.notify = false;
    config.targets = {t};
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // `skarvel -c {config} {args}` on a pseudo-terminal.
  process::Exit on_terminal(const Lines& args) const {
    return test::run_on_pty(m_env.with_config(args), m_env.env(), m_env.dir());
  }

  // The option that turns the tool's meter on, as it shows in the tool's command line.
  std::string meter() const {
    return uses_rsync(GetParam().kind) ? " --info=progress2 " : " --progress ";
  }

  static std::unique_ptr<test::Sshd> s_sshd;
  test::RunEnv m_env;
  Target m_target;
  std::unique_ptr<test::Disk> m_drive;
  std::unique_ptr<test::FtpServer> m_ftp;
};

std::unique_ptr<test::Sshd> Output::s_sshd;

TEST_P(Output, EachTargetEndsWithWhatItTransferred) {
  const auto dry = m_env.skarvel({"run", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  const Lines dry_out = lines_of(dry.out);
  EXPECT_TRUE(test::is_summary(dry_out.back(), "3 files, 1.4 MiB would send")) << dry.out;
  EXPECT_EQ(summaries_of(dry.out).size(), 1U) << dry.out;

  const auto first = m_env.skarvel({"run"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_TRUE(test::is_summary(lines_of(first.out).back(), "3 files, 1.4 MiB sent")) << first.out;
  EXPECT_EQ(summaries_of(first.out).size(), 1U) << first.out;

  // Unchanged files: rsync links them to the previous snapshot and sends nothing; rclone copies
  // them again (no copies on the server side here).
  test::next_second();
  const auto second = m_env.skarvel({"run"});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_TRUE(test::is_summary(lines_of(second.out).back(), uses_rsync(GetParam().kind)
                                                                ? "0 files, 0 B sent"
                                                                : "3 files, 1.4 MiB sent"))
      << second.out;
}

// For cron: a healthy run and a restore say nothing at all, though the tools ran as always.
TEST_P(Output, QuietRunAndRestorePrintNothing) {
  const auto run = m_env.skarvel({"-q", "run"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(m_env.history().size(), 1U);

  const fs::path to = m_env.dir() / "restored";
  const auto restore = m_env.skarvel({"restore", "-q", "-t", "box", "--to", to.string()});
  EXPECT_EQ(restore.code, 0) << restore.err;
  EXPECT_EQ(restore.out, "");
  EXPECT_EQ(restore.err, "");
  EXPECT_EQ(test::read_file(to / "data/sub/a.txt"), "alpha\n");
  EXPECT_EQ(fs::file_size(to / "data/big.bin"), 1'500'000U);
}

// A quiet restore that fails says why in one line; where rsync found nothing to copy, in its
// own words, since its lines above were not shown.
TEST_P(Output, QuietRestoreThatFailsSaysWhy) {
  ASSERT_EQ(m_env.skarvel({"-q", "run"}).code, 0);
  const fs::path to = m_env.dir() / "restored";
  const auto restore = m_env.skarvel(
      {"-q", "restore", "-t", "box", "--path", "data/missing.txt", "--to", to.string()});
  EXPECT_EQ(restore.code, 1);
  EXPECT_EQ(restore.out, "");
  const Lines err = lines_of(restore.err);
  ASSERT_EQ(err.size(), 1U) << restore.err;
  EXPECT_TRUE(err[0].starts_with("error: ")) << err[0];
  EXPECT_TRUE(contains(err[0], "missing.txt")) << err[0];
  if (uses_rsync(GetParam().kind)) {
    EXPECT_TRUE(err[0].starts_with("error: rsync partial transfer (exit 23) — ")) << err[0];
    EXPECT_TRUE(err[0].ends_with(": No such file or directory (2)")) << err[0];
    EXPECT_FALSE(contains(err[0], "See the rsync errors above")) << err[0];
  }
}

TEST_P(Output, ProgressOnlyOnATerminal) {
  // Asked for where standard output is not a terminal: accepted, and nothing changes.
  const auto piped = m_env.skarvel({"run", "--progress"});
  ASSERT_EQ(piped.code, 0) << piped.out << piped.err;
  ASSERT_FALSE(commands_of(piped.out).empty()) << piped.out;
  for (const auto& line : commands_of(piped.out)) {
    EXPECT_FALSE(contains(line, meter())) << line;
  }
  EXPECT_FALSE(contains(piped.out, "xfr#")) << piped.out;
  EXPECT_TRUE(test::is_summary(lines_of(piped.out).back(), "3 files, 1.4 MiB sent")) << piped.out;

  // On a terminal the copies run with the meter, and rsync's shows there.
  test::next_second();
  const auto shown = on_terminal({"run", "--progress"});
  ASSERT_EQ(shown.code, 0) << shown.out;
  const Lines copies = commands_of(shown.out);
  EXPECT_TRUE(std::ranges::any_of(copies, [&](const auto& line) {
    return contains(line, meter()) && (contains(line, "$ rsync ") || contains(line, " copy "));
  })) << shown.out;
  if (uses_rsync(GetParam().kind)) {
    // --info=progress2 writes "… 100% … (xfr#N, to-chk=0/M)" as it goes.
    EXPECT_TRUE(contains(shown.out, "to-chk=")) << shown.out;
  } else {
    // rclone has the terminal itself, so it redraws its display in place with escapes.
    EXPECT_TRUE(contains(shown.out, "\x1b[")) << shown.out;
  }
  EXPECT_EQ(summaries_of(shown.out).size(), 1U) << shown.out;

  // Never on a terminal either without the option, and never under -q.
  test::next_second();
  const auto plain = on_terminal({"run"});
  ASSERT_EQ(plain.code, 0) << plain.out;
  EXPECT_FALSE(contains(plain.out, meter())) << plain.out;
  EXPECT_FALSE(contains(plain.out, "to-chk=")) << plain.out;
  test::next_second();
  const auto quiet = on_terminal({"-q", "run", "--progress"});
  EXPECT_EQ(quiet.code, 0) << quiet.out;
  EXPECT_EQ(quiet.out, "");

  const fs::path to = m_env.dir() / "restored";
  const auto restore = on_terminal({"restore", "-t", "box", "--to", to.string(), "--progress"});
  ASSERT_EQ(restore.code, 0) << restore.out;
  EXPECT_TRUE(std::ranges::any_of(commands_of(restore.out), [&](const auto& line) {
    return contains(line, meter());
  })) << restore.out;
  EXPECT_EQ(test::read_file(to / "data/sub/a.txt"), "alpha\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, Output,
                         ::testing::Values(BackendCase{"ssh", Kind::ssh},
                                           BackendCase{"local", Kind::local},
                                           BackendCase{"rclone", Kind::rclone},
                                           BackendCase{"ftp", Kind::ftp},
                                           BackendCase{"encrypted", Kind::encrypted}),
                         [](const auto& param_info) { return param_info.param.name; });

// A quiet run that fails still says why, in the tool's words, and nothing else.
TEST(QuietFailure, SaysWhyInTheToolsWords) {
  test::RunEnv env;
  test::write_file(env.home() / "data/a.txt", "alpha\n");
  const int port = test::free_port();
  Target t;
  t.name = "nas";
  t.host = "127.0.0.1";
  t.port = static_cast<std::uint16_t>(port);
  t.user = "backup";
  t.dest = "/srv/backups";
  t.sources = {"~/data"};
  Config config;
  config.notify = false;
  config.targets = {t};
  ASSERT_TRUE(config.save(env.config()));

  const auto run = env.skarvel({"-q", "run"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  // The shared connection fails first, as it does when the tools are heard; the header is left
  // out, so the line names the target.
  EXPECT_EQ(run.err,
            fmt::format("  target 'nas': ssh failed (exit 255): ssh: connect to host "
                        "127.0.0.1 port {}: Connection refused\nerror: 1 target(s) failed\n",
                        port));
}

} // namespace
} // namespace skarvel
