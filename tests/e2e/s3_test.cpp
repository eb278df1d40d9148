// The s3 backend end to end: the built binary and the real rclone against a private Ceph
// cluster's S3 gateway (tests/support/ceph.sh) on 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/ceph.hpp"
#include "tests/support/console.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::next_second;

bool has_line(const std::string& out, const std::string& line) {
  const auto lines = lines_of(out);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One gateway for every test of the suite: it takes about a second to start.
class S3 : public ::testing::Test {
protected:
  static void SetUpTestSuite() { s_gateway = new test::CephGateway(); }
  static void TearDownTestSuite() {
    delete s_gateway;
    s_gateway = nullptr;
  }

  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(s_gateway->ready(), s_gateway->log());
    m_env.set("S3_SECRET", test::CephGateway::secret_key);
    m_env.set("S3_CRYPT", "a passphrase of the tests");
    test::write_file(m_home / "Documents/a.txt", "alpha content");
    test::write_file(m_home / "Documents/sub/b.txt", "unchanged bytes");
    test::write_file(m_home / "notes.txt", "note content");
  }

  // An s3 target `name` in a bucket of its own (named after the test), encrypted or not.
  Target target(const std::string& name, bool encrypted) const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string bucket = fmt::format("t-{}-{}", info->name(), encrypted ? "crypt" : "plain");
    for (char& c : bucket) {
      c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c == '/' ? '-' : c;
    }
    Target t = s_gateway->target(name, bucket.substr(0, 60) + "/backups", "env:S3_SECRET");
    t.sources = {"~/Documents", "~/notes.txt"};
    if (encrypted) {
      t.crypt_password = "env:S3_CRYPT";
    }
    return t;
  }

  // `rclone` with `args` on the gateway, for what the tests look at or plant themselves.
  process::Exit rclone(const std::vector<std::string>& args) const {
    auto env = s_gateway->rclone_env();
    env.emplace_back("RCLONE_CONFIG", (m_env.dir() / "rclone-none.conf").string());
    auto exit = process::run(process::captured("rclone", args, env));
    return exit ? *exit : process::Exit{};
  }

  static test::CephGateway* s_gateway;
  test::RunEnv m_env;
  fs::path m_home = m_env.home();
};

test::CephGateway* S3::s_gateway = nullptr;

TEST_F(S3, BacksUpListsChecksAndRestoresByteIdentical) {
  // A CA bundle named for AWS tools, as on many machines: rclone's S3 client cannot load it
  // itself, and the target works all the same.
  m_env.set("AWS_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt");
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const Target t = target("box", encrypted);
    m_env.save({t});

    const auto first = m_env.skarvel({"run"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const std::string name = test::snapshot_of(first.out);
    ASSERT_TRUE(snapshot::is_timestamp(name)) << first.out;

    const auto list = m_env.skarvel({"list", "--target", "box"});
    ASSERT_EQ(list.code, 0) << list.err;
    EXPECT_TRUE(has_line(list.out, "  " + name)) << list.out;

    const auto check = m_env.skarvel({"check", "--target", "box"});
    EXPECT_EQ(check.code, 0) << check.out << check.err;

    // What the bucket holds is the tool's own layout, in the clear only when not encrypted.
    const auto stored = rclone({"lsf", "-R", ":s3:" + t.dest});
    ASSERT_EQ(stored.code, 0) << stored.err;
    EXPECT_EQ(stored.out.find("a.txt") != std::string::npos, !encrypted) << stored.out;

    const fs::path to = m_env.dir() / (encrypted ? "back-crypt" : "back-plain");
    const auto restore = m_env.skarvel({"restore", "--target", "box", "--to", to.string()});
    ASSERT_EQ(restore.code, 0) << restore.out << restore.err;
    EXPECT_EQ(test::tree_of(to), (std::map<std::string, std::string>{
                                     {"Documents/a.txt", "alpha content"},
                                     {"Documents/sub/b.txt", "unchanged bytes"},
                                     {"notes.txt", "note content"},
                                 }));
  }
}

TEST_F(S3, SecondRunCopiesUnchangedFilesOnTheServer) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    // The folder alone: its three files are the figures below.
    Target t = target("box", encrypted);
    t.sources = {"~/Documents"};
    test::write_file(m_home / "Documents/c.txt", "third");
    m_env.save({t});
    const auto first = m_env.skarvel({"run"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    next_second();
    const auto second = m_env.skarvel({"run"});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("--copy-dest"), std::string::npos) << second.out;
    const auto lines = lines_of(second.out);
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
      return test::is_summary(line, "0 files, 0 B sent, 3 copied on the server");
    })) << second.out;

    // The same figures as events: nothing sent, the copies and the bytes they hold apart.
    next_second();
    const auto third = m_env.skarvel({"run", "--json"});
    ASSERT_EQ(third.code, 0) << third.out << third.err;
    std::optional<nlohmann::json> done;
    for (const std::string& line : lines_of(third.out)) {
      auto event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      ASSERT_FALSE(event.is_discarded()) << line;
      if (event.value("type", "") == "done") {
        done = std::move(event);
      }
    }
    ASSERT_TRUE(done) << third.out;
    EXPECT_EQ((*done)["ok"], true) << done->dump();
    EXPECT_EQ((*done)["files"], 0) << done->dump();
    EXPECT_EQ((*done)["bytes_sent"], 0) << done->dump();
    // "alpha content", "unchanged bytes", "third".
    EXPECT_EQ((*done)["bytes_copied"], 13 + 15 + 5) << done->dump();
  }
}

// The commands that read snapshots, an ad-hoc run and a prune by the retention policy.
TEST_F(S3, AdHocRunDiffAndPrune) {
  Target t = target("box", false);
  m_env.save({t});

  const auto adhoc = m_env.skarvel({"run", "--backend", "s3", "--host", s_gateway->endpoint(),
                                    "--user", test::CephGateway::access_key, "--dest", t.dest,
                                    "--source", (m_home / "Documents").string()},
                                   {{"SKARVEL_PASSWORD", test::CephGateway::secret_key}});
  ASSERT_EQ(adhoc.code, 0) << adhoc.out << adhoc.err;
  const std::string bucket = t.dest.substr(0, t.dest.find('/'));
  const std::string named = bucket.substr(0, bucket.find('.'));
  EXPECT_TRUE(
      has_line(adhoc.out, fmt::format("== {} (s3 {} {}) ==", named, s_gateway->endpoint(), t.dest)))
      << adhoc.out;

  const auto first = m_env.skarvel({"run"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string old_name = test::snapshot_of(first.out);
  test::write_file(m_home / "Documents/a.txt", "alpha changed");
  test::write_file(m_home / "Documents/new.txt", "new");
  next_second();
  const auto second = m_env.skarvel({"run"});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  const std::string new_name = test::snapshot_of(second.out);

  const auto diff = m_env.skarvel({"diff", "--target", "box"});
  ASSERT_EQ(diff.code, 0) << diff.out << diff.err;
  EXPECT_NE(diff.out.find("+ Documents/new.txt"), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("M Documents/a.txt"), std::string::npos) << diff.out;
  const auto ls = m_env.skarvel({"ls", "--target", "box", "Documents"});
  EXPECT_EQ(ls.code, 0) << ls.err;
  EXPECT_NE(ls.out.find("new.txt"), std::string::npos) << ls.out;

  t.retention = Retention{.keep_last = 1};
  m_env.save({t});
  const auto prune = m_env.skarvel({"prune", "--target", "box"});
  ASSERT_EQ(prune.code, 0) << prune.out << prune.err;
  const auto list = m_env.skarvel({"list", "--target", "box"});
  EXPECT_TRUE(has_line(list.out, "  " + new_name)) << list.out;
  EXPECT_FALSE(has_line(list.out, "  " + old_name)) << list.out;
  // Nothing of the pruned snapshot is left in the bucket.
  const auto stored = rclone({"lsf", "-R", ":s3:" + t.dest + "/box"});
  EXPECT_EQ(stored.out.find(old_name), std::string::npos) << stored.out;
}

TEST_F(S3, VerifyProbeReportsWhatTheGatewayKeeps) {
  m_env.save({target("box", false)});
  const auto probe = m_env.skarvel({"verify", "--probe"});
  EXPECT_EQ(probe.code, 0) << probe.out << probe.err;
  for (const std::string line : {
           "  ✓ server-side copies: files unchanged since the last snapshot are copied on the "
           "server, not uploaded",
           "  ✓ content hashes (md5): `check` compares without downloading",
           "  ⚠ empty folders are not kept",
           "  · free space: not reported by the remote",
       }) {
    EXPECT_TRUE(has_line(probe.out, line)) << line << "\n" << probe.out;
  }
}

// A wrong secret fails the target with the gateway's reason, and nothing reaches the bucket.
TEST_F(S3, WrongSecretFailsWithTheReasonAndWritesNothing) {
  Target t = target("box", false);
  m_env.save({t});
  m_env.set("S3_SECRET", "not-the-secret");
  const auto run = m_env.skarvel({"run"});
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_NE((run.out + run.err).find("SignatureDoesNotMatch"), std::string::npos)
      << run.out << run.err;
  const auto buckets = rclone({"lsf", ":s3:"});
  ASSERT_EQ(buckets.code, 0) << buckets.err;
  const std::string bucket = t.dest.substr(0, t.dest.find('/'));
  EXPECT_EQ(buckets.out.find(bucket), std::string::npos) << buckets.out;
}

// A bucket over its quota fails the run with the gateway's reason; the complete snapshot stays
// listed and the cut one is not.
TEST_F(S3, FullBucketFailsTheRunAndKeepsCompleteSnapshots) {
  const Target t = target("box", false);
  m_env.save({t});
  const auto first = m_env.skarvel({"run"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string kept = test::snapshot_of(first.out);
  const std::string bucket = t.dest.substr(0, t.dest.find('/'));
  ASSERT_TRUE(s_gateway->admin(
      {"quota", "set", "--quota-scope=bucket", "--bucket=" + bucket, "--max-size=4096"}));
  ASSERT_TRUE(s_gateway->admin({"quota", "enable", "--quota-scope=bucket", "--bucket=" + bucket}));
  test::write_file(m_home / "Documents/big.bin", std::string(64 * 1024, 'x'));
  next_second();
  const auto second = m_env.skarvel({"run"});
  EXPECT_EQ(second.code, 1) << second.out;
  EXPECT_NE((second.out + second.err).find("QuotaExceeded"), std::string::npos)
      << second.out << second.err;
  const auto list = m_env.skarvel({"list", "--target", "box"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(has_line(list.out, "  " + kept)) << list.out;
  EXPECT_TRUE(has_line(list.out, "1 snapshot(s)")) << list.out;
}

// More snapshots than one listing page of S3 (1,000 keys) are all listed.
TEST_F(S3, ListsMoreSnapshotsThanOnePage) {
  const Target t = target("box", false);
  m_env.save({t});
  // Empty objects inside folders named like snapshots, planted in one rclone call.
  const fs::path planted = m_env.dir() / "planted";
  constexpr int count = 1100;
  for (int i = 0; i < count; ++i) {
    test::write_file(
        planted / fmt::format("2020-01-01T{:02}-{:02}-{:02}", i / 3600, i / 60 % 60, i % 60) / "f",
        "");
  }
  const auto planting =
      rclone({"copy", planted.string(), ":s3:" + t.dest + "/" + t.name, "--transfers=32"});
  ASSERT_EQ(planting.code, 0) << planting.err;
  const auto list = m_env.skarvel({"list", "--target", "box"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(has_line(list.out, fmt::format("{} snapshot(s)", count))) << list.out.substr(0, 400);
  EXPECT_TRUE(has_line(list.out, "  2020-01-01T00-00-00")) << list.out.substr(0, 400);
  EXPECT_TRUE(has_line(list.out, "  2020-01-01T00-18-19")) << list.out.substr(0, 400);
}

// A run killed in the middle of its upload leaves no snapshot listed.
TEST_F(S3, KilledRunLeavesNothingListed) {
  Target t = target("box", false);
  t.bwlimit = "64K";
  m_env.save({t});
  test::write_file(m_home / "Documents/big.bin", test::incompressible(2 * 1024 * 1024));
  test::BackgroundSkarvel run(m_env.with_config({"run"}), m_env.env(), m_env.dir());
  // Killed once the upload is under way: its marker is on the gateway.
  ASSERT_TRUE(run.wait_until(
      [&] {
        return rclone({"lsf", ":s3:" + t.dest + "/" + t.name}).out.find(".incomplete") !=
               std::string::npos;
      },
      std::chrono::seconds(20)))
      << run.out() << run.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.signal(SIGKILL);
  const auto killed = run.wait();
  EXPECT_EQ(killed.signal, SIGKILL) << killed.out;
  const auto list = m_env.skarvel({"list", "--target", "box"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(has_line(list.out, "0 snapshot(s)")) << list.out;
}

} // namespace
} // namespace skarvel
