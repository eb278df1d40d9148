// What the commands that read snapshots make of hostile file names and of symbolic links inside
// a snapshot, against real targets: an sshd on loopback with real ssh and rsync, a folder of
// this machine as a local disk, and real rclone on a local path, on `rclone serve webdav`, on
// an FTP server (pyftpdlib) and through the crypt remote. Snapshots are made with the engine's
// own backup, then the built binary looks inside and restores.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/text.hpp"
#include "tests/support/backend_targets.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;

constexpr const char* s1 = "2024-03-05T10-00-00";
constexpr const char* s2 = "2024-03-06T10-00-00";

using test::Where;

struct BackendCase {
  std::string name;
  Where where;
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

// A hostile file name, the way every text line shows it, and whether it survives rclone.
struct Name {
  const char* label;
  std::string raw;
  std::string shown;
  // rclone lists names as JSON, which holds only valid UTF-8: it shows such a name's invalid
  // bytes as U+FFFD, so the rclone and FTP targets leave this name out of the table.
  bool valid_utf8 = true;
};

const Name hostile_names[] = {
    {"newline", "evil\n+ injected.txt", "evil\\n+ injected.txt"},
    {"tab", "tab\there.txt", "tab\\there.txt"},
    {"carriage return", "cr\rM forged.txt", "cr\\rM forged.txt"},
    {"escape sequence", "esc\x1b[31mred\x1b[0m.txt", "esc\\x1b[31mred\\x1b[0m.txt"},
    {"backslash", "back\\slash.txt", "back\\\\slash.txt"},
    {"leading dash", "-rf.txt", "-rf.txt"},
    {"invalid utf-8", "bad\xff\xfe.txt", "bad\\xff\\xfe.txt", false},
};

// Every byte the commands print is printable: nothing a terminal would act on, no line split.
bool printable(const std::vector<std::string>& lines) {
  return std::ranges::none_of(lines, [](const std::string& line) {
    return text::has_control(line) || !text::is_valid_utf8(line);
  });
}

class SnapshotNames : public testing::TestWithParam<BackendCase> {
protected:
  void SetUp() override {
    m_env.own_home(m_home.string());
    m_backend = std::make_unique<test::BackendTarget>(where(), m_dir.path(), m_env);
    SKARVEL_REQUIRE_SERVICE(m_backend->ok(), m_backend->error());
    m_target = m_backend->target();
    if (where() == Where::local) {
      // A folder of the system disk is a destination once its target folder exists.
      fs::create_directories(fs::path(m_target.dest) / m_target.name);
    }
    m_target.sources = {"~/h", "~/h2"};
    Config config;
    config.targets = {m_target};
    ASSERT_TRUE(config.save(m_config));
  }

  Where where() const { return GetParam().where; }
  bool rsync_backed() const { return where() == Where::ssh || where() == Where::local; }

  // The hostile names this backend lists as they are. The FTP server keeps even the newline:
  // rclone stores each control character there as its Unicode picture and reads it back as the
  // character (rclone's WebDAV server stores the name itself).
  std::vector<Name> kept_names() const {
    std::vector<Name> kept;
    for (const Name& name : hostile_names) {
      if (name.valid_utf8 || rsync_backed()) {
        kept.push_back(name);
      }
    }
    // By raw bytes, as the commands sort.
    std::ranges::sort(kept, [](const Name& a, const Name& b) { return a.raw < b.raw; });
    return kept;
  }

  void backup(const std::string& name) {
    test::Recorder console;
    const auto made = test::store_backup(m_target, name, DryRun::no, console);
    ASSERT_TRUE(made) << made.error().message() << "\n" << console.out_text();
  }

  test::Console skarvel(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"-t", m_target.name});
    args.insert(args.begin(), {"-c", m_config.string()});
    const auto ran = test::run_skarvel({args, m_dir.path(), {{"HOME", m_home.string()}}, ""});
    return {ran.code, lines_of(ran.out), lines_of(ran.err)};
  }

  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
  fs::path m_config = m_dir / "skarvel.toml";
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
  std::unique_ptr<test::BackendTarget> m_backend;
  Target m_target;
};

// Every hostile name shows as one line in one escaped spelling in ls, find, diff and a
// restore's dry run, on every backend, and a restore brings the file back under its own name.
TEST_P(SnapshotNames, HostileNamesShowEscapedAndRestoreAsThemselves) {
  test::write_file(m_home / "h" / "plain.txt", "plain\n");
  test::write_file(m_home / "h2" / "keep.txt", "keep\n");
  ASSERT_NO_FATAL_FAILURE(backup(s1));
  const std::vector<Name> names = kept_names();
  for (const Name& name : names) {
    test::write_file(m_home / "h" / name.raw, std::string(name.label) + "\n");
  }
  ASSERT_NO_FATAL_FAILURE(backup(s2));

  std::vector<std::string> listed;
  std::vector<std::string> found;
  std::vector<std::string> diffed;
  for (const Name& name : names) {
    listed.push_back(name.shown);
    found.push_back(fmt::format("{}  h/{}", s2, name.shown));
    diffed.push_back("+ h/" + name.shown);
  }
  listed.emplace_back("plain.txt");
  std::ranges::sort(listed);
  diffed.push_back(fmt::format("{} added, 0 removed, 0 changed", names.size()));

  const auto ls = skarvel({"ls", "h"});
  EXPECT_EQ(ls.code, 0) << fmt::format("{}", fmt::join(ls.err, "\n"));
  EXPECT_EQ(ls.out, listed);
  const auto ls_long = skarvel({"ls", "-l", "-R", "h"});
  EXPECT_EQ(ls_long.code, 0);
  ASSERT_EQ(ls_long.out.size(), listed.size());
  for (std::size_t k = 0; k < listed.size(); ++k) {
    EXPECT_TRUE(ls_long.out[k].ends_with("  " + listed[k])) << ls_long.out[k];
  }
  const auto find = skarvel({"find", "-s", s2, "h/[-bcet]*"});
  EXPECT_EQ(find.code, 0) << fmt::format("{}", fmt::join(find.err, "\n"));
  EXPECT_EQ(find.out, found);
  const auto diff = skarvel({"diff", s1, s2});
  EXPECT_EQ(diff.code, 0) << fmt::format("{}", fmt::join(diff.err, "\n"));
  EXPECT_EQ(diff.out, diffed);

  // rsync lists what it would copy on standard output, rclone in its log on standard error.
  const auto dry = skarvel({"restore", "--to", (m_dir / "dry").string(), "--dry-run"});
  EXPECT_EQ(dry.code, 0) << fmt::format("{}", fmt::join(dry.err, "\n"));
  ASSERT_FALSE(dry.out.empty());
  EXPECT_EQ(dry.out.back(), "(dry run: nothing restored)");
  const std::vector<std::string>& tool_lines = rsync_backed() ? dry.out : dry.err;
  for (const Name& name : names) {
    SCOPED_TRACE(name.label);
    const std::string line = rsync_backed()
                                 ? "h/" + name.shown
                                 : fmt::format(" h/{}: Skipped copy as --dry-run", name.shown);
    EXPECT_TRUE(std::ranges::any_of(tool_lines, [&](const std::string& said) {
      return rsync_backed() ? said == line : said.find(line) != std::string::npos;
    })) << fmt::format("{}", fmt::join(tool_lines, "\n"));
  }
  EXPECT_FALSE(fs::exists(m_dir / "dry"));

  for (const auto* ran : {&ls, &ls_long, &find, &diff, &dry}) {
    EXPECT_TRUE(printable(ran->out)) << fmt::format("{}", fmt::join(ran->out, "\n"));
    EXPECT_TRUE(printable(ran->err)) << fmt::format("{}", fmt::join(ran->err, "\n"));
  }

  // The files come back under their own names, one by one and all together.
  const fs::path one = m_dir / "one";
  const auto single =
      skarvel({"restore", "--to", one.string(), "--path", "h/evil\n+ injected.txt"});
  EXPECT_EQ(single.code, 0) << fmt::format("{}", fmt::join(single.err, "\n"));
  EXPECT_EQ(test::read_file(one / "h" / "evil\n+ injected.txt"), "newline\n");
  const fs::path all = m_dir / "all";
  const auto whole = skarvel({"restore", "--to", all.string()});
  EXPECT_EQ(whole.code, 0) << fmt::format("{}", fmt::join(whole.err, "\n"));
  for (const Name& name : names) {
    SCOPED_TRACE(name.label);
    EXPECT_EQ(test::read_file(all / "h" / name.raw), std::string(name.label) + "\n");
  }
}

// A link in a snapshot is shown and restored as the link; nothing reads or restores through
// it, which would reach the live files it points to now instead of what the snapshot holds.
TEST_P(SnapshotNames, NothingGoesThroughALink) {
  const fs::path outside = m_dir / "outside";
  test::write_file(outside / "etc" / "hostname", "the live host\n");
  test::write_file(m_home / "h2" / "proj" / "report.txt", "the good report\n");
  fs::create_directories(m_home / "h");
  fs::create_symlink(outside, m_home / "h" / "rootlink");
  fs::create_symlink(m_home / "h2" / "proj", m_home / "h2" / "cur");
  ASSERT_NO_FATAL_FAILURE(backup(s1));
  // Ransomware gets at the live files after the backup.
  test::write_file(m_home / "h2" / "proj" / "report.txt", "encrypted garbage\n");

  const auto through = [&](const std::string& path, const std::string& link) {
    return fmt::format("error: '{}' goes through the link '{}' in snapshot {} — restore the link "
                       "itself, or the folder it points to",
                       path, link, s1);
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> err;
  };
  const fs::path to = m_dir / "to";
  const std::vector<Case> cases = {
      {"ls below a link to the root",
       {"ls", "h/rootlink/etc"},
       {fmt::format("error: no 'h/rootlink/etc' in snapshot {}", s1)}},
      {"ls below a link inside", {"ls", "-R", "h2/cur"}, {}},
      {"restore below a link to a folder inside",
       {"restore", "--to", to.string(), "--path", "h2/cur/report.txt"},
       {through("h2/cur/report.txt", "h2/cur")}},
      {"restore below a link to the root",
       {"restore", "--to", to.string(), "--path", "h/rootlink/etc/hostname"},
       {through("h/rootlink/etc/hostname", "h/rootlink")}},
      {"restore checks every path before it copies any",
       {"restore", "--to", to.string(), "--path", "h2/proj", "--path", "h2/cur/report.txt"},
       {through("h2/cur/report.txt", "h2/cur")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ran = skarvel(c.args);
    if (c.err.empty()) {
      // The link itself is what the snapshot holds there: SSH and local disks list it,
      // rclone's listings do not show links.
      EXPECT_EQ(ran.code, rsync_backed() ? 0 : 1) << fmt::format("{}", fmt::join(ran.err, "\n"));
      EXPECT_EQ(ran.out,
                rsync_backed() ? std::vector<std::string>{"cur"} : std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, c.err);
    std::vector<std::string> written;
    if (fs::exists(to)) {
      for (const auto& entry : fs::recursive_directory_iterator(to)) {
        written.push_back(entry.path().string());
      }
    }
    EXPECT_TRUE(written.empty()) << fmt::format("{}", fmt::join(written, "\n"));
  }

  // The folder that holds the link brings back the link, and the snapshot's own report.
  const fs::path folder = m_dir / "folder";
  const auto restored = skarvel({"restore", "--to", folder.string(), "--path", "h2"});
  EXPECT_EQ(restored.code, 0) << fmt::format("{}", fmt::join(restored.err, "\n"));
  EXPECT_EQ(test::read_file(folder / "h2" / "proj" / "report.txt"), "the good report\n");
  EXPECT_TRUE(fs::is_symlink(folder / "h2" / "cur"));
  EXPECT_EQ(fs::read_symlink(folder / "h2" / "cur"), m_home / "h2" / "proj");

  // The link itself: SSH and local disks bring it back as the link; rclone, which cannot take
  // a link by its own name, finds nothing there rather than copying what it points to.
  const fs::path itself = m_dir / "itself";
  const auto link = skarvel({"restore", "--to", itself.string(), "--path", "h2/cur"});
  if (rsync_backed()) {
    EXPECT_EQ(link.code, 0) << fmt::format("{}", fmt::join(link.err, "\n"));
    EXPECT_TRUE(fs::is_symlink(itself / "h2" / "cur"));
    EXPECT_FALSE(fs::exists(itself / "h2" / "proj"));
  } else {
    EXPECT_EQ(link.code, 1);
    EXPECT_EQ(link.err,
              std::vector<std::string>{fmt::format("error: no 'h2/cur' in snapshot {}", s1)});
    EXPECT_FALSE(fs::exists(itself / "h2" / "cur"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, SnapshotNames,
    testing::Values(BackendCase{"ssh", Where::ssh}, BackendCase{"local", Where::local},
                    BackendCase{"rclone_local", Where::rclone_local},
                    BackendCase{"webdav", Where::webdav}, BackendCase{"ftp", Where::ftp},
                    BackendCase{"encrypted", Where::encrypted}),
    [](const testing::TestParamInfo<BackendCase>& param) { return param.param.name; });

} // namespace
} // namespace skarvel
