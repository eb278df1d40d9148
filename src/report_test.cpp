/*
 * Calls log once with a usable path and once with an impossible one, then compares both captured
 * streams and the history file.
 */
#include "src/report.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace skarvel {
namespace {

// `log` is the only way callers write history, so its warning is the whole failure report.
TEST(Log, WritesTheEntryOrWarnsAndGoesOn) {
  test::TempDir dir;
  // A plain file in the place of a directory makes the open fail with ENOTDIR, even for root,
  // which a permission bit would not.
  test::write_file(dir / "not-a-dir", "");
  const LogEntry entry{"2024-03-07 21:07:41", "backup", "laptop", true, "snapshot x"};
  struct Case {
    const char* label;
    std::filesystem::path config;
    std::string err;
  };
  const Case cases[] = {
      {"writable", dir / "skarvel.toml", ""},
      {"directory is a file", dir / "not-a-dir" / "skarvel.toml",
       "  warning: could not write history: could not open " +
           (dir / "not-a-dir" / "history.jsonl").string() + ": Not a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    log(c.config.string(), entry);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
  }
  // Exactly one line: the writable row added it, and the failing row left this file alone.
  EXPECT_EQ(test::read_file(dir / "history.jsonl"), *history::to_json_line(entry) + "\n");
}

} // namespace
} // namespace skarvel
