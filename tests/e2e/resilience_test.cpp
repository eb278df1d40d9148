// Runs that must survive what goes wrong between them, end to end on SSH (the private sshd)
// and local targets: a folder dated in the future, work left by interrupted runs, a destination
// that fills up, and runs of one target that start at the same moment.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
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

using test::entries_of;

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
      Lines expected{made, future, "latest", "skarvel-owner"};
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
    test::Disk drive(dest, "5m");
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
    EXPECT_EQ(entries_of(root), (Lines{made, "latest", "skarvel-owner"}));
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
    EXPECT_EQ(entries_of(root), (Lines{made, "latest", "skarvel-owner"}));
    for (int i = 0; i < files; ++i) {
      const std::string name = fmt::format("f{}.bin", i);
      EXPECT_EQ(test::read_file(root / made / "src" / name), test::read_file(m_src / name)) << name;
    }
  }
}

// Where a full-destination or concurrency case backs up: the target, the folder that holds its
// snapshots, what the rclone children need, and the server that serves it.
enum class Dest { ssh, local, rclone_local, webdav, ftp };

const char* dest_name(Dest dest) {
  switch (dest) {
  case Dest::ssh:
    return "ssh";
  case Dest::local:
    return "local";
  case Dest::rclone_local:
    return "rclone local path";
  case Dest::webdav:
    return "rclone webdav";
  case Dest::ftp:
    return "ftp";
  }
  return "";
}

struct Place {
  Target target;
  fs::path root;
  test::EnvPairs env;
  std::unique_ptr<test::WebDavServer> dav;
  std::unique_ptr<test::FtpServer> ftp;
  std::string error; // a server that did not start
};

class Destinations : public Resilience {
protected:
  // The target of `dest` with its snapshots under `dir` (a folder of this machine, served for
  // WebDAV and FTP).
  Place place(Dest dest, const fs::path& dir) {
    Place p;
    switch (dest) {
    case Dest::ssh:
    case Dest::local:
      p.target = target(dest == Dest::ssh ? Kind::ssh : Kind::local, dir);
      p.root = dir / "laptop";
      return p;
    case Dest::rclone_local:
      p.target.backend = Backend::rclone;
      p.target.dest = dir.string() + "/";
      p.root = dir / "laptop";
      break;
    case Dest::webdav:
      p.dav = std::make_unique<test::WebDavServer>(dir, m_env.dir());
      if (!p.dav->ready()) {
        p.error = "rclone serve webdav: " + p.dav->log();
      }
      p.env = p.dav->remote_env();
      p.target.backend = Backend::rclone;
      p.target.host = "dav";
      p.target.dest = "backups";
      p.root = dir / "backups" / "laptop";
      break;
    case Dest::ftp:
      p.ftp = std::make_unique<test::FtpServer>(dir, "bob", "ftp pw", m_env.dir());
      if (!p.ftp->ready()) {
        p.error = "pyftpdlib: " + p.ftp->log();
      }
      m_env.set("SKARVEL_TEST_FTP_PW", "ftp pw");
      p.target.backend = Backend::ftp;
      p.target.host = "127.0.0.1";
      p.target.port = static_cast<std::uint16_t>(p.ftp->port());
      p.target.user = "bob";
      p.target.password = "env:SKARVEL_TEST_FTP_PW";
      p.target.dest = "/backups/";
      p.root = dir / "backups" / "laptop";
      break;
    }
    p.target.name = "laptop";
    p.target.sources = {m_src.string()};
    return p;
  }

  // The snapshots `skarvel list` shows.
  Lines listed(const Place& p) const {
    const auto list = m_env.skarvel({"list"}, p.env);
    EXPECT_EQ(list.code, 0) << list.out << list.err;
    Lines names;
    for (const auto& line : lines_of(list.out)) {
      const std::string_view trimmed =
          std::string_view(line).substr(std::min(line.find_first_not_of(' '), line.size()));
      if (trimmed.size() >= 19 && snapshot::is_timestamp(trimmed.substr(0, 19))) {
        names.emplace_back(trimmed.substr(0, 19));
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The snapshots in a root, without `latest`.
Lines snapshots_in(const fs::path& root) {
  Lines names;
  for (const auto& name : entries_of(root)) {
    if (snapshot::is_timestamp(name)) {
      names.push_back(name);
    }
  }
  return names;
}

// A destination that fills up: the run fails in words that say so, the complete snapshot
// stays whole and listed, and once space is made the next run succeeds and clears what the
// failed one left — with a retention policy and without.
class FullDestination : public Destinations, public ::testing::WithParamInterface<Dest> {};

TEST_P(FullDestination, FailsClearlyAndTheNextRunRecovers) {
  const Dest dest = GetParam();
  {
    for (const bool retention : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", dest_name(dest),
                               retention ? "keep_last = 1" : "no retention policy"));
      const fs::path mount = m_env.dir() / "drive";
      fs::remove_all(m_src);
      test::write_file(m_src / "report.txt", "quarterly numbers\n");
      test::Disk drive(mount, "8m");
      SKARVEL_REQUIRE_SERVICE(drive.ok(), drive.error());
      const fs::path filler = mount / "filler.bin";
      // Less a page for the owner file, so that the disk fills where it did before there was
      // one: the FTP server (pyftpdlib) that fills up at the other point spins on its write
      // and never answers, which says nothing about the backup.
      test::write_file(filler, std::string(5 * 1024 * 1024 - 4096, 'f'));
      Place p = place(dest, mount);
      SKARVEL_REQUIRE_SERVICE(p.error.empty(), p.error);
      if (retention) {
        p.target.retention = Retention{.keep_last = 1};
      }
      save(p.target);

      const auto first = m_env.skarvel({"run"}, p.env);
      ASSERT_EQ(first.code, 0) << first.out << first.err;
      const std::string complete = snapshot_of(first.out);

      next_second();
      test::write_file(m_src / "big.bin", test::incompressible(3584 * 1024));
      const auto full = m_env.skarvel({"run"}, p.env);
      EXPECT_EQ(full.code, 1) << full.out << full.err;
      EXPECT_TRUE(full.err.ends_with("error: 1 target(s) failed\n")) << full.err;
      const bool rsync = dest == Dest::ssh || dest == Dest::local;
      if (rsync) {
        // rsync's own words; under load its receiver's message is now and then lost on the
        // way, and only its file I/O status is left.
        EXPECT_TRUE(full.err.find("No space left on device") != std::string::npos ||
                    has_line(full.err, "  rsync failed (exit 11)"))
            << full.err;
        EXPECT_EQ(snapshots_in(p.root), Lines{complete});
      }
      EXPECT_EQ(listed(p), Lines{complete});
      EXPECT_EQ(test::read_file(p.root / complete / "src" / "report.txt"), "quarterly numbers\n");

      fs::remove(filler);
      next_second();
      const auto recovered = m_env.skarvel({"run"}, p.env);
      ASSERT_EQ(recovered.code, 0) << recovered.out << recovered.err;
      const std::string made = snapshot_of(recovered.out);
      const Lines kept = retention ? Lines{made} : Lines{complete, made};
      EXPECT_EQ(snapshots_in(p.root), kept);
      EXPECT_EQ(listed(p), kept);
      EXPECT_EQ(test::read_file(p.root / made / "src" / "big.bin"),
                test::incompressible(3584 * 1024));
      // Nothing of the failed run is left: no work directory, no marker.
      for (const auto& name : entries_of(p.root)) {
        EXPECT_TRUE(snapshot::is_timestamp(name) || name == "latest" || name == "skarvel-owner")
            << name;
      }
      if (rsync) {
        EXPECT_EQ(fs::read_symlink(p.root / "latest"), made);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, FullDestination,
                         ::testing::Values(Dest::ssh, Dest::local, Dest::rclone_local, Dest::webdav,
                                           Dest::ftp),
                         [](const ::testing::TestParamInfo<Dest>& param) {
                           std::string name = dest_name(param.param);
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Two runs and a prune of one target, started at the same moment: the one that takes the lock
// does its work, the other two say the target is busy and change nothing.
TEST_F(Destinations, TwoRunsAndAPruneStartedTogetherOneWorksTheOthersAreTurnedAway) {
  const std::string busy = "  target 'laptop' is busy — another Skarvel run (CLI or desktop "
                           "app) is already backing up or pruning it";
  for (const Dest dest : {Dest::ssh, Dest::local, Dest::rclone_local}) {
    SCOPED_TRACE(dest_name(dest));
    const fs::path dir = m_env.dir() / fmt::format("together-{}", static_cast<int>(dest));
    fs::remove_all(m_src);
    test::write_file(m_src / "report.txt", "quarterly numbers\n");
    Place p = place(dest, dir);
    p.target.retention = Retention{.keep_last = 1};
    save(p.target);
    const auto first = m_env.skarvel({"run"}, p.env);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const std::string newest = snapshot_of(first.out);
    // Older snapshots with many entries, so that whoever wins holds the lock a good while.
    for (int k = 1; k <= 6; ++k) {
      const fs::path old = p.root / fmt::format("2020-01-0{}T00-00-00", k) / "src";
      fs::create_directories(old);
      for (int f = 0; f < 3000; ++f) {
        fs::create_hard_link(m_src / "report.txt", old / fmt::format("r{}.txt", f));
      }
    }
    test::write_file(m_src / "slow.bin", test::incompressible(512 * 1024));
    p.target.bwlimit = "128";
    save(p.target);
    fs::remove(m_env.history_file());
    next_second();

    test::EnvPairs env = m_env.env();
    env.insert(env.end(), p.env.begin(), p.env.end());
    std::vector<std::unique_ptr<test::BackgroundSkarvel>> started;
    const Lines commands[] = {{"run"}, {"prune"}, {"run"}};
    for (std::size_t i = 0; i < std::size(commands); ++i) {
      const fs::path scratch =
          dir.parent_path() / fmt::format("together-{}-{}", static_cast<int>(dest), i);
      fs::create_directories(scratch);
      started.push_back(
          std::make_unique<test::BackgroundSkarvel>(m_env.with_config(commands[i]), env, scratch));
    }
    int worked = 0;
    int turned_away = 0;
    std::string winner;
    for (std::size_t i = 0; i < started.size(); ++i) {
      const auto exit = started[i]->wait(120s);
      const bool refused = has_line(exit.err, busy);
      if (exit.code == 0 && !refused) {
        ++worked;
        winner = commands[i].front();
      } else if (exit.code == 1 && refused) {
        ++turned_away;
      }
      SCOPED_TRACE(commands[i].front());
      EXPECT_TRUE(exit.code == 0 || refused) << exit.out << exit.err;
    }
    EXPECT_EQ(worked, 1);
    EXPECT_EQ(turned_away, 2);
    const Lines left = snapshots_in(p.root);
    ASSERT_EQ(left.size(), 1U) << fmt::format("{}", fmt::join(left, " "));
    if (winner == "prune") {
      EXPECT_EQ(left.front(), newest);
    } else {
      EXPECT_GT(left.front(), newest);
    }
    // Each process recorded its own outcome, and the two turned away changed nothing else.
    const Lines history = m_env.history();
    EXPECT_EQ(std::count_if(history.begin(), history.end(),
                            [](const std::string& line) {
                              return line.find("is busy") != std::string::npos;
                            }),
              2)
        << fmt::format("{}", fmt::join(history, "\n"));
  }
}

} // namespace
} // namespace skarvel

namespace skarvel {
namespace {

// Many skarvel processes record their outcome at once while the history is past its limit, so
// nearly every append is followed by a trim that replaces the file: each process's line is
// there exactly once, every line is whole JSON, and the seed lines left are an unbroken tail.
TEST(HistoryUnderLoad, ManyProcessesAppendAcrossTheTrim) {
  constexpr int waves = 4;
  constexpr int per_wave = 40;
  constexpr int appenders = waves * per_wave;
  test::RunEnv env;
  Config config;
  config.notify = false;
  for (int k = 0; k < appenders; ++k) {
    Target t;
    t.name = fmt::format("t{}", k);
    t.sources = {"/etc/hostname"};
    config.targets.push_back(t); // no dest: the run records its refusal and starts no tool
  }
  ASSERT_TRUE(config.save(env.config()));
  // Seed lines just under the limit, so the first appends cross it.
  std::string seed;
  int seeds = 0;
  while (seed.size() < 999'000) {
    seed += fmt::format(
        R"({{"time":"2024-01-01 00:00:00","op":"backup","target":"seed","ok":true,"detail":"{}#{}"}})",
        std::string(400, 's'), seeds++);
    seed += '\n';
  }
  test::write_file(env.history_file(), seed);

  for (int wave = 0; wave < waves; ++wave) {
    std::vector<std::unique_ptr<test::BackgroundSkarvel>> started;
    for (int i = 0; i < per_wave; ++i) {
      const int k = wave * per_wave + i;
      const fs::path scratch = env.dir() / fmt::format("p{}", k);
      fs::create_directories(scratch);
      started.push_back(std::make_unique<test::BackgroundSkarvel>(
          env.with_config({"run", "--target", fmt::format("t{}", k)}), env.env(), scratch));
    }
    for (auto& process : started) {
      EXPECT_EQ(process->wait(60s).code, 1);
    }
  }

  std::map<std::string, int> seen;
  std::vector<int> seed_numbers;
  const std::string content = test::read_file(env.history_file());
  const Lines lines = lines_of(content);
  for (const auto& line : lines) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(json.is_object()) << "broken line: " << line;
    const std::string target = json.value("target", "");
    if (target == "seed") {
      const std::string detail = json.value("detail", "");
      seed_numbers.push_back(std::stoi(detail.substr(detail.find('#') + 1)));
      continue;
    }
    EXPECT_EQ(json.value("detail", ""), "empty 'dest' — refusing to run") << line;
    ++seen[target];
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(appenders));
  for (const auto& [target, count] : seen) {
    EXPECT_EQ(count, 1) << target;
  }
  // The trims cut from the front only.
  ASSERT_FALSE(seed_numbers.empty());
  EXPECT_EQ(seed_numbers.back(), seeds - 1);
  for (std::size_t i = 1; i < seed_numbers.size(); ++i) {
    ASSERT_EQ(seed_numbers[i], seed_numbers[i - 1] + 1);
  }
  EXPECT_LT(seed_numbers.size(), static_cast<std::size_t>(seeds));
}

} // namespace
} // namespace skarvel
