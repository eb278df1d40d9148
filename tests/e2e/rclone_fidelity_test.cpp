// What an rclone or FTP snapshot holds next to an SSH snapshot of the same sources: the same
// paths left out by the same exclude patterns (real rsync against a private sshd, real rclone
// on a local path), and symbolic links and empty folders kept through backup, compare and
// restore (a local path, `rclone serve webdav`, pyftpdlib, and crypt over a local path).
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
#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

// Both backends get this fixed name, so the tests can build the path of a snapshot without asking
// the store. Targets that share a destination root need different names, or their snapshots would
// meet in one folder.
const std::string snapshot_name = "2024-03-07T21-05-09";

// Every path below `dir`, relative to it; links are listed, not followed.
std::set<std::string> paths_under(const fs::path& dir) {
  std::set<std::string> paths;
  std::error_code ec;
  // The error_code forms do not throw: a folder that does not exist gives an empty set, which the
  // case of a wholly excluded source relies on.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // lexically_relative works on the text alone. fs::relative would resolve links first and so
    // list a link under the path of its target.
    paths.insert(it->path().lexically_relative(dir).string());
  }
  return paths;
}

// The target text of the link at `path`, or "(no link)".
std::string link_text(const fs::path& path) {
  std::error_code ec;
  // read_symlink reports an error for a missing path and for a plain file alike, so a link that
  // came back as a regular file also ends as "(no link)".
  const fs::path target = fs::read_symlink(path, ec);
  return ec ? "(no link)" : target.string();
}

// symlink() stores the text as given and does not look at the target, so links to nothing can be
// made. A relative target counts from the folder of the link, not from the working directory.
void make_link(const std::string& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// ---------------------------------------------------------------------------------------------
// Excludes

class ExcludeFidelity : public ::testing::Test {
protected:
  // One sshd serves the whole suite. Whether it started is checked in SetUp, before each test uses
  // it.
  static void SetUpTestSuite() { s_sshd = std::make_unique<test::Sshd>(); }
  static void TearDownTestSuite() { s_sshd.reset(); }

  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(s_sshd->ok(), s_sshd->error());
    // The home folder, agent socket and cache of whoever runs the tests must not influence ssh or
    // rclone here.
    m_env.set("HOME", (m_dir / "home").string())
        .set("XDG_RUNTIME_DIR", std::nullopt)
        .set("XDG_CACHE_HOME", std::nullopt)
        .set("SSH_AUTH_SOCK", std::nullopt);
    fs::create_directories(m_dir / "home");
    // The names come in near pairs, so that a pattern which takes too much or too little shows.
    // For example `cache` is a folder at the top but a plain file in `deeper`, which `cache/` must
    // keep, and `sub/abbc` has one character too many for `a?c`.
    for (const char* file : {"top-only.txt",
                             "keep.txt",
                             "a.tmp",
                             "abc",
                             "ax.log",
                             "bx.log",
                             "cx.log",
                             "sub/deep.txt",
                             "sub/top-only.txt",
                             "sub/b.tmp",
                             "sub/adc",
                             "sub/abbc",
                             "node_modules/pkg/index.js",
                             "deeper/node_modules",
                             "deeper/x/sub/deep.txt",
                             "cache/entry",
                             "deeper/cache",
                             "build/out.o",
                             "deeper/build/out.o",
                             "dir/a.o",
                             "dir/a.c",
                             "dir/sub/c.o",
                             "deeper/dir/b.o",
                             "x/f",
                             "x/sub/g",
                             "tmp.d/inside"}) {
      test::write_file(m_src / file, "content\n");
    }
    fs::create_directories(m_src / "empty");
    // A folder whose name matches `*.tmp`; with nothing inside, it can only show up in a listing
    // as itself.
    fs::create_directories(m_src / "deeper/empty.tmp");
    make_link("keep.txt", m_src / "link.tmp");
    // A link to a folder: it must appear as the one path `links/to-sub`, without the files of
    // `sub` below it.
    make_link("../sub", m_src / "links/to-sub");
  }

  // The paths one backend's snapshot holds of the source, with `exclude`.
  std::set<std::string> snapshot_paths(Target target, const std::string& source,
                                       const std::vector<std::string>& exclude,
                                       const fs::path& root) const {
    target.sources = {source};
    target.exclude = exclude;
    test::Recorder console;
    const auto made = test::store_backup(target, snapshot_name, DryRun::no, console);
    EXPECT_TRUE(made) << (made ? "" : made.error().message()) << "\n" << console.out_text();
    auto opened = store::open(target, process::default_runner(), console);
    EXPECT_TRUE(opened);
    // ASSERT cannot be used in a function that returns a value, so the failed open is recorded
    // above and the function leaves before the store is dereferenced.
    if (!opened) {
      return {};
    }
    // The comparison leaves out what the backup left out.
    const auto differences = (*opened)->compare(snapshot_name);
    EXPECT_TRUE(differences) << (differences ? "" : differences.error().message());
    // A failed comparison has no count; the 1 makes it fail here too rather than pass as no
    // difference.
    EXPECT_EQ(differences.value_or(1), 0U) << console.out_text();
    // landing() tells where the store put this source inside the snapshot, so the paths come out
    // relative to the source folder whether it was given with or without the final slash.
    return paths_under(root / target.name / snapshot_name / (*opened)->landing(source));
  }

  static std::unique_ptr<test::Sshd> s_sshd;
  // Members are built in the order they are declared, and m_src and m_rclone_config are made from
  // m_dir, so it has to stay ahead of them.
  test::TempDir m_dir;
  fs::path m_src = m_dir / "Documents";
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
};

std::unique_ptr<test::Sshd> ExcludeFidelity::s_sshd;

// Each case backs up the same tree through both backends. The first comparison shows that they
// agree, the second that what they agree on is the written list; without the second, a pattern
// ignored by both would pass.
TEST_F(ExcludeFidelity, RsyncAndRcloneLeaveOutTheSamePaths) {
  const std::string folder = m_src.string();
  // With the final slash rsync copies what is in the folder and not the folder itself, so the
  // transfer root moves one level down. The file is `/top-only.txt` from there, but
  // `/Documents/top-only.txt` when the folder is the source.
  const std::string contents = folder + "/";
  const struct {
    const char* name;
    std::string source;
    std::vector<std::string> exclude;
    std::set<std::string> left_out; // what rsync leaves out
  } cases[] = {
      {"a name at any depth, file or folder",
       folder,
       {"node_modules"},
       {"node_modules", "node_modules/pkg", "node_modules/pkg/index.js", "deeper/node_modules"}},
      {"a wildcard name; a folder and a link match too",
       folder,
       {"*.tmp"},
       {"a.tmp", "sub/b.tmp", "deeper/empty.tmp", "link.tmp"}},
      {"folders only", folder, {"cache/"}, {"cache", "cache/entry"}},
      {"anchored at the transfer root, above the folder", folder, {"/top-only.txt"}, {}},
      {"anchored under the folder's own name",
       folder,
       {"/Documents/top-only.txt"},
       {"top-only.txt"}},
      {"anchored at the folder when its contents are copied",
       contents,
       {"/top-only.txt"},
       {"top-only.txt"}},
      {"a slash inside matches at any depth",
       folder,
       {"sub/deep.txt"},
       {"sub/deep.txt", "deeper/x/sub/deep.txt"}},
      {"a star before the slash takes the folder's own name",
       folder,
       {"*/top-only.txt"},
       {"top-only.txt", "sub/top-only.txt"}},
      {"** at the start",
       folder,
       {"**/build"},
       {"build", "build/out.o", "deeper/build", "deeper/build/out.o"}},
      {"** at the end keeps the folder",
       folder,
       {"x/**"},
       {"x/f", "x/sub", "x/sub/g", "deeper/x/sub", "deeper/x/sub/deep.txt"}},
      {"*** at the end takes the folder too",
       folder,
       {"x/***"},
       {"x", "x/f", "x/sub", "x/sub/g", "deeper/x", "deeper/x/sub", "deeper/x/sub/deep.txt"}},
      {"one character", folder, {"a?c"}, {"abc", "sub/adc", "dir/a.c"}},
      {"a set", folder, {"[ab]x.log"}, {"ax.log", "bx.log"}},
      {"a negated set", folder, {"[!a]x.log"}, {"bx.log", "cx.log"}},
      {"a star does not cross a slash", folder, {"dir/*.o"}, {"dir/a.o", "deeper/dir/b.o"}},
      {"a rule with a prefix",
       folder,
       {"- *.o"},
       {"build/out.o", "deeper/build/out.o", "dir/a.o", "dir/sub/c.o", "deeper/dir/b.o"}},
      {"the source folder itself", folder, {"Documents"}, {}},
      {"several patterns",
       folder,
       {"node_modules", "*.tmp", "cache/"},
       {"node_modules", "node_modules/pkg", "node_modules/pkg/index.js", "deeper/node_modules",
        "a.tmp", "sub/b.tmp", "deeper/empty.tmp", "link.tmp", "cache", "cache/entry"}},
  };
  // Taken once, as the backups only read the source and each case starts from the same tree.
  const std::set<std::string> everything = paths_under(m_src);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot name is the same in every case, so the number in the target name is what keeps
    // the cases apart below the shared destinations.
    const std::string name = "case" + std::to_string(++n);
    const Target ssh = s_sshd->target(name, (m_dir / "ssh").string());
    Target local;
    local.name = name;
    local.backend = Backend::rclone;
    local.dest = (m_dir / "rclone").string();
    local.port = 0;
    const auto by_rsync = snapshot_paths(ssh, c.source, c.exclude, m_dir / "ssh");
    const auto by_rclone = snapshot_paths(local, c.source, c.exclude, m_dir / "rclone");
    EXPECT_EQ(by_rclone, by_rsync);

    // The written lists are turned round from what the snapshot holds: all source paths less those
    // present. With `cache/`, the snapshot lacks `cache` and `cache/entry` but has `deeper/cache`,
    // which leaves exactly the two listed. An excluded folder therefore needs everything below it
    // in the list as well.
    std::set<std::string> left_out;
    for (const auto& path : everything) {
      if (!by_rsync.contains(path)) {
        left_out.insert(path);
      }
    }
    // A source rsync leaves out whole is not in its snapshot at all.
    if (c.exclude.front() == "Documents") {
      EXPECT_TRUE(by_rsync.empty());
      // An empty listing would also come from an empty folder, so this checks that the folder
      // itself was not made.
      EXPECT_FALSE(fs::exists(m_dir / "rclone" / name / snapshot_name / "Documents"));
      continue;
    }
    EXPECT_EQ(left_out, c.left_out);
  }
}

// ---------------------------------------------------------------------------------------------
// Links and empty folders

enum class Remote { local, webdav, ftp, encrypted };

struct RemoteCase {
  std::string name;
  Remote remote;
};

// GoogleTest finds this by its name and prints the case name in messages instead of the raw bytes
// of the struct.
void PrintTo(const RemoteCase& c, std::ostream* os) { *os << c.name; }

// Runs one test body against four kinds of remote. SetUp builds the same source for each, then
// points m_target at the remote of the parameter and starts a server where one is needed; the test
// itself only works through m_target and the store opened from it.
class LinkAndFolderFidelity : public ::testing::TestWithParam<RemoteCase> {
protected:
  void SetUp() override {
    m_env.set("HOME", (m_dir / "home").string())
        .set("SKARVEL_TEST_FTP_PW", "ftp pass")
        .set("SKARVEL_TEST_CRYPT_PW", "crypt passphrase");
    test::write_file(m_src / "real.txt", "the file\n");
    // This name is as long as `real.txt`, eight characters, so the link can later be turned to it
    // without changing the length of its target text.
    test::write_file(m_src / "fake.txt", "the other file\n");
    make_link("real.txt", m_src / "rel-link");
    // Seen from `sub` this is `Documents/nowhere`, which is never made: a backup that follows
    // links would find nothing to copy.
    make_link("../nowhere", m_src / "sub/dangling");
    fs::create_directories(m_src / "empty");
    // The space in the name also tests that paths are passed on whole.
    fs::create_directories(m_src / "sub/empty too");

    // These settings describe a plain local path through rclone. The switch changes only what
    // differs, which is nothing for the local case.
    m_target.name = "cloud";
    m_target.backend = Backend::rclone;
    m_target.dest = (m_dir / "dest").string();
    m_target.port = 0;
    m_target.sources = {m_src.string()};
    // The folder has to exist before a server starts on it.
    fs::create_directories(m_served);
    switch (GetParam().remote) {
    case Remote::local:
      break;
    case Remote::encrypted:
      // The data still goes to the local destination, but through crypt, with the passphrase read
      // from the variable set above.
      m_target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
      break;
    case Remote::webdav: {
      // The server is held by the fixture, not by this block, so it keeps running through backup,
      // restore and both comparisons.
      m_dav.emplace(m_served, m_dir.path());
      SKARVEL_REQUIRE_SERVICE(m_dav->ready(), "rclone serve webdav: " + m_dav->log());
      // The remote exists only in these variables; the host `dav` below is the name by which
      // rclone finds it there.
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
      // The port is asked of the running server. A TCP port fits in 16 bits, so the cast loses
      // nothing.
      m_target.port = static_cast<std::uint16_t>(m_ftp->port());
      m_target.user = "bob";
      m_target.password = "env:SKARVEL_TEST_FTP_PW";
      // Absolute here and relative for WebDAV, yet both end in `backups` below m_served, so the
      // test can look in one place for either server.
      m_target.dest = "/backups/";
      break;
    }
  }

  Result<std::unique_ptr<store::Store>> open(test::Recorder& console) const {
    return store::open(m_target, process::default_runner(), console);
  }

  // Declared first and so destroyed last: the servers below, which serve a folder inside it, are
  // gone before it is.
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
  test::Recorder console;
  const auto made = test::store_backup(m_target, snapshot_name, DryRun::no, console);
  ASSERT_TRUE(made) << made.error().message() << "\n" << console.out_text();

  // How the remote holds them: a local path keeps the link itself, a server gets rclone's
  // ".rclonelink" file with the target text; both keep the empty folders.
  const fs::path stored = GetParam().remote == Remote::local
                              ? m_dir / "dest/cloud" / snapshot_name / "Documents"
                              : m_served / "backups/cloud" / snapshot_name / "Documents";
  // The encrypted case has no check here, since crypt changes names and contents on the disk; the
  // restore below covers it.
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
  // The empty selection restores the whole snapshot, into a folder apart from the sources, so
  // nothing found there can be left over from them.
  ASSERT_TRUE(store.restore(snapshot_name, {}, to, DryRun::no));
  const fs::path back = to / "Documents";
  // Equal sets rule out extra paths as well as lost ones: a link restored as a `.rclonelink` file
  // would fail here.
  EXPECT_EQ(paths_under(back), paths_under(m_src));
  EXPECT_EQ(link_text(back / "rel-link"), "real.txt");
  EXPECT_EQ(link_text(back / "sub/dangling"), "../nowhere");
  EXPECT_TRUE(fs::is_directory(back / "empty"));
  EXPECT_TRUE(fs::is_empty(back / "empty"));
  EXPECT_TRUE(fs::is_empty(back / "sub/empty too"));

  // Leaves only the output of the comparison for the failure messages.
  console.clear();
  const auto same = store.compare(snapshot_name);
  ASSERT_TRUE(same) << same.error().message() << "\n" << console.out_text();
  EXPECT_EQ(*same, 0U) << console.out_text();

  // A link now pointing elsewhere, with a target text of the same length.
  fs::remove(m_src / "rel-link");
  // symlink() fails when the name is taken, so the old link had to go first; fs::remove deletes
  // the link and not `real.txt`. As both texts have eight characters, a comparison by size alone
  // would miss the change.
  make_link("fake.txt", m_src / "rel-link");
  console.clear();
  const auto changed = store.compare(snapshot_name);
  ASSERT_TRUE(changed) << changed.error().message() << "\n" << console.out_text();
  // Only the link itself may count: neither `real.txt` nor `fake.txt` changed, and the dangling
  // link and the empty folders must still compare as equal.
  EXPECT_EQ(*changed, 1U) << console.out_text();
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Remotes, LinkAndFolderFidelity,
    ::testing::Values(RemoteCase{"local_path", Remote::local}, RemoteCase{"webdav", Remote::webdav},
                      RemoteCase{"ftp", Remote::ftp}, RemoteCase{"encrypted", Remote::encrypted}),
    [](const ::testing::TestParamInfo<RemoteCase>& param) { return param.param.name; });

} // namespace
} // namespace skarvel
