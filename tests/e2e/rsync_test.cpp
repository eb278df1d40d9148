// The SSH backend against a real sshd on loopback, with the real ssh and rsync.
#include <algorithm>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "engine/rsync.hpp"
#include "engine/snapshot.hpp"
#include "engine/ssh.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

class SshBackend : public ::testing::Test {
protected:
  static void SetUpTestSuite() { s_sshd = std::make_unique<test::Sshd>(); }
  static void TearDownTestSuite() { s_sshd.reset(); }

  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(s_sshd->ok(), s_sshd->error());
    m_env.set("HOME", m_home.string())
        .set("XDG_RUNTIME_DIR", std::nullopt)
        .set("XDG_CACHE_HOME", std::nullopt)
        .set("SSH_AUTH_SOCK", std::nullopt);
    fs::create_directories(m_home);
    test::write_file(m_src / "report.txt", "quarterly numbers\n");
    test::write_file(m_src / "notes" / "shopping.txt", "buy milk\n");
    m_target = s_sshd->target("laptop", (m_dir / "backups").string());
    m_target.sources = {m_src.string()};
    m_root = m_dir / "backups" / "laptop";
  }

  struct Outcome {
    Result<std::string> result;
    std::vector<std::string> out;
    std::string err;
  };

  // One run with both streams captured (rsync and ssh write to the same ones).
  template <typename F> Outcome captured(F&& body) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Result<std::string> result = body();
    auto out = lines_of(::testing::internal::GetCapturedStdout());
    auto err = ::testing::internal::GetCapturedStderr();
    return {std::move(result), std::move(out), std::move(err)};
  }

  Outcome backup(std::string_view name) {
    return captured([&] { return rsync::run_named(m_target, name, rsync::DryRun::no); });
  }

  static void expect_completed(const Outcome& outcome, std::string_view name) {
    ASSERT_TRUE(outcome.result) << outcome.result.error().message() << "\n" << outcome.err;
    EXPECT_EQ(*outcome.result, name);
    ASSERT_FALSE(outcome.out.empty());
    EXPECT_EQ(outcome.out.front().rfind("$ rsync -aAX --delete --mkpath", 0), 0U);
    EXPECT_EQ(outcome.out.back(), fmt::format("snapshot {} complete, latest updated", name));
  }

  static std::unique_ptr<test::Sshd> s_sshd;
  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
  fs::path m_src = m_dir / "src";
  fs::path m_root;
  test::ScopedEnv m_env;
  Target m_target;
};

std::unique_ptr<test::Sshd> SshBackend::s_sshd;

TEST_F(SshBackend, SecondSnapshotHardLinksUnchangedFiles) {
  const std::string first = "2024-03-07T21-05-09";
  const std::string second = "2024-03-07T21-05-10";
  expect_completed(backup(first), first);
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), first);
  EXPECT_EQ(test::read_file(m_root / first / "src" / "report.txt"), "quarterly numbers\n");

  test::write_file(m_src / "report.txt", "revised numbers\n");
  expect_completed(backup(second), second);
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), second);
  EXPECT_EQ(inode_of(m_root / first / "src" / "notes" / "shopping.txt"),
            inode_of(m_root / second / "src" / "notes" / "shopping.txt"));
  EXPECT_NE(inode_of(m_root / first / "src" / "report.txt"),
            inode_of(m_root / second / "src" / "report.txt"));
  EXPECT_EQ(test::read_file(m_root / first / "src" / "report.txt"), "quarterly numbers\n");
  EXPECT_EQ(test::read_file(m_root / second / "src" / "report.txt"), "revised numbers\n");

  // The listing a caller reads through the probe: snapshots and `latest`, no work directory.
  auto probe = ssh::probe(m_target, snapshot::list_cmd(m_target));
  ASSERT_TRUE(probe);
  auto listed = process::run(*probe);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->code, 0) << listed->err;
  EXPECT_EQ(listed->out, first + "\n" + second + "\nlatest\n");
}

TEST_F(SshBackend, TakenNameFailsAndTouchesNoSnapshot) {
  const std::string name = "2024-10-27T02-30-00";
  expect_completed(backup(name), name);

  test::write_file(m_src / "report.txt", "written an hour later\n");
  const auto repeated = backup(name);
  ASSERT_FALSE(repeated.result);
  EXPECT_EQ(repeated.result.error().message(),
            "snapshot 2024-10-27T02-30-00 already exists on the target — the clock went back or "
            "two runs started within one second; nothing was replaced");
  EXPECT_EQ(test::read_file(m_root / name / "src" / "report.txt"), "quarterly numbers\n");
  EXPECT_FALSE(fs::exists(m_root / name / (".incomplete-" + name)));
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), name);
  EXPECT_EQ(test::read_file(m_root / (".incomplete-" + name) / "src" / "report.txt"),
            "written an hour later\n");

  // The next run with a free name finishes and clears the work directory left behind.
  const std::string later = "2024-10-27T03-00-00";
  expect_completed(backup(later), later);
  EXPECT_FALSE(fs::exists(m_root / (".incomplete-" + name)));
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), later);
}

TEST_F(SshBackend, DryRunCreatesNothing) {
  const auto outcome = captured([&] { return rsync::run_target(m_target, rsync::DryRun::yes); });
  ASSERT_TRUE(outcome.result) << outcome.result.error().message() << outcome.err;
  EXPECT_TRUE(snapshot::is_timestamp(*outcome.result));
  EXPECT_EQ(outcome.out.back(), "(dry run: no snapshot created)");
  EXPECT_FALSE(fs::exists(m_dir / "backups"));
}

TEST_F(SshBackend, DryRunOfATargetWithASnapshotSucceedsAndWritesNothing) {
  const std::string first = "2024-03-07T21-05-09";
  expect_completed(backup(first), first);
  test::write_file(m_src / "report.txt", "revised numbers\n");

  const auto outcome = captured([&] { return rsync::run_target(m_target, rsync::DryRun::yes); });
  ASSERT_TRUE(outcome.result) << outcome.result.error().message() << outcome.err;
  EXPECT_EQ(outcome.out.front().rfind("$ rsync -aA --delete --mkpath", 0), 0U);
  EXPECT_EQ(outcome.out.back(), "(dry run: no snapshot created)");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(m_root)) {
    entries.push_back(entry.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{first, "latest"}));
  EXPECT_EQ(test::read_file(m_root / first / "src" / "report.txt"), "quarterly numbers\n");
}

TEST_F(SshBackend, ListingATargetNeverBackedUpIsEmpty) {
  auto probe = ssh::probe(m_target, snapshot::list_cmd(m_target));
  ASSERT_TRUE(probe);
  auto listed = process::run(*probe);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->code, 0) << listed->err;
  EXPECT_EQ(listed->out, "");
}

TEST_F(SshBackend, MissingSourceFailsBeforeRsyncRuns) {
  m_target.sources.push_back("~/Music");
  const auto outcome = captured([&] { return rsync::run_target(m_target, rsync::DryRun::no); });
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message(), "Source not found on this machine: ~/Music.");
  EXPECT_TRUE(outcome.out.empty());
  EXPECT_FALSE(fs::exists(m_dir / "backups"));
}

TEST_F(SshBackend, PassphraseReachesSshThroughAskpass) {
  m_target.key = s_sshd->passphrase_key().string();
  m_target.password = test::Sshd::passphrase;

  auto probe = ssh::probe(m_target, "echo connection-ok");
  ASSERT_TRUE(probe);
  auto answer = process::run(*probe);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, 0) << answer->err;
  EXPECT_EQ(answer->out, "connection-ok\n");

  const auto outcome = captured([&] { return rsync::run_target(m_target, rsync::DryRun::no); });
  ASSERT_TRUE(outcome.result) << outcome.result.error().message() << outcome.err;
  EXPECT_EQ(fs::read_symlink(m_root / "latest"), *outcome.result);

  // The wrong passphrase is really asked for and refused.
  m_target.password = "not it";
  probe = ssh::probe(m_target, "echo connection-ok");
  ASSERT_TRUE(probe);
  answer = process::run(*probe);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->code, 0);
}

TEST_F(SshBackend, KeyUnderAHomeWithASpace) {
  const fs::path home = m_dir / "Ann Lee";
  fs::create_directories(home / ".ssh");
  fs::copy_file(s_sshd->plain_key(), home / ".ssh" / "id_ed25519");
  fs::permissions(home / ".ssh" / "id_ed25519", fs::perms::owner_read | fs::perms::owner_write);
  m_env.set("HOME", home.string());
  m_target.key = "~/.ssh/id_ed25519";

  const std::string name = "2024-03-07T21-05-09";
  expect_completed(backup(name), name);
  EXPECT_EQ(test::read_file(m_root / name / "src" / "report.txt"), "quarterly numbers\n");
}

TEST_F(SshBackend, VanishedSourceFileWarnsAndStillFinalizes) {
  // A slow first file keeps the transfer busy while a later one, already in the file list,
  // is deleted.
  std::string big(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>((i * 2654435761U) >> 13);
  }
  test::write_file(m_src / "a-big.bin", big);
  test::write_file(m_src / "z-vanishes.txt", "here at the start\n");
  m_target.bwlimit = "1m";

  const std::string name = "2024-03-07T21-05-09";
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    const fs::path work = m_root / (".incomplete-" + name) / "src";
    for (int i = 0; i < 2000 && !deleted; ++i) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(work, ec)) {
        if (entry.path().filename().string().starts_with(".a-big.bin.")) {
          fs::remove(m_src / "z-vanishes.txt");
          deleted = true;
          break;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto outcome = backup(name);
  deleter.join();
  ASSERT_TRUE(deleted) << "the transfer ended before the file could vanish";
  expect_completed(outcome, name);
  EXPECT_NE(outcome.err.find("  warning: some source files vanished during the run (rsync exit "
                             "24) — normal on a live system; snapshot still created\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(fs::file_size(m_root / name / "src" / "a-big.bin"), big.size());
  EXPECT_FALSE(fs::exists(m_root / name / "src" / "z-vanishes.txt"));
}

TEST_F(SshBackend, VerifyReportsAChangedFile) {
  const std::string name = "2024-03-07T21-05-09";
  expect_completed(backup(name), name);

  auto same = rsync::verify(m_target, name);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(same->empty());

  // Same size and time, other bytes: only the checksum tells.
  const auto mtime = fs::last_write_time(m_src / "report.txt");
  test::write_file(m_src / "report.txt", "QUARTERLY numbers\n");
  fs::last_write_time(m_src / "report.txt", mtime);
  auto changed = rsync::verify(m_target, name);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, std::vector<std::string>{"src/report.txt"});

  auto absent = rsync::verify(m_target, "2020-01-01T00-00-00");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            fmt::format("rsync verify failed: {}/2020-01-01T00-00-00 does not exist on the target",
                        m_root.string()));
}

} // namespace
} // namespace skarvel
