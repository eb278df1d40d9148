// `skarvel diff` between snapshots of a tree that did not change, on every kind of target the
// explore tests use, and on rclone's WebDAV server told it is ownCloud (it lists md5 and sha1
// and second-precise times, but hands out no hash and keeps the upload times). The snapshots
// are made by the built binary's `run`, a second apart, so a time of upload differs from one
// snapshot to the next.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

enum class Kind { ssh, local, rclone_local, webdav, webdav_owncloud, ftp, encrypted };

struct KindCase {
  std::string name;
  Kind kind;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

constexpr std::time_t old_time = 1000000000;
constexpr std::time_t new_time = 1000000100;

class DiffUnchanged : public testing::TestWithParam<KindCase> {
protected:
  void SetUp() override {
    m_env.own_home(m_home.string())
        .set("SKARVEL_TEST_FTP_PW", "ftp pass")
        .set("SKARVEL_TEST_CRYPT_PW", "crypt passphrase");
    Target target;
    switch (GetParam().kind) {
    case Kind::ssh: {
      test::Sshd& sshd = test::shared_sshd();
      SKARVEL_REQUIRE_SERVICE(sshd.ok(), sshd.error());
      target = sshd.target("laptop", (m_dir / "backups").string());
      break;
    }
    case Kind::local:
      // A folder of this machine's disk, made a destination by creating its target folder.
      fs::create_directories(m_dir / "disk" / "usb");
      target.name = "usb";
      target.backend = Backend::local;
      target.dest = (m_dir / "disk").string();
      break;
    case Kind::rclone_local:
    case Kind::encrypted:
      target.name = "cloud";
      target.backend = Backend::rclone;
      target.dest = (m_dir / "dest").string();
      if (GetParam().kind == Kind::encrypted) {
        target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
      }
      break;
    case Kind::webdav:
    case Kind::webdav_owncloud:
      fs::create_directories(m_dir / "dav");
      m_webdav.emplace(m_dir / "dav", m_dir.path());
      SKARVEL_REQUIRE_SERVICE(m_webdav->ready(), "rclone serve webdav: " + m_webdav->log());
      for (const auto& [name, value] : m_webdav->remote_env()) {
        m_env.set(name, value);
      }
      m_env.set("RCLONE_CONFIG_DAV_VENDOR",
                GetParam().kind == Kind::webdav_owncloud ? "owncloud" : "other");
      target = test::WebDavServer::target("dav");
      break;
    case Kind::ftp:
      fs::create_directories(m_dir / "ftp");
      m_ftp.emplace(m_dir / "ftp", "bob", "ftp pass", m_dir.path());
      SKARVEL_REQUIRE_SERVICE(m_ftp->ready(), "pyftpdlib: " + m_ftp->log());
      target = m_ftp->target("offsite", "env:SKARVEL_TEST_FTP_PW");
      break;
    }
    target.sources = {"~/Documents", "~/notes.txt"};
    m_config.targets = {target};
  }

  void write(const std::string& relative, const std::string& content, std::time_t mtime) {
    test::write_file(m_home / relative, content);
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (m_home / relative).c_str(), times, 0), 0) << relative;
  }

  test::Console skarvel(std::vector<std::string> args) const {
    return test::run_with_config(m_config, m_dir.path(), m_home, std::move(args));
  }

  // A backup in a second of its own, so that every upload gets a later time than the last.
  void backup() {
    test::next_second();
    const auto ran = skarvel({"run", "-q"});
    ASSERT_EQ(ran.code, 0) << fmt::format("{}", fmt::join(ran.err, "\n"));
  }

  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
  std::optional<test::WebDavServer> m_webdav;
  std::optional<test::FtpServer> m_ftp;
  Config m_config;
};

TEST_P(DiffUnchanged, ListsOnlyWhatChanged) {
  ASSERT_NO_FATAL_FAILURE(write("Documents/a.txt", "alpha\n", old_time));
  ASSERT_NO_FATAL_FAILURE(write("Documents/sub/b.txt", "bravo\n", old_time));
  ASSERT_NO_FATAL_FAILURE(write("notes.txt", "note\n", old_time));
  ASSERT_NO_FATAL_FAILURE(backup());
  ASSERT_NO_FATAL_FAILURE(backup());

  const auto unchanged = skarvel({"diff", "-t", m_config.targets[0].name});
  EXPECT_EQ(unchanged.code, 0) << fmt::format("{}", fmt::join(unchanged.err, "\n"));
  EXPECT_EQ(unchanged.out, std::vector<std::string>{"0 added, 0 removed, 0 changed"});

  // One file rewritten to the same size, with a new time: that one alone has changed.
  ASSERT_NO_FATAL_FAILURE(write("Documents/sub/b.txt", "BRAVO\n", new_time));
  ASSERT_NO_FATAL_FAILURE(backup());
  const auto changed = skarvel({"diff", "-t", m_config.targets[0].name});
  EXPECT_EQ(changed.code, 0) << fmt::format("{}", fmt::join(changed.err, "\n"));
  EXPECT_EQ(changed.out,
            (std::vector<std::string>{"M Documents/sub/b.txt", "0 added, 0 removed, 1 changed"}));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, DiffUnchanged,
    testing::Values(KindCase{"ssh", Kind::ssh}, KindCase{"local", Kind::local},
                    KindCase{"rclone_local", Kind::rclone_local}, KindCase{"webdav", Kind::webdav},
                    KindCase{"webdav_owncloud", Kind::webdav_owncloud}, KindCase{"ftp", Kind::ftp},
                    KindCase{"encrypted", Kind::encrypted}),
    [](const testing::TestParamInfo<KindCase>& param) { return param.param.name; });

} // namespace
} // namespace skarvel
