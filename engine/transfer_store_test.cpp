// What the stores add to a transfer for the people watching it: the figures they read from the
// tool's report, the progress meter when asked, and silence where only warnings and errors are
// wanted. The tools are scripted; end-to-end tests run the real ones.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/backends/rsync/rsync.hpp"
#include "engine/store.hpp"
#include "engine/text.hpp"
#include "engine/transfer.hpp"
#include "src/printers/text.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::store {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using process::Command;
using process::Exit;
using process::Out;

constexpr const char* name = "2024-03-07T21-05-09";

Lines fixture_lines(const std::string& file) {
  const std::string text = test::read_file(test::source_dir() / "tests/fixtures/transfer" / file);
  Lines lines;
  for (const auto line : text::lines(text)) {
    if (!text::trim(line).empty()) {
      lines.emplace_back(text::trim(line));
    }
  }
  return lines;
}

bool has(const Command& command, const std::string& arg) {
  return std::ranges::find(command.argv, arg) != command.argv.end();
}

// A local target and an rclone target on a local path, both in a private home, with every tool
// call recorded and answered by `answer`.
class TransferStore : public ::testing::Test {
protected:
  void SetUp() override {
    m_env.set("HOME", m_dir.path().string());
    test::write_file(m_dir / "Documents/report.txt", "numbers\n");
    test::write_file(m_dir / "notes.txt", "milk\n");
    fs::create_directories(m_dir / "disk/laptop");
  }

  Target local() const {
    Target t;
    t.name = "laptop";
    t.backend = Backend::local;
    t.dest = (m_dir / "disk").string();
    t.sources = {"~/Documents"};
    return t;
  }

  Target rclone() const {
    Target t;
    t.name = "usb";
    t.backend = Backend::rclone;
    t.dest = (m_dir / "rclone").string();
    t.port = 0;
    t.sources = {"~/Documents", "~/notes.txt"};
    return t;
  }

  // Backs `target` up through a store opened on `m_console`.
  Result<std::unique_ptr<Store>> backup(const Target& target, transfer::Progress progress,
                                        DryRun dry_run = DryRun::no) {
    m_started.clear();
    process::Runner runner = [this](const Command& command) -> Result<Exit> {
      m_started.push_back(command);
      return answer(command);
    };
    SKARVEL_TRY_ASSIGN(auto store, open(target, runner, m_console));
    store->set_progress(progress);
    SKARVEL_TRY(test::backup(*store, name, dry_run, m_console));
    return store;
  }

  std::function<Exit(const Command&)> answer = [](const Command&) { return test::exited(0); };
  test::TempDir m_dir;
  test::ScopedEnv m_env;
  test::Recorder m_console;
  std::vector<Command> m_started;
};

TEST_F(TransferStore, RsyncStoresReadTheReportAndShowTheMeterOnlyWhenAsked) {
  answer = [](const Command& command) {
    Exit exit = test::exited(0);
    if (command.argv.front() == "rsync") {
      exit.out_tail = fixture_lines("rsync_backup.txt");
    }
    return exit;
  };
  for (const auto progress : {transfer::Progress::hidden, transfer::Progress::shown}) {
    SCOPED_TRACE(progress == transfer::Progress::shown ? "shown" : "hidden");
    fs::remove_all(m_dir / "disk/laptop");
    fs::create_directories(m_dir / "disk/laptop");
    const auto store = backup(local(), progress);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->transferred(), (transfer::Figures{1205, 312'200'000}));
    ASSERT_EQ(m_started.size(), 1U);
    const Command& rsync = m_started.front();
    // The whole report is kept, not only the last lines of a failure, and every line about a
    // source that could not be read.
    EXPECT_GE(rsync.kept_lines, transfer::report_lines);
    EXPECT_EQ(rsync.kept_lines, rsync::backup_err_lines);
    EXPECT_EQ(rsync.out, Out::tee);
    EXPECT_EQ(has(rsync, "--info=progress2"), progress == transfer::Progress::shown);
    // What runs is what the line above it shows.
    EXPECT_EQ(m_console.out_lines().front(), "$ " + printers::command_line(rsync.argv));
    m_console.clear();
  }
}

TEST_F(TransferStore, RcloneStoresAddUpTheCopiesAndShowTheMeterOnThemAlone) {
  answer = [](const Command& command) {
    const std::string& verb = command.argv.at(1);
    if (verb == "lsf") {
      return test::exited(3); // no root yet
    }
    Exit exit = test::exited(0);
    if (verb == "copy" || verb == "copyto") {
      exit.err_tail = fixture_lines("rclone_copy.txt");
    }
    return exit;
  };
  const auto store = backup(rclone(), transfer::Progress::shown);
  ASSERT_TRUE(store) << store.error().message();
  // Two sources, three files each in the captured report.
  EXPECT_EQ((*store)->transferred(), (transfer::Figures{6, 2 * 1'501'561, 0, 0}));
  Lines with_meter;
  for (const Command& command : m_started) {
    if (has(command, "--progress")) {
      with_meter.push_back(command.argv.at(1));
      // The meter redraws itself in place only on the terminal itself; the statistics and
      // any complaint still come through us on stderr.
      EXPECT_EQ(command.out, Out::inherit);
      EXPECT_EQ(command.err, Out::tee);
    } else {
      EXPECT_NE(command.out, Out::inherit) << command.argv.at(1);
    }
  }
  EXPECT_EQ(with_meter, (Lines{"copy", "copyto"}));

  // A copy whose report cannot be read leaves the figures unknown rather than short.
  answer = [](const Command& command) {
    return command.argv.at(1) == "lsf" ? test::exited(3) : test::exited(0);
  };
  const auto unread = backup(rclone(), transfer::Progress::hidden);
  ASSERT_TRUE(unread) << unread.error().message();
  EXPECT_EQ((*unread)->transferred(), std::nullopt);
  for (const Command& command : m_started) {
    EXPECT_FALSE(has(command, "--progress")) << command.argv.at(1);
  }
}

// Where only warnings and errors are wanted, every tool of the store runs muted, and a partial
// transfer names the file rsync could not read instead of pointing at lines nobody saw.
TEST_F(TransferStore, AMutedConsoleMutesTheToolsAndKeepsTheirReason) {
  const std::string unreadable =
      R"(rsync: [sender] send_files failed to open "/home/u/Documents/x": Permission denied (13))";
  answer = [&](const Command&) {
    return test::complained(23, {unreadable,
                                 "rsync error: some files/attrs were not transferred (see "
                                 "previous errors) (code 23) at main.c(1338)",
                                 "rsync: [Receiver] write error: Broken pipe (32)"});
  };
  const auto heard = backup(local(), transfer::Progress::hidden);
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error().message(), rsync::partial_backup);
  EXPECT_EQ(m_started.front().out, Out::tee);
  EXPECT_EQ(m_started.front().err, Out::tee);

  m_console.mute_tools();
  const auto quiet = backup(local(), transfer::Progress::hidden);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(),
            "rsync partial transfer (exit 23) — some source files could not be read or "
            "transferred (permissions? I/O errors?); the snapshot was NOT finalized and `latest` "
            "still points at the previous complete one: " +
                unreadable);
  ASSERT_FALSE(m_started.empty());
  for (const Command& command : m_started) {
    EXPECT_NE(command.out, Out::tee) << command.argv.front();
    EXPECT_NE(command.err, Out::tee) << command.argv.front();
  }
  EXPECT_EQ(m_started.front().err, Out::tail);
}

} // namespace
} // namespace skarvel::store
