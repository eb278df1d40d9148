// What an rclone or FTP snapshot holds next to an SSH snapshot of the same sources: symbolic
// links and empty folders kept through backup, compare and restore (a local path, `rclone serve
// webdav`, pyftpdlib, and crypt over a local path).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "engine/store.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/recording_console.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

const std::string snapshot_name = "2024-03-07T21-05-09";

// Every path below `dir`, relative to it; links are listed, not followed.
std::set<std::string> paths_under(const fs::path& dir) {
  std::set<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    paths.insert(it->path().lexically_relative(dir).string());
  }
  return paths;
}

// The target text of the link at `path`, or "(no link)".
std::string link_text(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  return ec ? "(no link)" : target.string();
}

void make_link(const std::string& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// ---------------------------------------------------------------------------------------------
// Links and empty folders

enum class Remote { local, webdav, ftp, encrypted };

struct RemoteCase {
  std::string name;
  Remote remote;
};

void PrintTo(const RemoteCase& c, std::ostream* os) { *os << c.name; }

class LinkAndFolderFidelity : public ::testing::TestWithParam<RemoteCase> {
protected:
  void SetUp() override {
    m_env.set("HOME", (m_dir / "home").string())
        .set("SKARVEL_TEST_FTP_PW", "ftp pass")
        .set("SKARVEL_TEST_CRYPT_PW", "crypt passphrase");
    test::write_file(m_src / "real.txt", "the file\n");
    test::write_file(m_src / "fake.txt", "the other file\n");
    make_link("real.txt", m_src / "rel-link");
    make_link("../nowhere", m_src / "sub/dangling");
    fs::create_directories(m_src / "empty");
    fs::create_directories(m_src / "sub/empty too");

    m_target.name = "cloud";
    m_target.backend = Backend::rclone;
    m_target.dest = (m_dir / "dest").string();
    m_target.port = 0;
    m_target.sources = {m_src.string()};
    fs::create_directories(m_served);
    switch (GetParam().remote) {
    case Remote::local:
      break;
    case Remote::encrypted:
      m_target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
      break;
    case Remote::webdav: {
      m_dav.emplace(m_served, m_dir.path());
      SKARVEL_REQUIRE_SERVICE(m_dav->ready(), "rclone serve webdav: " + m_dav->log());
      for (const auto& [name, value] : m_dav->remote_env()) {
        m_env.set(name, value);
      }
      m_target.host = "dav";
      m_target.dest = "backups";
      break;
    }
    case Remote::ftp:
      m_ftp.emplace(m_served, "bob", "ftp pass", m_dir.path());
      SKARVEL_REQUIRE_SERVICE(m_ftp->ready(), "pyftpdlib: " + m_ftp->log());
      m_target.backend = Backend::ftp;
      m_target.host = "127.0.0.1";
      m_target.port = static_cast<std::uint16_t>(m_ftp->port());
      m_target.user = "bob";
      m_target.password = "env:SKARVEL_TEST_FTP_PW";
      m_target.dest = "/backups/";
      break;
    }
  }

  Result<std::unique_ptr<store::Store>> open(test::RecordingConsole& console) const {
    return store::open(m_target, process::default_runner(), console);
  }

  test::TempDir m_dir;
  fs::path m_src = m_dir / "Documents";
  fs::path m_served = m_dir / "served";
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
  std::optional<test::WebDavServer> m_dav;
  std::optional<test::FtpServer> m_ftp;
  Target m_target;
};

TEST_P(LinkAndFolderFidelity, LinksAndEmptyFoldersComeBackAndChangedLinksDiffer) {
  test::RecordingConsole console;
  const auto made = test::store_backup(m_target, snapshot_name, DryRun::no, console);
  ASSERT_TRUE(made) << made.error().message() << "\n" << console.out_text();

  // How the remote holds them: a local path keeps the link itself, a server gets rclone's
  // ".rclonelink" file with the target text; both keep the empty folders.
  const fs::path stored = GetParam().remote == Remote::local
                              ? m_dir / "dest/cloud" / snapshot_name / "Documents"
                              : m_served / "backups/cloud" / snapshot_name / "Documents";
  if (GetParam().remote == Remote::local) {
    EXPECT_EQ(link_text(stored / "rel-link"), "real.txt");
  } else if (GetParam().remote != Remote::encrypted) {
    EXPECT_EQ(test::read_file(stored / "rel-link.rclonelink"), "real.txt");
    EXPECT_TRUE(fs::is_directory(stored / "empty"));
    EXPECT_TRUE(fs::is_directory(stored / "sub/empty too"));
  }

  auto opened = open(console);
  ASSERT_TRUE(opened) << opened.error().message();
  store::Store& store = **opened;
  const fs::path to = m_dir / "restored";
  ASSERT_TRUE(store.restore(snapshot_name, {}, to, DryRun::no));
  const fs::path back = to / "Documents";
  EXPECT_EQ(paths_under(back), paths_under(m_src));
  EXPECT_EQ(link_text(back / "rel-link"), "real.txt");
  EXPECT_EQ(link_text(back / "sub/dangling"), "../nowhere");
  EXPECT_TRUE(fs::is_directory(back / "empty"));
  EXPECT_TRUE(fs::is_empty(back / "empty"));
  EXPECT_TRUE(fs::is_empty(back / "sub/empty too"));

  console.clear();
  const auto same = store.compare(snapshot_name);
  ASSERT_TRUE(same) << same.error().message() << "\n" << console.out_text();
  EXPECT_EQ(*same, 0U) << console.out_text();

  // A link now pointing elsewhere, with a target text of the same length.
  fs::remove(m_src / "rel-link");
  make_link("fake.txt", m_src / "rel-link");
  console.clear();
  const auto changed = store.compare(snapshot_name);
  ASSERT_TRUE(changed) << changed.error().message() << "\n" << console.out_text();
  EXPECT_EQ(*changed, 1U) << console.out_text();
}

INSTANTIATE_TEST_SUITE_P(
    Remotes, LinkAndFolderFidelity,
    ::testing::Values(RemoteCase{"local_path", Remote::local}, RemoteCase{"webdav", Remote::webdav},
                      RemoteCase{"ftp", Remote::ftp}, RemoteCase{"encrypted", Remote::encrypted}),
    [](const ::testing::TestParamInfo<RemoteCase>& param) { return param.param.name; });

} // namespace
} // namespace skarvel
