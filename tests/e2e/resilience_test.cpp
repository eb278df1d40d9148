// Runs that must survive what goes wrong between them, end to end on SSH (the private sshd)
// and local targets: a folder dated in the future, work left by interrupted runs, a destination
// that fills up, and runs of one target that start at the same moment.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test::lines_of;
using test::next_second;
using test::snapshot_of;

Lines entries_of(const fs::path& dir) {
  Lines names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool has_line(const std::string& text, const std::string& wanted) {
  const Lines lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// The work directories in a snapshot root.
Lines work_dirs(const fs::path& root) {
  Lines dirs;
  for (const auto& name : entries_of(root)) {
    if (name.starts_with(snapshot::incomplete_prefix)) {
      dirs.push_back(name);
    }
  }
  return dirs;
}

// A small tmpfs mounted on `dir` (created), unmounted lazily when dropped.
class Tmpfs {
public:
  Tmpfs(fs::path dir, const std::string& size) : m_dir(std::move(dir)) {
    fs::create_directories(m_dir);
    const auto exit = process::run(
        {.argv = {"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", m_dir.string()}});
    m_mounted = exit && exit->code == 0;
    if (!m_mounted) {
      m_error = "could not mount a tmpfs (root needed): " + (exit ? exit->err : "");
    }
  }
  ~Tmpfs() {
    if (m_mounted) {
      (void)process::run({.argv = {"umount", "-l", m_dir.string()}});
    }
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool ok() const { return m_mounted; }
  const std::string& error() const { return m_error; }

private:
  fs::path m_dir;
  bool m_mounted = false;
  std::string m_error;
};

enum class Kind { ssh, local };

const char* kind_name(Kind kind) { return kind == Kind::ssh ? "ssh" : "local"; }

class Resilience : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(test::shared_sshd().ok(), test::shared_sshd().error());
    m_scoped.set("HOME", m_env.home().string());
    test::write_file(m_src / "report.txt", "quarterly numbers\n");
  }

  // A target of `kind` that backs up `m_src` into `dest`; for a local one the snapshot root is
  // made here, so a folder on the system disk is taken as the destination.
  Target target(Kind kind, const fs::path& dest) const {
    Target t;
    if (kind == Kind::ssh) {
      t = test::shared_sshd().target("laptop", dest.string());
    } else {
      t.name = "laptop";
      t.backend = Backend::local;
      t.dest = dest.string();
      fs::create_directories(dest / "laptop");
    }
    t.sources = {m_src.string()};
    return t;
  }

  void save(const Target& t) const {
    Config config;
    config.notify = false;
    config.targets = {t};
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  test::RunEnv m_env;
  test::ScopedEnv m_scoped;
  fs::path m_src = m_env.dir() / "src";
};

// One folder named years ahead is the newest by name. With `keep_last = 1` each run used to
// delete the snapshot it had just made, report success and leave `latest` pointing at nothing.
TEST_F(Resilience, AFolderDatedInTheFutureNeverTakesTheNewSnapshot) {
  const std::string future = "2099-01-01T00-00-00";
  const std::string warning =
      fmt::format("  warning: snapshot {} is dated in the future — check this machine's clock; "
                  "it is kept, and so is every snapshot made now",
                  future);
  for (const Kind kind : {Kind::ssh, Kind::local}) {
    SCOPED_TRACE(kind_name(kind));
    const fs::path dest = m_env.dir() / kind_name(kind);
    const fs::path root = dest / "laptop";
    test::write_file(root / future / "src" / "report.txt", "from a wrong clock\n");
    Target t = target(kind, dest);
    t.retention = Retention{.keep_last = 1};
    save(t);

    std::string previous;
    for (int run_number = 0; run_number < 2; ++run_number) {
      SCOPED_TRACE(run_number);
      next_second();
      const auto run = m_env.skarvel({"run"});
      ASSERT_EQ(run.code, 0) << run.out << run.err;
      const std::string made = snapshot_of(run.out);
      ASSERT_TRUE(snapshot::is_timestamp(made)) << run.out;
      const Lines err = lines_of(run.err);
      EXPECT_EQ(std::count(err.begin(), err.end(), warning), 1) << run.err;
      EXPECT_EQ(fs::read_symlink(root / "latest"), made);
      EXPECT_EQ(test::read_file(root / made / "src" / "report.txt"), "quarterly numbers\n");
      // The previous run's snapshot is what retention may take; the future folder stays.
      Lines expected{made, future, "latest"};
      EXPECT_EQ(entries_of(root), expected);
      if (!previous.empty()) {
        EXPECT_TRUE(has_line(run.out, "    - " + previous)) << run.out;
      }
      previous = made;
    }
  }
}

// Work directories that failed runs left behind fill a small drive: the next run clears all but
// the newest, resumes from it, and its finalize removes that one too. Before, each run failed
// for want of the space they held, for good.
TEST_F(Resilience, LeftoverWorkOfFailedRunsNoLongerKeepsTheDestinationFull) {
  for (const Kind kind : {Kind::ssh, Kind::local}) {
    SCOPED_TRACE(kind_name(kind));
    const fs::path dest = m_env.dir() / fmt::format("{}-full", kind_name(kind));
    Tmpfs drive(dest, "5m");
    SKARVEL_REQUIRE_SERVICE(drive.ok(), drive.error());
    const fs::path root = dest / "laptop";
    const std::string leftover(1800 * 1024, 'x');
    test::write_file(root / ".incomplete-2024-01-01T00-00-00" / "src" / "old.bin", leftover);
    test::write_file(root / ".incomplete-2024-01-02T00-00-00" / "src" / "old.bin", leftover);
    test::write_file(m_src / "big.bin", test::incompressible(1800 * 1024));
    save(target(kind, dest));

    const auto run = m_env.skarvel({"run"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(has_line(run.out, "  resuming from interrupted snapshot 2024-01-02T00-00-00"))
        << run.out;
    const std::string made = snapshot_of(run.out);
    EXPECT_EQ(entries_of(root), (Lines{made, "latest"}));
    EXPECT_EQ(fs::file_size(root / made / "src" / "big.bin"), 1800U * 1024U);
    fs::remove(m_src / "big.bin");
  }
}

// "Number of regular files transferred: N" of rsync's --stats.
long files_transferred(const std::string& out) {
  constexpr std::string_view lead = "Number of regular files transferred: ";
  for (const auto& line : lines_of(out)) {
    if (line.starts_with(lead)) {
      std::string digits;
      for (const char c : line.substr(lead.size())) {
        if (c >= '0' && c <= '9') {
          digits += c;
        }
      }
      return digits.empty() ? -1 : std::stol(digits);
    }
  }
  return -1;
}

// The files of `src` that the interrupted backup in `work` holds whole (rsync gives a file its
// name only once it is complete).
long whole_files(const fs::path& work, const fs::path& src) {
  long count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(src, ec)) {
    const fs::path copy = work / "src" / entry.path().filename();
    std::error_code missing;
    count += fs::file_size(copy, missing) == entry.file_size() ? 1 : 0;
  }
  return count;
}

// A large first backup stopped half-way: the second attempt sends only what the first had not,
// and `latest` appears only with the complete snapshot.
TEST_F(Resilience, InterruptedFirstBackupIsResumedNotSentAgain) {
  constexpr int files = 8;
  constexpr std::size_t size = 256 * 1024;
  fs::remove(m_src / "report.txt");
  for (int i = 0; i < files; ++i) {
    test::write_file(m_src / fmt::format("f{}.bin", i), test::incompressible(size + i));
  }
  for (const Kind kind : {Kind::ssh, Kind::local}) {
    SCOPED_TRACE(kind_name(kind));
    const fs::path dest = m_env.dir() / fmt::format("{}-resume", kind_name(kind));
    const fs::path root = dest / "laptop";
    Target t = target(kind, dest);
    t.bwlimit = "384";
    save(t);

    std::string interrupted;
    {
      const fs::path scratch = m_env.dir() / fmt::format("{}-bg", kind_name(kind));
      fs::create_directories(scratch);
      test::BackgroundSkarvel run(m_env.with_config({"run"}), m_env.env(), scratch);
      ASSERT_TRUE(run.started());
      // Stopped once a few files are whole and before the last one is.
      ASSERT_TRUE(run.wait_until(
          [&] {
            const Lines dirs = work_dirs(root);
            return !dirs.empty() && whole_files(root / dirs.front(), m_src) >= 2;
          },
          30s))
          << run.out() << run.err();
      run.signal(SIGTERM);
      const auto exit = run.wait(20s);
      EXPECT_EQ(exit.code, 1) << exit.err;
      const Lines dirs = work_dirs(root);
      ASSERT_EQ(dirs.size(), 1U);
      interrupted = dirs.front().substr(snapshot::incomplete_prefix.size());
    }
    EXPECT_FALSE(fs::is_symlink(root / "latest"));
    const long whole = whole_files(root / (".incomplete-" + interrupted), m_src);
    ASSERT_GE(whole, 2);
    ASSERT_LT(whole, files);

    next_second();
    t.bwlimit.clear();
    save(t);
    const auto again = m_env.skarvel({"run"});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(has_line(again.out, "  resuming from interrupted snapshot " + interrupted))
        << again.out;
    EXPECT_EQ(files_transferred(again.out), files - whole) << again.out;
    const std::string made = snapshot_of(again.out);
    EXPECT_EQ(entries_of(root), (Lines{made, "latest"}));
    for (int i = 0; i < files; ++i) {
      const std::string name = fmt::format("f{}.bin", i);
      EXPECT_EQ(test::read_file(root / made / "src" / name), test::read_file(m_src / name))
          << name;
    }
  }
}

} // namespace
} // namespace skarvel
