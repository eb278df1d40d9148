// What every kind of destination promises, checked the same way on each: the built binary's
// `run`, `list`, `ls`, `find`, `diff`, `stats`, `restore` and `prune` against a private sshd on
// loopback, a tmpfs as a local disk, rclone on a local path, `rclone serve webdav`, an FTP server
// (pyftpdlib), the crypt remote over a local path and over FTP, and an S3 bucket of a private
// Ceph gateway. Where a backend differs by
// design (modes and times it does not keep, the `latest` link only the rsync targets have, the
// space unchanged files take) the row of the table says so; everything else is asserted alike.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/backend_targets.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test::Where;

// How a destination is made to fail: its folder remounted read-only, or its server stopped.
enum class Breaks { read_only, server_stopped };

struct Row {
  std::string name;
  Where where;
  // rsync over SSH or to a disk: a `latest` link, modes kept, unchanged files hard-linked to
  // the previous snapshot, and an interrupted snapshot resumed by the next run.
  bool rsync;
  // Modification times come back as they were (rclone's WebDAV server keeps upload times).
  bool keeps_times;
  Breaks breaks;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

constexpr std::time_t old_time = 1000000000;

struct Attributes {
  unsigned mode = 0;
  std::time_t mtime = 0;
};

Attributes attributes_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return {};
  }
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_mtim.tv_sec};
}

std::string joined(const Lines& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

class Contract : public testing::TestWithParam<Row> {
protected:
  void SetUp() override {
    m_env.own_home(m_home.string());
    m_backend = std::make_unique<test::BackendTarget>(row().where, m_dir.path(), m_env);
    SKARVEL_REQUIRE_SERVICE(m_backend->ok(), m_backend->error());
    if (row().breaks == Breaks::read_only) {
      // The destination's folder on a disk of its own, which can be made read-only.
      m_disk = std::make_unique<test::Disk>(m_backend->storage(), test::Disk::Kind::tmpfs);
      SKARVEL_REQUIRE_SERVICE(m_disk->ok(), m_disk->error());
    }
    m_target = m_backend->target();
    m_target.sources = {"~/Documents", "~/notes.txt"};
    ASSERT_NO_FATAL_FAILURE(save());
  }

  const Row& row() const { return GetParam(); }
  const std::string& name() const { return m_target.name; }

  void save() const {
    Config config;
    config.targets = {m_target};
    const auto saved = config.save(m_config);
    ASSERT_TRUE(saved) << saved.error().message();
  }

  void write(const std::string& relative, const std::string& content, unsigned mode = 0644) {
    const fs::path path = m_home / relative;
    test::write_file(path, content);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << relative;
    const struct timespec times[2] = {{old_time, 0}, {old_time, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << relative;
  }

  std::vector<std::string> with_config(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-c", m_config.string()});
    return args;
  }

  test::Console skarvel(const std::vector<std::string>& args) const {
    const auto ran = test::run_skarvel({with_config(args), m_dir.path(), child_env(), ""});
    return {ran.code, test::lines_of(ran.out), test::lines_of(ran.err)};
  }

  test::EnvPairs child_env() const { return {{"HOME", m_home.string()}}; }

  // One `run` in a second of its own; the name of the snapshot it made.
  std::string backup() {
    test::next_second();
    const auto ran = test::run_skarvel({with_config({"run"}), m_dir.path(), child_env(), ""});
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    const std::string made = test::snapshot_of(ran.out);
    EXPECT_FALSE(made.empty()) << ran.out;
    return made;
  }

  // Two snapshots; between them a file changes size, one goes and one comes.
  std::pair<std::string, std::string> two_snapshots() {
    write("Documents/a.txt", "alpha\n", 0640);
    write("Documents/b.txt", "bravo\n");
    write("Documents/sub/c.txt", "charlie\n", 0600);
    write("notes.txt", "note\n", 0604);
    std::string first = backup();
    write("Documents/a.txt", "alpha two\n", 0640);
    fs::remove(m_home / "Documents/b.txt");
    write("Documents/sub/d.txt", "delta\n");
    std::string second = backup();
    return {std::move(first), std::move(second)};
  }

  // The snapshots `list` shows for the target, in its order, after the header line.
  Lines listed() const {
    const auto ran = skarvel({"list", "-t", name()});
    EXPECT_EQ(ran.code, 0) << joined(ran.err);
    return ran.out.empty() ? ran.out : Lines(ran.out.begin() + 1, ran.out.end());
  }

  static Lines listing(const Lines& snapshots) {
    Lines lines;
    for (const auto& snapshot : snapshots) {
      lines.push_back("  " + snapshot);
    }
    if (snapshots.empty()) {
      lines.emplace_back("  (none)");
    }
    lines.emplace_back("");
    lines.push_back(fmt::format("{} snapshot(s)", snapshots.size()));
    return lines;
  }

  // Where an rsync target keeps its snapshots and `latest`.
  fs::path rsync_root() const { return fs::path(m_target.dest) / name(); }

  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
  fs::path m_config = m_dir / "skarvel.toml";
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
  std::unique_ptr<test::BackendTarget> m_backend;
  std::unique_ptr<test::Disk> m_disk;
  Target m_target;
};

TEST_P(Contract, BackupsAreListedNewestFirst) {
  write("Documents/a.txt", "alpha\n");
  write("notes.txt", "note\n");
  EXPECT_EQ(listed(), listing({}));

  const std::string first = backup();
  EXPECT_EQ(listed(), listing({first}));
  if (row().rsync) {
    EXPECT_EQ(fs::read_symlink(rsync_root() / "latest"), first);
  }

  write("Documents/a.txt", "alpha two\n");
  const std::string second = backup();
  EXPECT_LT(first, second);
  EXPECT_EQ(listed(), listing({second, first}));
  if (row().rsync) {
    EXPECT_EQ(fs::read_symlink(rsync_root() / "latest"), second);
  }
}

TEST_P(Contract, LsAndFindShowTheEntriesOfASnapshot) {
  const auto [first, second] = two_snapshots();
  const struct {
    const char* label;
    std::vector<std::string> args;
    Lines out;
  } cases[] = {
      {"ls the newest", {"ls"}, {"Documents/", "notes.txt"}},
      {"ls a folder recursively",
       {"ls", "-R", "Documents"},
       {"a.txt", "sub/", "sub/c.txt", "sub/d.txt"}},
      {"ls an older snapshot", {"ls", "-s", first, "Documents"}, {"a.txt", "b.txt", "sub/"}},
      {"find in every snapshot, newest first",
       {"find", "*.txt"},
       {second + "  Documents/a.txt", second + "  Documents/sub/c.txt",
        second + "  Documents/sub/d.txt", second + "  notes.txt", first + "  Documents/a.txt",
        first + "  Documents/b.txt", first + "  Documents/sub/c.txt", first + "  notes.txt"}},
      {"find in one snapshot", {"find", "b.txt", "-s", first}, {first + "  Documents/b.txt"}},
      {"find what is nowhere", {"find", "*.doc"}, {"no match in 2 snapshot(s)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"-t", name()});
    const auto ran = skarvel(args);
    EXPECT_EQ(ran.code, 0) << joined(ran.err);
    EXPECT_EQ(ran.out, c.out);
  }
}

TEST_P(Contract, DiffListsExactlyTheChangeBetweenTwoSnapshots) {
  const auto [first, second] = two_snapshots();
  const Lines change = {"M Documents/a.txt", "- Documents/b.txt", "+ Documents/sub/d.txt",
                        "1 added, 1 removed, 1 changed"};
  for (const auto& args : {std::vector<std::string>{"diff", "-t", name(), first, second},
                           std::vector<std::string>{"diff", "-t", name()}}) {
    SCOPED_TRACE(joined(args));
    const auto ran = skarvel(args);
    EXPECT_EQ(ran.code, 0) << joined(ran.err);
    EXPECT_EQ(ran.out, change);
  }
  const auto back = skarvel({"diff", "-t", name(), second, first});
  EXPECT_EQ(back.out, (Lines{"M Documents/a.txt", "+ Documents/b.txt", "- Documents/sub/d.txt",
                             "1 added, 1 removed, 1 changed"}));
}

TEST_P(Contract, StatsShowsEachSnapshotAndTheTotal) {
  const auto [first, second] = two_snapshots();
  const auto ran = skarvel({"stats", "-t", name()});
  ASSERT_EQ(ran.code, 0) << joined(ran.err);
  const auto row_of = [](const std::string& snapshot, const std::string& size,
                         const std::string& own) {
    return fmt::format("  {:<19}  {:>10}  {:>10}", snapshot, size, own);
  };
  // 25 bytes in the first, 29 in the second. Over rsync the unchanged files are hard links, so
  // each snapshot holds as its own only what the other does not have.
  const Lines expected = row().rsync
                             ? Lines{row_of("SNAPSHOT", "SIZE", "OWN"),
                                     row_of(second, "29 B", "16 B"), row_of(first, "25 B", "12 B"),
                                     "", "total on the destination: 41 B in 2 snapshot(s)"}
                             : Lines{row_of("SNAPSHOT", "SIZE", "OWN"),
                                     row_of(second, "29 B", "29 B"), row_of(first, "25 B", "25 B"),
                                     "", "total on the destination: 54 B in 2 snapshot(s)"};
  ASSERT_GE(ran.out.size(), 1 + expected.size()) << joined(ran.out);
  EXPECT_EQ(Lines(ran.out.begin() + 1, ran.out.begin() + 1 + static_cast<long>(expected.size())),
            expected);
  if (!row().rsync) {
    EXPECT_TRUE(ran.out.back().starts_with("note: this backend stores each snapshot whole"))
        << ran.out.back();
  }
}

TEST_P(Contract, RestoreGivesBackTheSameBytesModesAndTimes) {
  const auto [first, second] = two_snapshots();
  const fs::path whole = m_dir / "whole";
  const auto all = skarvel({"restore", "-t", name(), "--to", whole.string()});
  ASSERT_EQ(all.code, 0) << joined(all.out) << joined(all.err);
  EXPECT_EQ(all.out.back(), fmt::format("restored snapshot {} to {}", second, whole.string()));
  EXPECT_EQ(test::tree_of(whole / "Documents"), test::tree_of(m_home / "Documents"));
  EXPECT_EQ(test::read_file(whole / "notes.txt"), "note\n");

  const fs::path part = m_dir / "part";
  const auto one = skarvel(
      {"restore", "-t", name(), "-s", first, "--path", "Documents/a.txt", "--to", part.string()});
  ASSERT_EQ(one.code, 0) << joined(one.out) << joined(one.err);
  EXPECT_EQ(test::tree_of(part),
            (std::map<std::string, std::string>{{"Documents/a.txt", "alpha\n"}}));

  for (const auto& [restored, mode] :
       {std::pair{whole / "Documents/a.txt", 0640U},
        std::pair{whole / "Documents/sub/c.txt", 0600U}, std::pair{whole / "notes.txt", 0604U},
        std::pair{part / "Documents/a.txt", 0640U}}) {
    SCOPED_TRACE(restored.string());
    const Attributes got = attributes_of(restored);
    if (row().rsync) {
      EXPECT_EQ(got.mode, mode);
    }
    if (row().keeps_times) {
      EXPECT_EQ(got.mtime, old_time);
    }
  }
}

TEST_P(Contract, PruneDeletesTheOldestAndListShowsTheRest) {
  const auto [first, second] = two_snapshots();
  m_target.retention = Retention{.keep_last = 1};
  ASSERT_NO_FATAL_FAILURE(save());
  const auto pruned = skarvel({"prune", "-t", name()});
  ASSERT_EQ(pruned.code, 0) << joined(pruned.out) << joined(pruned.err);
  ASSERT_FALSE(pruned.out.empty());
  EXPECT_EQ(Lines(pruned.out.begin() + 1, pruned.out.end()),
            (Lines{"  prune: deleting 1 of 2 snapshot(s), keeping 1", "    - " + first,
                   "  prune: done"}));
  EXPECT_EQ(listed(), listing({second}));
  EXPECT_EQ(skarvel({"ls", "-t", name(), "-s", second, "Documents"}).out, (Lines{"a.txt", "sub/"}));
  if (row().rsync) {
    EXPECT_EQ(fs::read_symlink(rsync_root() / "latest"), second);
    EXPECT_FALSE(fs::exists(rsync_root() / first));
  }
}

// True once the large file is on its way: written to since `since` and either of a size only it
// reaches, or named after it (rsync's temporary file, which it fills in large steps).
bool transferring(const fs::path& storage, fs::file_time_type since) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(storage, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code gone;
    if (it->is_regular_file(gone) && it->last_write_time(gone) >= since &&
        (it->file_size(gone) >= 16 * 1024 ||
         it->path().filename().string().find("big.bin") != std::string::npos)) {
      return true;
    }
  }
  return false;
}

// The same for a bucket, whose objects show only once they are whole: a source file that was
// not there `before` landed, so the copy of the folder with the large file is under way.
bool uploading(const Lines& before, const Lines& now) {
  return std::ranges::any_of(now, [&](const std::string& path) {
    return path.find("/Documents/") != std::string::npos &&
           std::ranges::find(before, path) == before.end();
  });
}

TEST_P(Contract, InterruptedBackupIsNeverListedAndTheNextRunCompletes) {
  write("Documents/a.txt", "alpha\n");
  write("notes.txt", "note\n");
  const std::string big = test::incompressible(1024 * 1024);
  test::write_file(m_home / "Documents/big.bin", big);
  m_target.bwlimit = "64k";
  ASSERT_NO_FATAL_FAILURE(save());

  const struct {
    const char* label;
    int signal;
    bool whole_group;
  } stops[] = {
      {"Ctrl-C at the terminal", SIGINT, true},
      {"SIGTERM to skarvel alone", SIGTERM, false},
      {"SIGKILL to the whole job", SIGKILL, true},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.label);
    test::next_second();
    const auto since = fs::file_time_type::clock::now();
    const Lines before = m_backend->stored_objects();
    test::BackgroundSkarvel run(with_config({"run"}), child_env(), m_dir.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_until(
        [&] {
          return m_target.backend == Backend::s3 ? uploading(before, m_backend->stored_objects())
                                                 : transferring(m_backend->storage(), since);
        },
        30s))
        << run.out() << run.err();
    run.signal(stop.signal, stop.whole_group);
    const auto exit = run.wait(20s);
    if (stop.signal == SIGKILL) {
      EXPECT_EQ(exit.signal, SIGKILL);
    } else {
      EXPECT_EQ(exit.code, 1) << exit.err;
      EXPECT_TRUE(exit.err.ends_with("  interrupted\nerror: interrupted\n")) << exit.err;
    }
    EXPECT_EQ(listed(), listing({}));
    if (row().rsync) {
      EXPECT_FALSE(fs::exists(rsync_root() / "latest"));
    }
  }

  m_target.bwlimit.clear();
  ASSERT_NO_FATAL_FAILURE(save());
  test::next_second();
  const auto again = test::run_skarvel({with_config({"run"}), m_dir.path(), child_env(), ""});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  const std::string made = test::snapshot_of(again.out);
  if (row().rsync) {
    EXPECT_NE(again.out.find("  resuming from interrupted snapshot "), std::string::npos)
        << again.out;
  }
  EXPECT_EQ(listed(), listing({made}));
  const fs::path to = m_dir / "restored";
  const auto restored = skarvel({"restore", "-t", name(), "--to", to.string()});
  ASSERT_EQ(restored.code, 0) << joined(restored.err);
  EXPECT_EQ(test::tree_of(to / "Documents"), test::tree_of(m_home / "Documents"));
  EXPECT_EQ(test::read_file(to / "Documents/big.bin").size(), big.size());
}

TEST_P(Contract, FailingDestinationFailsTheRunWithItsReason) {
  write("Documents/a.txt", "alpha\n");
  write("notes.txt", "note\n");
  const std::string first = backup();
  if (row().breaks == Breaks::read_only) {
    ASSERT_TRUE(m_disk->make_read_only()) << m_disk->error();
  } else {
    ASSERT_TRUE(m_backend->stop_server());
  }

  write("Documents/a.txt", "alpha two\n");
  test::next_second();
  const auto ran = skarvel({"run"});
  EXPECT_EQ(ran.code, 1) << joined(ran.out);
  // The target's failure as its chain of causes, indented, then the count.
  ASSERT_GE(ran.err.size(), 2U) << joined(ran.err);
  EXPECT_EQ(ran.err.back(), "error: 1 target(s) failed");
  const std::string& chain = ran.err[ran.err.size() - 2];
  EXPECT_TRUE(chain.starts_with("  ") && chain.size() > 2 && chain[2] != ' ') << joined(ran.err);
  // The cause the system gave is in the chain, whatever tool or step met it.
  std::string lower = chain;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(lower.find(row().breaks == Breaks::read_only ? ": read-only file system"
                                                         : ": connection refused"),
            std::string::npos)
      << chain;
  EXPECT_TRUE(test::snapshot_of(joined(ran.out)).empty()) << joined(ran.out);
  if (row().breaks == Breaks::read_only) {
    EXPECT_EQ(listed(), listing({first}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, Contract,
    testing::Values(Row{"ssh", Where::ssh, true, true, Breaks::read_only},
                    Row{"local", Where::local, true, true, Breaks::read_only},
                    Row{"rclone_local", Where::rclone_local, false, true, Breaks::read_only},
                    Row{"webdav", Where::webdav, false, false, Breaks::server_stopped},
                    Row{"ftp", Where::ftp, false, true, Breaks::server_stopped},
                    Row{"encrypted", Where::encrypted, false, true, Breaks::read_only},
                    Row{"encrypted_ftp", Where::encrypted_ftp, false, true, Breaks::server_stopped},
                    Row{"s3", Where::s3, false, true, Breaks::server_stopped}),
    [](const testing::TestParamInfo<Row>& param) { return param.param.name; });

} // namespace
} // namespace skarvel
