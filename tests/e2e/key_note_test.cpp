// The note beside an encrypted rclone target's folder, end to end with the real rclone on a
// local path: it is what keeps a mistyped passphrase from starting a second set of snapshots,
// so a backup whose key opens the snapshots puts it back when it is missing.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/backends/rclone/key_check.hpp"
#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Every name under `dir`, folders and files, relative to it.
Lines tree(const fs::path& dir) {
  Lines names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(entry.path(), dir).string());
  }
  std::ranges::sort(names);
  return names;
}

TEST(KeyNote, BackupWithTheRightKeyPutsAMissingNoteBack) {
  test::RunEnv env;
  const fs::path src = env.dir() / "src";
  const fs::path dest = env.dir() / "dest";
  test::write_file(src / "a.txt", "alpha");
  fs::create_directories(dest);
  Target t;
  t.name = "vault";
  t.backend = Backend::rclone;
  t.dest = dest.string();
  t.sources = {src.string()};
  t.retention = Retention{.keep_last = 10};
  t.crypt_password = "env:KEY";
  Config config;
  config.targets = {t};
  ASSERT_TRUE(config.save(env.config()));
  env.set("KEY", "the right passphrase");
  const fs::path note = dest / key_check::note_file(t);

  const auto first = env.skarvel({"run"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  ASSERT_TRUE(fs::is_regular_file(note));
  // What a run stopped between the check file and the note left, or a note deleted by hand.
  fs::remove(note);

  test::next_second();
  const auto second = env.skarvel({"run"});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_EQ(test::read_file(note), key_check::note_content);

  const std::string refused =
      fmt::format("the encryption passphrase (or salt) of target 'vault' does not open the "
                  "snapshots already stored at {} — nothing was changed",
                  dest.string());
  const Lines before = tree(dest);
  const test::EnvPairs mistyped{{"KEY", "the wrong passphrase"}};
  const auto listed = env.skarvel({"list", "-t", "vault"}, mistyped);
  EXPECT_EQ(listed.code, 1);
  EXPECT_EQ(test::lines_of(listed.err), Lines{"error: " + refused});
  const auto run = env.skarvel({"run"}, mistyped);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(test::lines_of(run.err), (Lines{"  " + refused, "error: 1 target(s) failed"}));
  EXPECT_EQ(tree(dest), before);

  const auto right = env.skarvel({"list", "-t", "vault"});
  EXPECT_EQ(right.code, 0) << right.err;
  EXPECT_EQ(test::lines_of(right.out).back(), "2 snapshot(s)");
}

} // namespace
} // namespace skarvel
