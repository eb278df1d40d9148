/*
 * Checks the run history from single functions up to several processes sharing one file. The plain
 * tests cover the JSON form, the path, the trimming of text and the parsing of text, none of which
 * needs a file on disk. The `HistoryAppend` fixture gives each test its own directory and drives
 * `append` and `read` through the configuration path, then compares the file's bytes, mode and
 * size. Expected lines there are mostly built with `to_json_line`, so those tests rely on the JSON
 * test having pinned its exact output. The last test forks writers and rebuilds every line they
 * left.
 */
#include "engine/history.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/disks.hpp"
#include "tests/support/support.hpp"

namespace skarvel::history {
namespace {

// One entry and the exact text it must become, without a trailing newline; `label` names the case
// in a failure.
struct JsonCase {
  const char* label;
  LogEntry entry;
  std::string line;
};

TEST(HistoryJson, CompactLineWithKeysInOrder) {
  const JsonCase cases[] = {
      {"example",
       {"2024-03-07 21:07:41", "backup", "laptop", true, "snapshot 2024-03-07T21-05-09"},
       R"({"time":"2024-03-07 21:07:41","op":"backup","target":"laptop","ok":true,)"
       R"("detail":"snapshot 2024-03-07T21-05-09"})"},
      {"quote, newline, backslash, tab",
       {"2024-03-07 21:07:41", "prune", "my box", false, "say \"hi\"\nC:\\x\tend"},
       R"({"time":"2024-03-07 21:07:41","op":"prune","target":"my box","ok":false,)"
       R"("detail":"say \"hi\"\nC:\\x\tend"})"},
      {"control character and non-ASCII",
       {"2024-03-07 21:07:41", "backup", "bäckup", false, "a\x01z — ok"},
       R"({"time":"2024-03-07 21:07:41","op":"backup","target":"bäckup","ok":false,)"
       R"("detail":"a\u0001z — ok"})"},
      {"invalid UTF-8 replaced",
       {"2024-03-07 21:07:41", "backup", "t", false, "bad \xff byte"},
       R"({"time":"2024-03-07 21:07:41","op":"backup","target":"t","ok":false,)"
       "\"detail\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto line = to_json_line(c.entry);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, c.line);
  }
}

TEST(HistoryJson, MakeStampsTheLocalTime) {
  // The two calls to `now()` bracket the stamp. The format has fixed width and runs from year to
  // second, so comparing strings compares times; equality is allowed because all three calls can
  // fall in the same second.
  const std::string before = now();
  const LogEntry entry = LogEntry::make("backup", "laptop", true, "snapshot x");
  const std::string after = now();
  EXPECT_TRUE(std::regex_match(entry.time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << entry.time;
  EXPECT_LE(before, entry.time);
  EXPECT_LE(entry.time, after);
  // Reusing the entry's own time leaves the comparison to decide on the other four fields.
  EXPECT_EQ(entry, (LogEntry{entry.time, "backup", "laptop", true, "snapshot x"}));
}

TEST(HistoryPath, NextToTheConfigurationFile) {
  // A bare file name has no directory part, and the result must then start with "."; path equality
  // goes by elements, so "history.jsonl" alone would not match.
  EXPECT_EQ(file_path("skarvel.toml"), std::filesystem::path("./history.jsonl"));
  EXPECT_EQ(file_path("conf/skarvel.toml"), std::filesystem::path("conf/history.jsonl"));
  EXPECT_EQ(file_path("/etc/skarvel/x.toml"), std::filesystem::path("/etc/skarvel/history.jsonl"));
}

TEST(HistoryTrim, KeepsLastLinesWithSingleNewlines) {
  std::string content;
  std::string expected;
  // Makes 2003 lines, numbered 0 to 2002, of which 3 to 2002 must stay. Even numbers end in CRLF
  // and odd ones in LF, so both endings occur among the kept lines.
  for (std::size_t i = 0; i < kept_lines + 3; ++i) {
    content += fmt::format("line {}{}", i, i % 2 == 0 ? "\r\n" : "\n");
    if (i >= 3) {
      expected += fmt::format("line {}\n", i);
    }
  }
  EXPECT_EQ(trimmed(content), expected);
  // A last line without a newline still counts as a line and gains one, while a final newline does
  // not start another, empty line.
  EXPECT_EQ(trimmed("a\r\nb\r\nc"), "a\nb\nc\n");
  EXPECT_EQ(trimmed("only\n"), "only\n");
}

// The configuration file itself is never created by these tests: `append` and `read` use its path
// just to find the directory.
class HistoryAppend : public ::testing::Test {
protected:
  std::filesystem::path config() const { return m_dir / "skarvel.toml"; }
  std::filesystem::path history() const { return m_dir / "history.jsonl"; }

  test::TempDir m_dir;
};

TEST_F(HistoryAppend, AppendsPrivateLines) {
  const LogEntry first{"2024-03-07 21:07:41", "backup", "laptop", true, "snapshot a"};
  const LogEntry second{"2024-03-07 21:09:00", "prune", "laptop", true, "deleted 1, kept 2"};
  ASSERT_TRUE(append(config(), first));
  ASSERT_TRUE(append(config(), second));
  EXPECT_EQ(test::read_file(history()), *to_json_line(first) + "\n" + *to_json_line(second) + "\n");
  EXPECT_EQ(test::mode_of(history()), 0600U);
}

// A full file system cuts a line short: the file is put back to where it was, so the next line
// that fits is not glued to half a line. A small tmpfs, filled to the last byte.
TEST_F(HistoryAppend, LineCutShortByAFullDiskIsTakenBack) {
  const std::filesystem::path disk = m_dir / "disk";
  const test::Disk mounted(disk, "64k");
  // Everything below writes under the mount, so its state is checked before any path in it is
  // used.
  SKARVEL_REQUIRE_SERVICE(mounted.ok(), mounted.error());

  const std::filesystem::path config = disk / "skarvel.toml";
  const std::filesystem::path file = disk / "history.jsonl";
  // One line that leaves only a few bytes of its page free, then every other page taken.
  const LogEntry first{"2024-03-07 21:07:41", "backup", "laptop", true, std::string(3900, 'a')};
  ASSERT_TRUE(append(config, first));
  const auto size = std::filesystem::file_size(file);
  // The first line takes 3985 bytes: 3900 of detail, 84 of JSON around it and the newline. That
  // leaves 111 bytes of a 4096-byte page, room for a part of the next line but not for all of it.
  ASSERT_LT(size, 4096U);
  {
    std::FILE* filler = std::fopen((disk / "filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'x');
    // Flushing after each block brings the full disk to light at once; otherwise stdio could hold
    // the data in its buffer and report success.
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  // This line needs 686 bytes against the 111 that are free, so a write can get some bytes in
  // before it fails. The unchanged size afterwards shows that they were removed again.
  const LogEntry second{"2024-03-07 21:09:00", "backup", "laptop", false, std::string(600, 'b')};
  const auto full = append(config, second);
  ASSERT_FALSE(full);
  EXPECT_EQ(std::filesystem::file_size(file), size);

  std::filesystem::remove(disk / "filler");
  const LogEntry third{"2024-03-07 21:10:00", "prune", "laptop", true, "deleted 1, kept 2"};
  // The exact comparison below fails if even one byte of the second line stayed between the first
  // and the third.
  ASSERT_TRUE(append(config, third));
  EXPECT_EQ(test::read_file(file), *to_json_line(first) + "\n" + *to_json_line(third) + "\n");
}

TEST_F(HistoryAppend, ExistingFileBecomesPrivate) {
  // The old content is no JSON on purpose: an append must keep what it finds without judging it.
  // The explicit `chmod` makes the starting mode 0644 whatever the umask is.
  test::write_file(history(), "old\n");
  ::chmod(history().c_str(), 0644);
  const LogEntry entry{"2024-03-07 21:07:41", "backup", "laptop", false, "boom"};
  ASSERT_TRUE(append(config(), entry));
  EXPECT_EQ(test::read_file(history()), "old\n" + *to_json_line(entry) + "\n");
  EXPECT_EQ(test::mode_of(history()), 0600U);
}

TEST_F(HistoryAppend, MissingDirectoryIsAnOpenError) {
  // The directory "gone" does not exist, and the expected error shows that `append` does not
  // create it.
  const auto missing = m_dir / "gone" / "skarvel.toml";
  auto result = append(missing, LogEntry::make("backup", "laptop", true, "x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "could not open " +
                                          (m_dir / "gone" / "history.jsonl").string() +
                                          ": No such file or directory");
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST(HistoryParse, ReadsEntriesInFileOrderAndNumbersTheBadLines) {
  const LogEntry backup{"2024-03-07 21:07:41", "backup", "laptop", true, "snapshot a"};
  const LogEntry failed{"2024-03-07 21:09:00", "backup", "nas", false, "ssh failed\nexit 255"};
  // By line: 1 is an entry, 2 is empty, 3 to 6 are bad and 7 is an entry with an extra member. The
  // empty line is not reported but still counts, which is why the bad numbers start at 3.
  const std::string content = *to_json_line(backup) + "\r\n" + // CRLF, as an editor may leave
                              "\n" +                           // empty: passed over
                              "{\"time\":\"2024-03-07 21:08:00\",\"op\":\"ba\n" + // cut short
                              R"({"time":"t","op":"backup","target":"x","ok":"yes","detail":""})"
                              "\n" + // ok is no boolean
                              R"({"time":"t","op":"backup","target":"x","ok":true})"
                              "\n" + // no detail
                              R"(["not", "an", "object"])"
                              "\n" +
                              R"({"extra":1,"time":"2024-03-07 21:09:00","op":"backup",)"
                              R"("target":"nas","ok":false,"detail":"ssh failed\nexit 255"})"
                              "\n";
  const History history = parse(content);
  EXPECT_EQ(history.entries, (std::vector<LogEntry>{backup, failed}));
  EXPECT_EQ(history.bad_lines, (std::vector<std::size_t>{3, 4, 5, 6}));
}

TEST_F(HistoryAppend, ReadsWhatAppendWrote) {
  // Before the first append there is no file, and that must read as success with nothing in it,
  // not as an error.
  auto none = read(config());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->entries.empty());
  EXPECT_TRUE(none->bad_lines.empty());

  const LogEntry first{"2024-03-07 21:07:41", "backup", "laptop", true, "snapshot a"};
  // The invalid byte is replaced when the line is written, so what comes back holds U+FFFD and
  // differs from `second` in that one field.
  const LogEntry second{"2024-03-07 21:09:00", "prune", "laptop", false, "bad \xff byte"};
  ASSERT_TRUE(append(config(), first));
  ASSERT_TRUE(append(config(), second));
  auto both = read(config());
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->entries, (std::vector<LogEntry>{
                               first, {second.time, "prune", "laptop", false, "bad \uFFFD byte"}}));
}

TEST_F(HistoryAppend, AHistoryThatCannotBeReadIsAnError) {
  // A directory in the file's place exists but cannot be read as a file, so it must not pass for a
  // missing history.
  std::filesystem::create_directory(history());
  const auto result = read(config());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "could not read " + history().string() + ": Is a directory");
}

// A size the file reaches through the append, and whether that size must set off a trim.
struct LimitCase {
  const char* label;
  std::uintmax_t size_after_append;
  bool trims;
};

// Fills the history with 3000 CRLF lines so that the append brings it to exactly the size of
// the case, then checks whether it was cut to the last 2000 lines.
TEST_F(HistoryAppend, TrimsOnlyPastTheLimit) {
  const LimitCase cases[] = {
      {"exactly the limit", max_bytes, false},
      {"one byte more", max_bytes + 1, true},
  };
  const LogEntry entry{"2024-03-07 21:07:41", "backup", "laptop", true, "snapshot x"};
  const std::string line = *to_json_line(entry) + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t count = 3000;
    // What the old lines must add up to so that the new line, with its newline, lands exactly on
    // the wanted size.
    const std::size_t fill = c.size_after_append - line.size();
    std::vector<std::string> lines;
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // The first line takes what the division leaves over. At the limit `fill` is 1000000 - 95 =
      // 999905, so each line gets 333 bytes and the first 999905 - 333 * 2999 = 1238. The width
      // includes the CRLF, hence the `width - 2` below.
      const std::size_t width = i == 0 ? fill - (fill / count) * (count - 1) : fill / count;
      std::string text = fmt::format("{:05}", i);
      text.resize(width - 2, 'x');
      lines.push_back(text);
      used += width;
    }
    ASSERT_EQ(used, fill);
    std::string before;
    for (const auto& l : lines) {
      before += l + "\r\n";
    }
    test::write_file(history(), before);
    ASSERT_TRUE(append(config(), entry));

    const std::string after = test::read_file(history());
    // Without a trim the old bytes must stay as they are, CRs included; only a trim rewrites line
    // endings.
    if (!c.trims) {
      EXPECT_EQ(after, before + line);
      continue;
    }
    std::string expected;
    for (std::size_t i = count + 1 - kept_lines; i < count; ++i) {
      expected += lines[i] + "\n";
    }
    expected += line;
    EXPECT_EQ(after, expected);
    // A trim must leave the file as private as an append does, with no temporary file beside it.
    EXPECT_EQ(test::mode_of(history()), 0600U);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "history.jsonl.tmp"));
  }
}

// The detail of line `seq` of `writer`: padded so that a few hundred appends cross the limit
// again and again.
std::string detail_of(const std::string& writer, int seq) {
  std::string detail = fmt::format("{}#{}#", writer, seq);
  detail.resize(380, 'p');
  return detail;
}

// Several processes append at once while their appends keep triggering trims. Every writer's
// lines that survive must be an unbroken run up to its last line (a lost line shows as a gap
// or a missing tail), and every line must be intact.
TEST_F(HistoryAppend, ConcurrentAppendsAcrossTrimsLoseNothing) {
  // The writers add 6 * 250 = 1500 lines, fewer than the 2000 a trim keeps, so each writer's last
  // line has to survive. The 2300 seed lines of 463 bytes make 1064900 bytes, past the limit from
  // the start, so the first append already trims.
  constexpr int writers = 6;
  constexpr int per_writer = 250;
  constexpr int seeds = 2300;
  {
    std::string seed;
    for (int k = 0; k < seeds; ++k) {
      seed += *to_json_line({"2024-01-01 00:00:00", "backup", "seed", true, detail_of("seed", k)});
      seed += "\n";
    }
    test::write_file(history(), seed);
  }

  // The pipe is a starting gate: nothing is written to it, and a blocked read returns once every
  // copy of the write end is closed.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its own copy of the write end, or its read would never see the end. It
    // leaves through `_exit`, so neither the fixture's destructor nor the test framework runs a
    // second time in it.
    if (pid == 0) {
      ::close(go[1]);
      char byte = 0;
      (void)::read(go[0], &byte, 1); // all writers start together when the pipe closes
      const std::string name = fmt::format("w{}", w);
      for (int seq = 0; seq < per_writer; ++seq) {
        // A failed append becomes exit status 1, since an assertion failing in the child would not
        // be seen by the parent.
        if (!append(config(), LogEntry::make("backup", name, true, detail_of(name, seq)))) {
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  // All writers must have ended before the file is read, so that the checks see its final state.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::map<std::string, std::vector<int>> seen;
  std::istringstream in(test::read_file(history()));
  std::size_t total = 0;
  for (std::string line; std::getline(in, line);) {
    ++total;
    // With exceptions turned off a broken line gives a discarded value, which the next check
    // reports with its line number.
    const auto json = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << "corrupted line " << total;
    const std::string writer = json.value("target", "");
    const std::string detail = json.value("detail", "");
    // Takes the number after the first '#': "w3#17#ppp" leaves "17#ppp", and `stoi` stops at the
    // second '#', giving 17.
    const int seq = std::stoi(detail.substr(detail.find('#') + 1));
    // Building the line anew from its writer and number catches damage that still parses as JSON;
    // only the time is taken from the line itself.
    ASSERT_EQ(line, *to_json_line(
                        {json.value("time", ""), "backup", writer, true, detail_of(writer, seq)}));
    seen[writer].push_back(seq);
  }
  // A trim leaves 2000 lines and later appends only add to them.
  EXPECT_GE(total, kept_lines);
  // A trim follows every append past the limit, so at most one line sticks out over it.
  const std::size_t longest_line =
      to_json_line({"2024-01-01 00:00:00", "backup", "w0", true, detail_of("w0", 0)})->size() + 1;
  EXPECT_LE(std::filesystem::file_size(history()), max_bytes + longest_line);
  for (int w = 0; w < writers; ++w) {
    const std::string name = fmt::format("w{}", w);
    SCOPED_TRACE(name);
    const auto& seqs = seen[name];
    ASSERT_FALSE(seqs.empty());
    // Each writer appends in order, so its surviving lines run without a gap to its last one.
    EXPECT_EQ(seqs.back(), per_writer - 1);
    // The run may start at any number, because a trim drops lines from the front, but from there
    // each number must follow the one before.
    for (std::size_t i = 1; i < seqs.size(); ++i) {
      ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "line lost after " << seqs[i - 1];
    }
  }
  // Seed lines are the oldest, so trims take them first; those left must still be consecutive.
  for (std::size_t i = 1; i < seen["seed"].size(); ++i) {
    ASSERT_EQ(seen["seed"][i], seen["seed"][i - 1] + 1);
  }
}

} // namespace
} // namespace skarvel::history
