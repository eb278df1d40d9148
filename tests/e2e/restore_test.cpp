// `skarvel restore` against real targets: an sshd on loopback with real ssh and rsync, and real
// rclone on a local path, on an FTP server (pyftpdlib) and through the crypt remote. Snapshots
// are made with the engine's own backup, then the built binary restores them.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/backends/rsync/rsync.hpp"
#include "engine/config.hpp"
#include "engine/lock.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

// std::getline drops the newline and a final newline adds no empty element, so back() is the last
// line printed. Empty text gives an empty vector, which is why callers assert a size before
// front() or back().
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

using test::next_second;

// Returns void because the ASSERT macros need that; a failure is recorded and leaves this helper,
// not the calling test. Both access and modification time get whole seconds, which is also the
// precision tree_of compares.
void set_mode_and_mtime(const fs::path& path, unsigned mode, std::time_t mtime) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Every entry below `root` by relative path: "dir", or "file:" and the bytes, and for files
// with `attributes` also the permission bits and the modification time.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root, bool attributes) {
  Tree tree;
  // recursive_directory_iterator throws on a missing root. With this early return a folder that
  // was not created and an empty one both compare equal to Tree{}.
  if (!fs::exists(root)) {
    return tree;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree[relative] = "dir";
      continue;
    }
    std::string description = "file:" + test::read_file(entry.path());
    if (attributes) {
      struct ::stat st {};
      ::stat(entry.path().c_str(), &st);
      // The mask drops the file type bits, so 0100640 prints as 640. A report of "a" with that
      // mode and time 1000000000 becomes "file:a mode 640 mtime 1000000000".
      description += fmt::format(" mode {:o} mtime {}", st.st_mode & 07777, st.st_mtim.tv_sec);
    }
    tree[relative] = description;
  }
  return tree;
}

// The part of `tree` that restoring `path` brings back: the path, what lies below it, and the
// folders above it.
Tree subtree(const Tree& tree, const std::string& path) {
  Tree part;
  for (const auto& [name, description] : tree) {
    // The added slashes make matches stop at whole path components: "My Documents/sub/[x].txt"
    // keeps "My Documents", "My Documents/sub" and itself, but not "My Documents/sub/x.txt".
    // `path` must come without a trailing slash, or the folder's own entry would not match.
    if (name == path || name.starts_with(path + "/") || path.starts_with(name + "/")) {
      part[name] = description;
    }
  }
  return part;
}

// `encrypted` goes through the same rclone backend and local destination as `rclone_local`; what
// sets it apart is the crypt password and salt on the target.
enum class Where { ssh, rclone_local, ftp, encrypted };

// `name` becomes the suffix of the test name, so it has to be unique and made of letters, digits
// and underscores.
struct BackendCase {
  std::string name;
  Where where;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BackendCase. Without it a failing parameter is printed as raw bytes.
void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

// Each test gets its own home, config file and destinations under m_dir, with two targets in the
// config: m_target, which backup() fills, and "empty", which gets no snapshot. The sshd alone is
// shared between tests.
class Restore : public testing::TestWithParam<BackendCase> {
protected:
  // Stops the shared sshd once the suite is done. The pointer is null again afterwards, so a
  // repeated run starts a new server in SetUp.
  static void TearDownTestSuite() { s_sshd.reset(); }

  void SetUp() override {
    // The targets below name these variables as "env:..." instead of holding the secrets, so the
    // variables have to be set before backup() runs the engine inside this process.
    m_env.own_home(m_home.string())
        .set("SKARVEL_TEST_FTP_PW", "ftp pass")
        .set("SKARVEL_TEST_CRYPT_PW", "crypt passphrase")
        .set("SKARVEL_TEST_CRYPT_SALT", "pepper");
    write_sources("first version\n");

    Target empty;
    switch (GetParam().where) {
    case Where::ssh:
      // Started on first use, so a run filtered to the other backends needs no sshd; later SSH
      // tests reuse the running one.
      if (!s_sshd) {
        s_sshd = std::make_unique<test::Sshd>();
      }
      SKARVEL_REQUIRE_SERVICE(s_sshd->ok(), s_sshd->error());
      m_target = s_sshd->target("laptop", (m_dir / "backups").string());
      empty = s_sshd->target("empty", (m_dir / "nothing").string());
      break;
    case Where::rclone_local:
    case Where::encrypted:
      m_target.name = GetParam().where == Where::encrypted ? "vault" : "cloud";
      m_target.backend = Backend::rclone;
      m_target.dest = (m_dir / "dest").string();
      if (GetParam().where == Where::encrypted) {
        m_target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
        m_target.crypt_salt = "env:SKARVEL_TEST_CRYPT_SALT";
      }
      // The same destination will do, because rclone snapshots sit in a folder named after the
      // target (dest/cloud, dest/vault). Another name is enough to find nothing.
      empty = m_target;
      empty.name = "empty";
      break;
    case Where::ftp:
      fs::create_directories(m_dir / "ftp");
      m_ftp = std::make_unique<test::FtpServer>(m_dir / "ftp", "bob", "ftp pass", m_dir.path());
      SKARVEL_REQUIRE_SERVICE(m_ftp->ready(), "pyftpdlib: " + m_ftp->log());
      m_target.name = "offsite";
      m_target.backend = Backend::ftp;
      m_target.host = "127.0.0.1";
      // The port is read from the running server, so this has to follow the ready() check.
      m_target.port = static_cast<std::uint16_t>(m_ftp->port());
      m_target.user = "bob";
      m_target.password = "env:SKARVEL_TEST_FTP_PW";
      m_target.dest = "/backups/";
      empty = m_target;
      empty.name = "empty";
      break;
    }
    // One folder and one single file, so a snapshot has both kinds at its top level. The tilde
    // stands for m_home.
    m_target.sources = {"~/My Documents", "~/notes.txt"};
    empty.sources = m_target.sources;
    // Saved last, when both targets are complete: the restoring binary learns about them from this
    // file alone.
    Config config;
    config.targets = {m_target, empty};
    ASSERT_TRUE(config.save(m_config));
  }

  bool is_ssh() const { return GetParam().where == Where::ssh; }

  void write_sources(const std::string& report) {
    const fs::path docs = m_home / "My Documents";
    // The names carry spaces, both kinds of quotes and non-ASCII letters, so a quoting mistake on
    // the way through a shell or a remote shows up as a missing file.
    test::write_file(docs / "report 'q1'.txt", report);
    test::write_file(docs / "Ünïcode" / "naïve \"draft\".txt", "ünïcode text\n");
    // Read as a wildcard, "[x].txt" matches "x.txt" and not itself. Having both files reveals a
    // --path that is treated as a pattern.
    test::write_file(docs / "sub" / "[x].txt", "the bracketed one\n");
    test::write_file(docs / "sub" / "x.txt", "the plain one\n");
    test::write_file(m_home / "notes.txt", "note\n");
    // The report keeps this time in both versions, so a tool that compares size and time sees the
    // change by length alone: "first version\n" has 14 bytes, "second version, longer\n" has 23.
    // Keep the lengths different.
    set_mode_and_mtime(docs / "report 'q1'.txt", 0640, 1000000000);
    set_mode_and_mtime(docs / "Ünïcode" / "naïve \"draft\".txt", 0600, 1100000000);
    set_mode_and_mtime(m_home / "notes.txt", 0604, 1200000000);
  }

  // What a snapshot of the current sources holds, as a restore must bring it back.
  Tree sources_tree() const {
    Tree tree;
    // Permission bits and times are compared for SSH targets, which are restored with rsync -aAX.
    // For the rclone backends the names and bytes have to match.
    const bool attributes = is_ssh();
    for (const auto& [name, description] : tree_of(m_home / "My Documents", attributes)) {
      tree["My Documents/" + name] = description;
    }
    // tree_of lists what is below its root but not the root itself, so the folder is added by
    // hand.
    tree["My Documents"] = "dir";
    tree["notes.txt"] = tree_of(m_home, attributes).at("notes.txt");
    return tree;
  }

  // One snapshot made by the engine's backup; `name` is used on SSH targets, rclone names its
  // snapshots by the clock.
  std::string backup(const std::string& name) {
    test::Recorder console;
    // On rclone backends `name` is ignored, so tests must go on with the returned name, not the
    // one they passed in.
    Result<std::string> made =
        test::store_backup(m_target, is_ssh() ? name : snapshot::timestamp(), DryRun::no, console);
    EXPECT_TRUE(made) << (made ? "" : made.error().message()) << "\n" << console.out_text();
    // A failed backup has been reported by EXPECT_TRUE above, which does not stop the test. The
    // empty string lets the caller stop with ASSERT_FALSE(name.empty()).
    return made ? *made : std::string();
  }

  // Runs the built binary with "restore -c <config>" put before `args`, and HOME set to the test's
  // home. The exit code is left for the caller to check.
  process::Exit restore(std::vector<std::string> args) {
    args.insert(args.begin(), {"restore", "-c", m_config.string()});
    return test::run_skarvel({args, m_dir.path(), {{"HOME", m_home.string()}}, ""});
  }

  // The header of the target `name` of this backend ("laptop", "cloud", ... or "empty").
  std::string header(const std::string& name) const {
    // The brackets hold user and address for SSH, the target's own folder for rclone, and just the
    // configured destination for FTP, so there the two targets differ by name alone.
    switch (GetParam().where) {
    case Where::ssh:
      return fmt::format("== {} ({}@{}) ==", name, s_sshd->user(), s_sshd->address());
    case Where::rclone_local:
    case Where::encrypted:
      return fmt::format("== {} (rclone {}/{}) ==", name, (m_dir / "dest").string(), name);
    case Where::ftp:
      return fmt::format("== {} (ftp bob@127.0.0.1:/backups/) ==", name);
    }
    return "";
  }
  std::string header() const { return header(m_target.name); }

  static std::unique_ptr<test::Sshd> s_sshd;
  // Must stay the first of the non-static members: the initializers of m_home, m_config and
  // m_rclone_config use it. Being destroyed last, it also outlives the FTP server that serves a
  // folder in it.
  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
  fs::path m_config = m_dir / "skarvel.toml";
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
  std::unique_ptr<test::FtpServer> m_ftp;
  Target m_target;
};

std::unique_ptr<test::Sshd> Restore::s_sshd;

// Makes two snapshots that differ, restores various parts of them into fresh folders, then tries a
// dry run and a forced restore into a folder in use.
TEST_P(Restore, LatestNamedFileFolderAndDryRun) {
  const std::string older = backup("2024-03-06T10-00-00");
  ASSERT_FALSE(older.empty());
  // Has to be taken before the sources are rewritten, since it describes them as they are on disk
  // now.
  const Tree older_tree = sources_tree();
  write_sources("second version, longer\n");
  // Snapshot names have a resolution of one second. Two clock-named backups within the same second
  // would ask for the same name; SSH snapshots get the fixed names passed in.
  if (!is_ssh()) {
    next_second();
  }
  const std::string newer = backup("2024-03-07T21-05-09");
  ASSERT_FALSE(newer.empty());
  const Tree newer_tree = sources_tree();
  // If the trees were equal, the cases below could not tell which of the two snapshots came back.
  ASSERT_NE(older_tree, newer_tree);

  // Left by an interrupted backup: a restore must not clean it up.
  std::optional<fs::path> leftover;
  // The two layouts mark an unfinished snapshot differently: a prefix on SSH, a suffix with
  // rclone. The SSH one is dated a day after the newer snapshot, and "latest" must still mean the
  // finished one.
  if (is_ssh()) {
    leftover = m_dir / "backups" / "laptop" / ".incomplete-2024-03-08T00-00-00";
  } else if (GetParam().where == Where::rclone_local) {
    leftover = m_dir / "dest" / "cloud" / "2024-03-08T00-00-00.incomplete";
  }
  if (leftover) {
    test::write_file(*leftover / "part", "partial");
  }

  const std::string file = "My Documents/report 'q1'.txt";
  const std::string folder = "My Documents/Ünïcode";
  const std::string bracketed = "My Documents/sub/[x].txt";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string snapshot;
    Tree expected;
  };
  const Case cases[] = {
      {"whole latest", {}, newer, newer_tree},
      {"named older", {"-s", older}, older, older_tree},
      {"single file", {"--path", file}, newer, subtree(newer_tree, file)},
      {"folder with a trailing slash",
       {"--path", folder + "/"},
       newer,
       subtree(newer_tree, folder)},
      {"a file and a folder of the older one",
       {"--snapshot", older, "--path", file, "--path", folder},
       older,
       [&] {
         // merge() skips keys that are already there. Both parts contain "My Documents" as "dir",
         // so the result is their plain union.
         Tree both = subtree(older_tree, file);
         both.merge(subtree(older_tree, folder));
         return both;
       }()},
      {"a bracket is no wildcard", {"--path", bracketed}, newer, subtree(newer_tree, bracketed)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither level exists yet, so the restore has to create both, and a new number per case keeps
    // files of one case out of the next. The space in the name tests quoting of the destination
    // too.
    const fs::path to = m_dir / fmt::format("out {}", ++n) / "restored";
    std::vector<std::string> args = {"-t", m_target.name, "--to", to.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto exit = restore(args);
    ASSERT_EQ(exit.code, 0) << exit.out << exit.err;
    const auto out = lines_of(exit.out);
    // At least the header, one command line and the closing message; the indexing below relies on
    // it.
    ASSERT_GE(out.size(), 3U) << exit.out;
    EXPECT_EQ(out.front(), header());
    EXPECT_TRUE(out[1].starts_with(is_ssh() ? "$ rsync -aAX --protect-args " : "$ rclone copy"))
        << out[1];
    EXPECT_EQ(out.back(), fmt::format("restored snapshot {} to {}", c.snapshot, to.string()));
    // An exact comparison: a file too many fails as well as a missing one.
    EXPECT_EQ(tree_of(to, is_ssh()), c.expected);
    // Folders the restore creates are private to the user, the parent it had to make along the way
    // included.
    EXPECT_EQ(test::mode_of(to), 0700U);
    EXPECT_EQ(test::mode_of(to.parent_path()), 0700U);
    EXPECT_EQ(exit.err.find("crypt passphrase"), std::string::npos);
    EXPECT_EQ(exit.out.find("ftp pass"), std::string::npos);
  }

  // A dry run shows the transfer and writes nothing, not even the directory.
  const fs::path dry = m_dir / "dry" / "restored";
  const auto preview = restore({"-t", m_target.name, "--to", dry.string(), "--dry-run"});
  ASSERT_EQ(preview.code, 0) << preview.out << preview.err;
  const auto preview_lines = lines_of(preview.out);
  ASSERT_GE(preview_lines.size(), 3U);
  EXPECT_EQ(preview_lines.front(), header());
  EXPECT_NE(preview_lines[1].find("--dry-run"), std::string::npos) << preview_lines[1];
  EXPECT_EQ(preview_lines.back(), "(dry run: nothing restored)");
  EXPECT_FALSE(fs::exists(m_dir / "dry"));

  // --force writes over files of the same name and leaves every other file alone.
  const fs::path full = m_dir / "full";
  test::write_file(full / "notes.txt", "local edit\n");
  test::write_file(full / "mine.txt", "not in the snapshot\n");
  // A mode unlike the 0700 of newly created folders, so the check below shows that an existing
  // destination keeps its own.
  ASSERT_EQ(::chmod(full.c_str(), 0751), 0);
  const auto forced = restore({"-t", m_target.name, "--to", full.string(), "--force"});
  ASSERT_EQ(forced.code, 0) << forced.out << forced.err;
  EXPECT_EQ(test::read_file(full / "notes.txt"), "note\n");
  EXPECT_EQ(test::read_file(full / "mine.txt"), "not in the snapshot\n");
  EXPECT_EQ(test::read_file(full / "My Documents" / "report 'q1'.txt"), "second version, longer\n");
  EXPECT_EQ(test::mode_of(full), 0751U);

  // Checked last, after all the restores above had their chance to remove it.
  if (leftover) {
    EXPECT_EQ(test::read_file(*leftover / "part"), "partial");
  }
}

// Runs through refusals with their exact output, then a target locked by another run, and last a
// path the snapshot lacks, where rsync does get started.
TEST_P(Restore, RefusesBeforeAnyToolRuns) {
  const std::string name = backup("2024-03-07T21-05-09");
  ASSERT_FALSE(name.empty());
  const fs::path to = m_dir / "restored";
  const fs::path full = m_dir / "full";
  // Makes the folder non-empty for the "not empty" case, and its content is checked again after
  // every case.
  test::write_file(full / "keep.txt", "mine\n");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool header; // printed before the refusal
    std::string error;
    // Target whose header is expected; empty stands for m_target, filled in by the loop.
    std::string target = "";
  };
  const std::vector<Case> cases = {
      {"unknown target", {"-t", "nope", "--to", to.string()}, false, "no target named 'nope'"},
      {"absolute path",
       {"-t", m_target.name, "--to", to.string(), "--path", "/etc/passwd"},
       false,
       "--path '/etc/passwd' must be relative to the snapshot (e.g. Documents/report.txt), not "
       "an absolute path"},
      {"path leaving the snapshot",
       {"-t", m_target.name, "--to", to.string(), "--path", "My Documents/../../etc"},
       false,
       "--path 'My Documents/../../etc' must not contain '..' — it has to stay inside the "
       "snapshot"},
      {"not empty",
       {"-t", m_target.name, "--to", full.string()},
       false,
       full.string() + " is not empty — use --force to restore into it"},
      {"unknown snapshot",
       {"-t", m_target.name, "--to", to.string(), "-s", "2000-01-01T00-00-00"},
       true,
       "no snapshot '2000-01-01T00-00-00' on target '" + m_target.name + "'"},
      {"snapshot name that is a path",
       {"-t", m_target.name, "--to", to.string(), "-s", ".."},
       true,
       "no snapshot '..' on target '" + m_target.name + "'"},
      {"no snapshots",
       {"-t", "empty", "--to", to.string()},
       true,
       "target 'empty' has no snapshots",
       "empty"},
  };
  // By copy, because the loop may fill in `target` and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target.empty()) {
      c.target = m_target.name;
    }
    const auto exit = restore(c.args);
    EXPECT_EQ(exit.code, 1);
    // Compares the whole output, so a "$ rsync" or "$ rclone" line would fail the case. Unknown
    // targets, bad paths and a non-empty destination are refused before the header; a missing
    // snapshot is reported after it.
    EXPECT_EQ(exit.out, c.header ? header(c.target) + "\n" : "");
    EXPECT_EQ(exit.err, "error: " + c.error + "\n");
    // All cases share `to`, so one that created it would also disturb those that follow.
    EXPECT_FALSE(fs::exists(to));
    EXPECT_EQ(tree_of(full, false), (Tree{{"keep.txt", "file:mine\n"}}));
  }

  // A busy target: another run holds its lock.
  {
    // Held by this process while the binary runs as another. The enclosing block releases it
    // before the next restore, which would otherwise be refused as busy too.
    auto held = lock::acquire(m_target);
    ASSERT_TRUE(held) << held.error().message();
    const auto exit = restore({"-t", m_target.name, "--to", to.string()});
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(exit.out, header() + "\n");
    EXPECT_EQ(exit.err, "error: target '" + m_target.name +
                            "' is busy — another Skarvel run (CLI or desktop app) is already "
                            "backing up or pruning it\n");
    EXPECT_FALSE(fs::exists(to));
  }

  // A path that is not in the snapshot: rclone looks it up before copying; rsync reports it.
  const auto missing = restore({"-t", m_target.name, "--to", to.string(), "--path", "gone.txt"});
  EXPECT_EQ(missing.code, 1);
  const auto out = lines_of(missing.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), header());
  if (is_ssh()) {
    ASSERT_GE(out.size(), 2U) << missing.out;
    EXPECT_TRUE(out[1].starts_with("$ rsync ")) << out[1];
    EXPECT_NE(missing.err.find("gone.txt"), std::string::npos) << missing.err;
    EXPECT_TRUE(missing.err.ends_with(
        "error: rsync partial transfer (exit 23) — some files could not be read or written (a "
        "--path that is not in the snapshot? permissions? I/O errors?); the restore is "
        "incomplete. See the rsync errors above for which files.\n"))
        << missing.err;
  } else {
    EXPECT_EQ(out.size(), 1U) << missing.out;
    EXPECT_EQ(missing.err, "error: no 'gone.txt' in snapshot " + name + "\n");
  }
  // Compares trees instead of asking whether `to` exists, so an empty folder left behind by the
  // started rsync is accepted, but no file is.
  EXPECT_EQ(tree_of(to, false), Tree{});
}

INSTANTIATE_TEST_SUITE_P(Backends, Restore,
                         testing::Values(BackendCase{"ssh", Where::ssh},
                                         BackendCase{"rclone_local_path", Where::rclone_local},
                                         BackendCase{"ftp", Where::ftp},
                                         BackendCase{"encrypted", Where::encrypted}),
                         [](const testing::TestParamInfo<BackendCase>& param) {
                           // Names the tests after the backend, as in
                           // Backends/Restore.RefusesBeforeAnyToolRuns/ftp, where the default
                           // would be a bare index.
                           return param.param.name;
                         });

} // namespace
} // namespace skarvel
