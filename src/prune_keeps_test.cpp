// What retention keeps whatever its policy says, on a local target's real folders.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/snapshots.hpp"
#include "engine/store.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

Lines entries_of(const fs::path& dir) {
  Lines names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class PruneKeeps : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto& name : {m_future, m_made, m_older, m_oldest}) {
      fs::create_directories(m_root / name);
    }
  }

  Target target(std::uint32_t keep_last) const {
    Target t;
    t.name = "laptop";
    t.backend = Backend::local;
    t.dest = m_dir.path().string();
    t.sources = {m_dir.path().string()};
    t.retention = Retention{.keep_last = keep_last};
    return t;
  }

  struct Outcome {
    Lines out;
    Lines err;
    std::string error;
  };

  Outcome prune(const Target& t, std::string_view made, DryRun dry_run = DryRun::no) {
    test::Recorder console;
    auto store = store::open(t, process::default_runner(), console);
    EXPECT_TRUE(store) << store.error().message();
    const fs::path config = m_dir / "skarvel.toml";
    const auto pruned =
        made.empty() ? snapshots::prune(config, **store, dry_run, console)
                     : snapshots::prune(config, **store, dry_run, console,
                                        snapshots::Made{.name = std::string(made), .listed = {}});
    return {console.out_lines(), console.err_lines(), pruned ? "" : pruned.error().message()};
  }

  std::string warning(const std::string& name) const {
    return "  warning: snapshot " + name +
           " is dated in the future — check this machine's clock; it is kept, and so is every "
           "snapshot made now";
  }

  test::TempDir m_dir;
  fs::path m_root = m_dir / "laptop";
  const std::string m_future = "2099-06-01T10-00-00";
  const std::string m_made = "2024-03-07T21-05-09";
  const std::string m_older = "2024-03-06T21-00-00";
  const std::string m_oldest = "2024-03-05T21-00-00";
};

// One folder dated years ahead: with `keep_last = 1` it alone would be kept, so a run would
// delete the snapshot it has just made and leave `latest` pointing at nothing.
TEST_F(PruneKeeps, TheSnapshotJustMadeAndLatestOutliveAFutureFolder) {
  fs::create_directory_symlink(m_older, m_root / "latest");
  const Outcome outcome = prune(target(1), m_made);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.err, Lines{warning(m_future)});
  EXPECT_EQ(outcome.out, (Lines{"  prune: deleting 1 of 4 snapshot(s), keeping 3",
                                "    - " + m_oldest, "  prune: done"}));
  EXPECT_EQ(entries_of(m_root), (Lines{m_older, m_made, m_future, "latest"}));
}

// The `prune` command made nothing; `latest` still stays, and a target without the link keeps
// only what the policy says.
TEST_F(PruneKeeps, PruneAloneKeepsLatestsTarget) {
  struct Case {
    const char* label;
    const char* latest; // "" for no link
    Lines left;
  };
  const Case cases[] = {
      {"latest names an older one", "2024-03-05T21-00-00", {m_oldest, m_future, "latest"}},
      {"no latest", "", {m_future}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(m_root);
    SetUp();
    if (*c.latest != '\0') {
      fs::create_directory_symlink(c.latest, m_root / "latest");
    }
    const Outcome outcome = prune(target(1), "");
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.err, Lines{warning(m_future)});
    EXPECT_EQ(entries_of(m_root), c.left);
  }
}

// Nothing ahead of the clock: no warning, and the plan is today's.
TEST_F(PruneKeeps, NoWarningWithoutAFutureFolder) {
  fs::remove_all(m_root / m_future);
  fs::create_directory_symlink(m_made, m_root / "latest");
  const Outcome outcome = prune(target(2), m_made, DryRun::yes);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.err, Lines{});
  EXPECT_EQ(outcome.out, (Lines{"  prune: deleting 1 of 3 snapshot(s), keeping 2",
                                "    - " + m_oldest, "  (dry-run: nothing deleted)"}));
}

} // namespace
} // namespace skarvel
