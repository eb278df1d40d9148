/*
 * Pins how the path helpers choose a folder from environment variables, and how a local path is
 * spelled before a tool reads it. The environment tests set their variables through a ScopedEnv,
 * call a helper and compare its answer, so the order of preference between the variables is what
 * they hold fast. An empty variable is expected to behave like an unset one throughout. The last
 * test needs no environment: it checks a plain rewriting of strings.
 */
#include "engine/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::paths {
namespace {

namespace fs = std::filesystem;

TEST(EnvValue, SetAndNotEmpty) {
  test::ScopedEnv env;
  // The empty variable is the case that matters: it must read as nullopt, not as "", or callers
  // would build paths on an empty prefix.
  env.set("SKARVEL_PATHS_SET", "a b").set("SKARVEL_PATHS_EMPTY", "").unset("SKARVEL_PATHS_UNSET");
  EXPECT_EQ(env_value("SKARVEL_PATHS_SET"), "a b");
  EXPECT_EQ(env_value("SKARVEL_PATHS_EMPTY"), std::nullopt);
  EXPECT_EQ(env_value("SKARVEL_PATHS_UNSET"), std::nullopt);
}

TEST(HomeDirectory, ExpandTilde) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::string input;
    std::string expected;
  };
  // "~//etc" gives "/etc" because what follows "~/" is itself absolute, and joining an absolute
  // path with fs::path replaces the left side. With no usable home the input comes back unchanged,
  // "~" included.
  const Case cases[] = {
      {"/home/ulvek", std::nullopt, "~", "/home/ulvek"},
      {"/home/ulvek", std::nullopt, "~/.ssh/backup_ed25519", "/home/ulvek/.ssh/backup_ed25519"},
      {"/home/ulvek", std::nullopt, "~/", "/home/ulvek/"},
      {"/home/ulvek", std::nullopt, "~//etc", "/etc"},
      {"/home/ulvek", std::nullopt, "~docs", "~docs"},
      {"/home/ulvek", std::nullopt, "/srv/~/x", "/srv/~/x"},
      {"/home/ulvek", std::nullopt, "docs/~", "docs/~"},
      {"/home/ulvek", "/users/other", "~/a", "/home/ulvek/a"},
      {"", "/users/ulvek", "~/a", "/users/ulvek/a"},
      {std::nullopt, "/users/ulvek", "~", "/users/ulvek"},
      {"", std::nullopt, "~/a", "~/a"},
      {std::nullopt, "", "~", "~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " HOME=" + c.home.value_or("<unset>") +
                 " USERPROFILE=" + c.userprofile.value_or("<unset>"));
    test::ScopedEnv env;
    // Both variables are passed in every case, also when there is no value, so the machine's own
    // HOME cannot decide the result.
    env.set("HOME", c.home).set("USERPROFILE", c.userprofile);
    EXPECT_EQ(expand_tilde(c.input).string(), c.expected);
  }
}

TEST(HomeDirectory, CacheDirFollowsTheHomeDirectory) {
  test::ScopedEnv env;
  env.set("HOME", "/h").set("USERPROFILE", "/u");
  EXPECT_EQ(cache_dir(), fs::path("/h/.cache/skarvel"));
  // An empty HOME hands over to USERPROFILE, which is still "/u" from above.
  env.set("HOME", "");
  EXPECT_EQ(cache_dir(), fs::path("/u/.cache/skarvel"));
  env.unset("USERPROFILE");
  EXPECT_EQ(home_dir(), std::nullopt);
  EXPECT_EQ(cache_dir(), std::nullopt);
}

TEST(RuntimeOrCacheDir, RuntimeWhenItExistsThenCacheThenHome) {
  // The runtime folder has to exist to be chosen, so it is a real temporary one; "/c" and "/h" are
  // accepted by name alone.
  const test::TempDir runtime;
  struct Case {
    const char* label;
    std::optional<std::string> runtime;
    std::optional<std::string> cache;
    std::optional<std::string> home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"runtime", runtime.path().string(), "/c", "/h", runtime.path() / "skarvel"},
      {"runtime missing", (runtime / "gone").string(), "/c", "/h", fs::path("/c/skarvel")},
      {"runtime empty", "", "/c", "/h", fs::path("/c/skarvel")},
      {"cache empty", std::nullopt, "", "/h", fs::path("/h/.cache/skarvel")},
      {"home only", std::nullopt, std::nullopt, "/h", fs::path("/h/.cache/skarvel")},
      {"userprofile does not count", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::ScopedEnv env;
    // USERPROFILE is "/u" in every case. The last case would give "/u/.cache/skarvel" if it
    // counted here, as it does for cache_dir.
    env.set("XDG_RUNTIME_DIR", c.runtime)
        .set("XDG_CACHE_HOME", c.cache)
        .set("HOME", c.home)
        .set("USERPROFILE", "/u");
    EXPECT_EQ(runtime_or_cache_dir(), c.expected);
  }
}

// rsync and rclone read "host:path" and "remote:path" as remotes: a relative local path with a
// ':' in its first component would back up from (or reach out to) another machine.
TEST(LocalOperand, ColonInTheFirstComponentOfARelativePathGetsDotSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"host:docs", "./host:docs"},
      {"remote:", "./remote:"},
      {"127.0.0.1:/etc", "./127.0.0.1:/etc"},
      {"docs/a:b", "docs/a:b"},
      {"/srv/host:docs", "/srv/host:docs"},
      {"./host:docs", "./host:docs"},
      {"docs", "docs"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(local_operand(input), expected) << input;
  }
}

} // namespace
} // namespace skarvel::paths
