// Keys the configuration does not know: the built binary warns once per key on stderr, with
// the file and line, and runs with the rest of the file.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/console.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

TEST(ConfigWarnings, OneWarningPerUnknownKeyAndTheRunGoesOn) {
  test::RunEnv env;
  test::write_file(env.home() / "Documents/a.txt", "alpha");
  test::write_file(env.home() / "Documents/scratch.tmp", "scratch");
  const fs::path dest = env.dir() / "dest";
  env.write_config("notfy = false\n"
                   "\n"
                   "[[target]]\n"
                   "name = \"usb\"\n"
                   "backend = \"rclone\"\n"
                   "host = \"\"\n"
                   "dest = \"" +
                   dest.string() +
                   "\"\n"
                   "sources = [\"~/Documents\"]\n"
                   "excludes = [\"*.tmp\"]\n"
                   "\n"
                   "[target.retention]\n"
                   "keep_lats = 3\n"
                   "\n"
                   "[[schedule]]\n"
                   "name = \"nightly\"\n"
                   "target = \"usb\"\n"
                   "frequency = \"daily\"\n"
                   "colour = \"blue\"\n");
  const auto run = env.skarvel({"run"});
  // The snapshot is made; only the misspelt retention key is more than a warning.
  ASSERT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_TRUE(run.err.ends_with("  target 'usb': unknown key 'keep_lats' in [target.retention] — "
                                "nothing is pruned until it is fixed (did you mean "
                                "'keep_last'?)\nerror: 1 target(s) failed\n"))
      << run.err;
  const std::string file = env.config().string();
  EXPECT_TRUE(run.err.starts_with(
      "warning: " + file +
      ":1: unknown key 'notfy' at the top level (ignored) — did you mean 'notify'?\n"
      "warning: " +
      file +
      ":9: unknown key 'excludes' in target 'usb' (ignored) — did you mean 'exclude'?\n"
      "warning: " +
      file +
      ":12: unknown key 'keep_lats' in [target.retention] of target 'usb' (nothing is pruned "
      "until it is fixed) — did you mean 'keep_last'?\n"
      "warning: " +
      file + ":18: unknown key 'colour' in schedule 'nightly' (ignored)\n"))
      << run.err;
  // Ignored means ignored: nothing was excluded.
  const std::string snap = test::snapshot_of(run.out);
  EXPECT_EQ(test::read_file(dest / "usb" / snap / "Documents/scratch.tmp"), "scratch");
}

} // namespace
} // namespace skarvel
