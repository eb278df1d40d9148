// Why a backup by rsync failed, as the user reads it afterwards: the built binary and real rsync
// writing to a small tmpfs that fills up, on this machine and over ssh to the private sshd. rsync
// says "No space left on device" once, as its receiver gives up, and then its sender adds that
// the pipe broke; the failure line and the history must carry the first, not the second.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;

TEST(RsyncReason, AFullDestinationSaysSoInTheFailureLineAndTheHistory) {
  for (const bool over_ssh : {false, true}) {
    SCOPED_TRACE(over_ssh ? "ssh" : "local");
    if (over_ssh) {
      SKARVEL_REQUIRE_SERVICE(test::shared_sshd().ok(), test::shared_sshd().error());
    }
    test::RunEnv env;
    const fs::path src = env.dir() / "src";
    test::write_file(src / "notes.txt", "buy milk\n");
    test::write_file(src / "big.bin", test::incompressible(8 * 1024 * 1024));
    test::Disk drive(env.dir() / "drive", "5m");
    SKARVEL_REQUIRE_SERVICE(drive.ok(), drive.error());
    Target target;
    if (over_ssh) {
      target = test::shared_sshd().target("laptop", drive.path().string());
      target.sources = {src.string()};
    } else {
      fs::create_directories(drive.path() / "laptop");
      target = test::local_target("laptop", drive.path(), src);
    }
    env.save({target});

    const auto run = env.skarvel({"run"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    std::string failure;
    for (const auto& line : lines_of(run.err)) {
      if (line.starts_with("  rsync failed (exit ")) {
        failure = line;
      }
    }
    EXPECT_TRUE(failure.starts_with("  rsync failed (exit 11): rsync: [receiver] write failed on "))
        << run.err;
    EXPECT_TRUE(failure.ends_with("/src/big.bin\": No space left on device (28)")) << run.err;

    const auto history = lines_of(test::read_file(env.history_file()));
    ASSERT_FALSE(history.empty());
    const auto entry = nlohmann::json::parse(history.back());
    EXPECT_EQ(entry["op"], "backup");
    EXPECT_EQ(entry["ok"], false);
    EXPECT_EQ("  " + entry["detail"].get<std::string>(), failure);
  }
}

} // namespace
} // namespace skarvel
