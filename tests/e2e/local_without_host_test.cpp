// A local target written without a `host` key (a disk has none) end to end: the built binary
// loads it, backs up to it with the real rsync, lists and restores it, and leaves the file as it
// was; a command that rewrites the file writes it with the empty host every local target is
// written with; an ad-hoc run to a local disk needs no --host either.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::snapshot_of;

class LocalWithoutHost : public ::testing::Test {
protected:
  void SetUp() override {
    test::write_file(m_src / "report.txt", "quarterly numbers\n");
    test::write_file(m_src / "notes" / "shopping.txt", "buy milk\n");
    // The snapshot root made once, so a folder of the system disk is a destination.
    fs::create_directories(m_dest / "usb");
    fs::create_directories(m_dest / "adhoc");
  }

  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "Documents";
  fs::path m_dest = m_env.dir() / "disk";
};

TEST_F(LocalWithoutHost, BacksUpListsAndRestoresAndTheFileStaysAsWritten) {
  const std::string text = fmt::format("[[target]]\n"
                                       "name = \"usb\"\n"
                                       "backend = \"local\"\n"
                                       "dest = \"{}\"\n"
                                       "sources = [\"{}\"]\n",
                                       m_dest.string(), m_src.string());
  m_env.write_config(text);

  const auto run = m_env.skarvel({"run"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("host"), std::string::npos) << run.err;
  const std::string snap = snapshot_of(run.out);
  ASSERT_FALSE(snap.empty()) << run.out;
  EXPECT_EQ(test::read_file(m_dest / "usb" / snap / "Documents/notes/shopping.txt"), "buy milk\n");
  EXPECT_EQ(test::read_file(m_dest / "usb" / snap / "Documents/report.txt"), "quarterly numbers\n");

  const auto list = m_env.skarvel({"list", "-t", "usb"});
  ASSERT_EQ(list.code, 0) << list.out << list.err;
  EXPECT_NE(list.out.find(snap), std::string::npos) << list.out;

  const fs::path to = m_env.dir() / "restored";
  const auto restore = m_env.skarvel({"restore", "-t", "usb", "--to", to.string()});
  ASSERT_EQ(restore.code, 0) << restore.out << restore.err;
  EXPECT_EQ(test::read_file(to / "Documents/notes/shopping.txt"), "buy milk\n");
  EXPECT_EQ(test::read_file(to / "Documents/report.txt"), "quarterly numbers\n");

  EXPECT_EQ(test::read_file(m_env.config()), text);
}

// `secrets set` saves the whole file: the local target comes back with `host = ""`, and a
// second save of that file leaves its bytes as they are.
TEST_F(LocalWithoutHost, RewrittenFileKeepsTheTargetAndThenItsBytes) {
  SKARVEL_REQUIRE_SERVICE(test::keyring_available(), "Secret Service on the session bus");
  const std::string nas = test::unique_name("nas");
  m_env.write_config(fmt::format("[[target]]\n"
                                 "name = \"usb\"\n"
                                 "backend = \"local\"\n"
                                 "dest = \"{}\"\n"
                                 "sources = [\"{}\"]\n\n"
                                 "[[target]]\n"
                                 "name = \"{}\"\n"
                                 "host = \"backup.example.net\"\n"
                                 "dest = \"/srv/backup\"\n"
                                 "sources = [\"/etc\"]\n"
                                 "password = \"old-plaintext\"\n",
                                 m_dest.string(), m_src.string(), nas));
  const std::string local_block = fmt::format("[[target]]\n"
                                              "name = \"usb\"\n"
                                              "backend = \"local\"\n"
                                              "host = \"\"\n"
                                              "user = \"\"\n"
                                              "port = 22\n"
                                              "dest = \"{}\"\n"
                                              "sources = [\n"
                                              "    \"{}\",\n"
                                              "]\n\n",
                                              m_dest.string(), m_src.string());

  const auto set_password = [&](const std::string& secret) {
    return test::run_skarvel({m_env.with_config({"secrets", "set", "--target", nas, "--stdin"}),
                              m_env.dir(), m_env.env(), secret + "\n"});
  };
  const auto set = set_password("new secret");
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  const std::string rewritten = test::read_file(m_env.config());
  EXPECT_TRUE(rewritten.starts_with(local_block)) << rewritten;
  const auto loaded = Config::load(m_env.config());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->targets.at(0).backend, Backend::local);

  const auto again = set_password("newer secret");
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(test::read_file(m_env.config()), rewritten);
  EXPECT_EQ(test::secret_tool_lookup(nas + "/password"), "newer secret");
}

TEST_F(LocalWithoutHost, AdHocRunToADiskNeedsNoHost) {
  const auto run = m_env.skarvel(
      {"run", "--backend", "local", "--dest", m_dest.string(), "--source", m_src.string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string snap = snapshot_of(run.out);
  ASSERT_FALSE(snap.empty()) << run.out;
  EXPECT_EQ(test::read_file(m_dest / "adhoc" / snap / "Documents/report.txt"),
            "quarterly numbers\n");
}

} // namespace
} // namespace skarvel
