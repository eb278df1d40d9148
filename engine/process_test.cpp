#include "engine/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace skarvel::process {
namespace {

namespace fs = std::filesystem;

// The script is one argument of `sh -c`, so the C++ side adds no quoting of its own; whatever
// quoting a script needs has to be written inside it.
Command sh(std::string script) { return Command{.argv = {"sh", "-c", std::move(script)}}; }

// Bytes that do not repeat at pipe-buffer sizes, so a dropped or reordered chunk shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // The start value must not be zero: shifting and xoring zero gives zero again, and the buffer
  // would hold nothing but zero bytes. Being fixed, it gives the same bytes for the same size on
  // each run.
  std::uint32_t state = 2463534242U;
  for (auto& c : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Keeps the low eight bits of the state, so the buffer holds arbitrary bytes, NUL and invalid
    // UTF-8 among them, and not just text.
    c = static_cast<char>(state & 0xffU);
  }
  return out;
}

// Describes where two large buffers part, instead of printing megabytes on a failure.
std::string difference(const std::string& actual, const std::string& expected) {
  // Equal buffers give an empty string, which is why callers compare the result with "" instead of
  // comparing the buffers themselves.
  if (actual == expected) {
    return "";
  }
  std::size_t i = 0;
  // Both bounds are checked, so a buffer that is a prefix of the other parts at its own end: "abc"
  // against "abcde" gives "got 3 bytes, expected 5, first difference at offset 3".
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) {
    ++i;
  }
  return "got " + std::to_string(actual.size()) + " bytes, expected " +
         std::to_string(expected.size()) + ", first difference at offset " + std::to_string(i);
}

// The iterator holds an fd of its own while it reads the directory, and that number is in the list
// too. It takes the lowest free number each time, so two calls still compare equal as long as
// nothing was opened or closed between them.
std::vector<std::string> open_fds() {
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    fds.push_back(entry.path().filename().string());
  }
  // The directory comes in no promised order. Sorting is by text, with "10" before "2", which is
  // enough for comparing two lists.
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
  // Keeps the pointer and not a copy of the name, so the name has to outlive the guard; the tests
  // pass string literals.
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) {
      // The old value is copied before `setenv` runs, because the pointer from `getenv` may no
      // longer be valid once the variable is changed.
      m_old = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set is removed again, while one that was set to an empty string gets
    // its empty string back. The optional keeps the two apart.
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  // A copy would restore the variable a second time, perhaps after someone else had set it. The
  // other guards here forbid copying for the same reason.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  const char* m_name;
  std::optional<std::string> m_old;
};

// Saves the signal mask and the dispositions a test changes, and restores them.
class SignalState {
public:
  // Passing null as the new mask and the new action makes both calls read the current state
  // without changing it.
  SignalState() {
    ::sigprocmask(SIG_SETMASK, nullptr, &m_mask);
    for (std::size_t i = 0; i < m_signals.size(); ++i) {
      ::sigaction(m_signals[i], nullptr, &m_actions[i]);
    }
  }
  // The mask goes back first, so a signal that was pending behind it meets the disposition the
  // test had set; the old dispositions follow.
  ~SignalState() {
    ::sigprocmask(SIG_SETMASK, &m_mask, nullptr);
    for (std::size_t i = 0; i < m_signals.size(); ++i) {
      ::sigaction(m_signals[i], &m_actions[i], nullptr);
    }
  }
  SignalState(const SignalState&) = delete;
  SignalState& operator=(const SignalState&) = delete;

  static void set(int sig, void (*handler)(int)) {
    // The empty braces zero `sa_flags`, so SA_RESTART is off and a caught signal makes a blocking
    // call fail with EINTR. The test of interrupted waits depends on that.
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
  // Returns the handler itself, SIG_DFL and SIG_IGN included, so a test can check that `run` left
  // a disposition as it found it.
  static void (*handler_of(int sig))(int) {
    struct sigaction action {};
    ::sigaction(sig, nullptr, &action);
    return action.sa_handler;
  }

private:
  sigset_t m_mask{};
  // Entry i here belongs to entry i of `m_actions`, so both arrays need the same length. A test
  // that changes the disposition of a signal missing from this list would leave it changed for the
  // tests after it.
  std::array<int, 5> m_signals{SIGPIPE, SIGINT, SIGHUP, SIGTERM, SIGALRM};
  std::array<struct sigaction, 5> m_actions{};
};

// Points one of our standard fds at a file for the duration of a test.
class RedirectFd {
public:
  RedirectFd(int fd, const fs::path& path, int flags) : m_fd(fd) {
    // Text still buffered in stdio belongs to the old target; without the flush it would be
    // written to the file after the switch.
    std::fflush(nullptr);
    m_saved = ::dup(fd);
    // The mode 0600 matters only when the flags hold O_CREAT. Close-on-exec applies to this
    // temporary fd alone: `dup2` clears it on the copy, so children can still inherit the
    // redirected stream.
    const int file = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    ::dup2(file, fd);
    ::close(file);
  }
  ~RedirectFd() {
    // Flushed before the old fd comes back, so that what was printed during the redirect ends up
    // in the file and not on the real stream.
    std::fflush(nullptr);
    ::dup2(m_saved, m_fd);
    ::close(m_saved);
  }
  RedirectFd(const RedirectFd&) = delete;
  RedirectFd& operator=(const RedirectFd&) = delete;

private:
  int m_fd;
  int m_saved = -1;
};

// One command and the whole result expected of it. `code` and `signal` exclude each other: a child
// ended by a signal has code -1, and one that exits by itself has signal 0.
struct ExitCase {
  const char* name;
  Command command;
  int code;
  int signal;
  std::string out;
  std::string err;
};

// Failure lines name the case instead of dumping the record's bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ProcessExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExit, ReportsCodeSignalAndBothStreams) {
  const ExitCase& c = GetParam();
  // The seam every module uses must behave exactly like the direct call.
  for (const auto& runner : {Runner(run), default_runner()}) {
    auto exit = runner(c.command);
    // A nonzero exit or a death by signal is still a successful result here; an error would mean
    // that there is no ending to report. The assertion also guards the accesses through `exit`
    // below.
    ASSERT_TRUE(exit) << exit.error().message();
    EXPECT_EQ(exit->code, c.code);
    EXPECT_EQ(exit->signal, c.signal);
    EXPECT_EQ(exit->out, c.out);
    EXPECT_EQ(exit->err, c.err);
  }
}

// The lambda turns each case's name into the test's name, and GoogleTest takes only letters,
// digits and underscores there, each name once. The cases killed after writing show that output
// sent before the signal is kept, and the `printf` case that no shell touches the arguments:
// `$HOME` and `*` arrive unexpanded and the empty last argument survives as `[]`.
INSTANTIATE_TEST_SUITE_P(
    Process, ProcessExit,
    ::testing::Values(
        ExitCase{"true_succeeds", {.argv = {"true"}}, 0, 0, "", ""},
        ExitCase{"false_exits_one", {.argv = {"false"}}, 1, 0, "", ""},
        ExitCase{"exit_23", sh("echo partial; exit 23"), 23, 0, "partial\n", ""},
        ExitCase{"exit_24", sh("echo vanished >&2; exit 24"), 24, 0, "", "vanished\n"},
        ExitCase{"exit_255", sh("exit 255"), 255, 0, "", ""},
        ExitCase{"streams_kept_apart", sh("printf out; printf err >&2; printf more"), 0, 0,
                 "outmore", "err"},
        ExitCase{"arguments_passed_verbatim",
                 {.argv = {"printf", "[%s]", "a b", "$HOME", "*", "'\"", ""}},
                 0,
                 0,
                 "[a b][$HOME][*]['\"][]",
                 ""},
        ExitCase{"killed_by_term", sh("kill -TERM $$"), -1, SIGTERM, "", ""},
        ExitCase{"killed_after_output", sh("echo partial; echo why >&2; kill -KILL $$"), -1,
                 SIGKILL, "partial\n", "why\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// Has no code or signal, unlike `ExitCase`, because the test expects each of these commands to
// exit with 0.
struct StreamCase {
  const char* name;
  Command command;
  std::string out;
  std::string err;
};

// Takes the command by value and replaces just the stream settings, so the caller's copy stays as
// it was and fields such as `env` carry over.
Command with_streams(Command command, In in, std::string input, Out out, Out err) {
  command.in = in;
  command.input = std::move(input);
  command.out = out;
  command.err = err;
  return command;
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class ProcessStreamModes : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ProcessStreamModes, ConnectsTheChildAsAsked) {
  const StreamCase& c = GetParam();
  auto exit = run(c.command);
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(exit->out, c.out);
  EXPECT_EQ(exit->err, c.err);
}

using namespace std::string_literals;
// The `s` suffix is needed for the NUL: a string built from the plain literal would stop there and
// hold just "nul". The rest covers invalid UTF-8, a CRLF and a missing final newline.
const std::string binary_bytes = "nul\0byte \xff\xfe\r\nno final newline"s;

// The discard cases ask the child where its stream leads and read the answer from the other one.
// In `stdout_discarded`, `3>&1` first copies the discarded stdout to fd 3, then `>&2` sends
// readlink's own output to the captured stderr; the order of the two matters, since fd 3 would
// otherwise show the stderr pipe.
INSTANTIATE_TEST_SUITE_P(
    Process, ProcessStreamModes,
    ::testing::Values(
        // `cat` would wait forever on anything but an immediate end of file.
        StreamCase{"null_stdin_is_empty",
                   with_streams(sh("readlink /proc/self/fd/0; cat"), In::null, "", Out::capture,
                                Out::capture),
                   "/dev/null\n", ""},
        StreamCase{"data_fed_to_cat",
                   with_streams({.argv = {"cat"}}, In::data, "line one\nline two\n", Out::capture,
                                Out::capture),
                   "line one\nline two\n", ""},
        StreamCase{
            "data_bytes_exact",
            with_streams({.argv = {"cat"}}, In::data, binary_bytes, Out::capture, Out::capture),
            binary_bytes, ""},
        StreamCase{"empty_data_is_end_of_file",
                   with_streams({.argv = {"cat"}}, In::data, "", Out::capture, Out::capture), "",
                   ""},
        StreamCase{"stdout_discarded",
                   with_streams(sh("echo lost; readlink /proc/self/fd/3 3>&1 >&2"), In::null, "",
                                Out::discard, Out::capture),
                   "", "/dev/null\n"},
        StreamCase{"stderr_discarded",
                   with_streams(sh("echo lost >&2; readlink /proc/self/fd/2"), In::null, "",
                                Out::capture, Out::discard),
                   "/dev/null\n", ""},
        StreamCase{"input_echoed_on_stderr",
                   with_streams(sh("cat >&2"), In::data, "secret\n", Out::capture, Out::capture),
                   "", "secret\n"},
        // The end of one stream is not the end of the child: the other is still read.
        StreamCase{"stdout_ends_before_stderr",
                   with_streams(sh("exec >&-; sleep 0.1; echo late >&2"), In::null, "",
                                Out::capture, Out::capture),
                   "", "late\n"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ProcessStreams, InheritedStreamsAreOurOwn) {
  test::TempDir dir;
  test::write_file(dir / "in", "typed by the user\n");
  // Starts as an error and lives outside the block, so the checks can run once our streams are
  // restored. An assertion that failed inside would print its message into the redirected file.
  Result<Exit> exit = Error("not run");
  {
    RedirectFd in(STDIN_FILENO, dir / "in", O_RDONLY);
    RedirectFd out(STDOUT_FILENO, dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
    RedirectFd err(STDERR_FILENO, dir / "err", O_WRONLY | O_CREAT | O_TRUNC);
    exit = run(
        with_streams(sh("cat; echo progress >&2"), In::inherit, "", Out::inherit, Out::inherit));
  }
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->code, 0);
  // Inherited streams bypass us, so nothing is captured; the text shows up in the files our own
  // fds pointed at.
  EXPECT_EQ(exit->out, "");
  EXPECT_EQ(exit->err, "");
  EXPECT_EQ(test::read_file(dir / "out"), "typed by the user\n");
  EXPECT_EQ(test::read_file(dir / "err"), "progress\n");
}

// Runs `command` with our stdout and stderr pointed at files: the run and what reached each.
struct Teed {
  Result<Exit> exit = Error("not run");
  std::string our_out;
  std::string our_err;
};

// Runs `command` through `runner` with our stdout and stderr in files, and what reached them.
Teed run_teed_with(const Runner& runner, const Command& command) {
  test::TempDir dir;
  Teed teed;
  {
    RedirectFd out(STDOUT_FILENO, dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
    RedirectFd err(STDERR_FILENO, dir / "err", O_WRONLY | O_CREAT | O_TRUNC);
    teed.exit = runner(command);
  }
  teed.our_out = test::read_file(dir / "out");
  teed.our_err = test::read_file(dir / "err");
  return teed;
}

Teed run_teed(const Command& command) { return run_teed_with(default_runner(), command); }

// The script with everything it writes on stderr, teed.
Command teeing(const std::string& script) {
  // `exec >&2` points the shell's stdout at stderr for the whole script, so discarding stdout
  // loses nothing and a plain `printf` or `seq` is enough to write on the teed stream.
  return with_streams(sh("exec >&2; " + script), In::null, "", Out::discard, Out::tee);
}

using Lines = std::vector<std::string>;

// The raw bytes and the kept lines follow different rules. What is passed on is unchanged, while
// the kept copy is split at CR as well as LF, stripped of blanks at both ends, freed of empty
// lines and repaired where it is not UTF-8. So " 10%\r 90%\rno space left\n" passes through whole
// and is kept as "10%", "90%" and "no space left".
TEST(ProcessTee, PassesEverythingOnAndKeepsTheLastLines) {
  struct Case {
    const char* name;
    std::string script;
    std::string passed_on;
    Lines tail;
  };
  const std::string ssh_refused = "ssh: connect to host nas port 22: Connection refused";
  std::string one_to_twenty;
  for (int i = 1; i <= 20; ++i) {
    one_to_twenty += std::to_string(i) + "\n";
  }
  // Doubled backslashes and percent signs are meant for the shell's `printf`, which makes the real
  // control characters and the single `%`. The expected strings hold those characters directly.
  const Case cases[] = {
      {"last line without a line break",
       "printf 'first\\nlast words'",
       "first\nlast words",
       {"first", "last words"}},
      {"CRLF lines",
       "printf 'ssh: connect to host nas port 22: Connection refused\\r\\nbye\\r\\n'",
       ssh_refused + "\r\nbye\r\n",
       {ssh_refused, "bye"}},
      {"progress redrawn with CR",
       "printf ' 10%%\\r 90%%\\rno space left\\n'",
       " 10%\r 90%\rno space left\n",
       {"10%", "90%", "no space left"}},
      {"only blank lines", "printf '\\n  \\n\\t\\r\\n\\r'", "\n  \n\t\r\n\r", {}},
      {"nothing at all", "true", "", {}},
      {"blanks around a line", "printf '  indented \\t\\n'", "  indented \t\n", {"indented"}},
      {"invalid UTF-8 passed on raw, kept lossy",
       "printf 'bad \\377 byte\\n'",
       "bad \xff byte\n",
       {"bad \uFFFD byte"}},
      {"only the last lines",
       "seq 1 20",
       one_to_twenty,
       {"13", "14", "15", "16", "17", "18", "19", "20"}},
      {"a line written in pieces",
       "printf 'rsync: '; sleep 0.1; printf 'link_stat failed\\n'",
       "rsync: link_stat failed\n",
       {"rsync: link_stat failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Teed teed = run_teed(teeing(c.script));
    ASSERT_TRUE(teed.exit) << teed.exit.error().message();
    EXPECT_EQ(teed.exit->code, 0);
    EXPECT_EQ(teed.our_err, c.passed_on);
    EXPECT_EQ(teed.exit->err_tail, c.tail);
    // With no kept line the last one is an empty string and not an error, so `back()` is called
    // here only on a tail that has one.
    EXPECT_EQ(teed.exit->last_err_line(), c.tail.empty() ? "" : c.tail.back());
    EXPECT_EQ(teed.exit->err, "");
  }
}

// However long the stream, only the kept lines stay in memory, and every byte still reaches us.
TEST(ProcessTee, LongStreamsKeepOnlyBoundedLines) {
  constexpr std::size_t ten_mib = 10 * 1024 * 1024;
  struct Case {
    const char* name;
    std::string script;
    std::size_t passed_on;
    Lines tail;
  };
  // The expected remains of a line of x's that is far longer than the limit: its beginning is
  // kept, cut at `tail_line_bytes`.
  const std::string cut_ascii(tail_line_bytes, 'x');
  // One byte ahead, so the cut falls inside a two-byte character: that character is dropped.
  std::string cut_utf8 = "a";
  // Adds two-byte characters while a whole one still fits. With a limit of 8, for example, the
  // sizes run 1, 3, 5, 7 and stop, since 7 + 2 is more than 8; the byte left over is the half
  // character that must not be kept.
  while (cut_utf8.size() + 2 <= tail_line_bytes) {
    cut_utf8 += "\u00e9";
  }
  // The final message takes one of the `tail_lines` places, so one fewer of the repeated lines is
  // left in front of it.
  Lines reason(tail_lines - 1, "copied 15 bytes");
  reason.emplace_back("write failed: disk full");
  // The sizes are worked out from the scripts. "copied 15 bytes" and its line break are 16 bytes,
  // so 10485760 bytes are exactly 655360 lines and `head` cuts none of them; the reason adds 23
  // characters and a line break, 24 bytes. In the last case the 100000 bytes are 50000 whole
  // characters, with "a" before them and then a line break and "done\n", 1 and 5 bytes.
  const Case cases[] = {
      {"10 MiB without a line break",
       "head -c 10485760 /dev/zero | tr '\\0' x",
       ten_mib,
       {cut_ascii}},
      {"10 MiB of lines, then the reason",
       "yes 'copied 15 bytes' | head -c 10485760; echo 'write failed: disk full'", ten_mib + 24,
       reason},
      {"a long line cut inside a character",
       "printf a; yes '\303\251' | tr -d '\\n' | head -c 100000; echo; echo done",
       1 + 100000 + 1 + 5,
       {cut_utf8, "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Teed teed = run_teed(teeing(c.script));
    ASSERT_TRUE(teed.exit) << teed.exit.error().message();
    // Compares sizes and not contents, so a failure prints two numbers instead of ten megabytes.
    EXPECT_EQ(teed.our_err.size(), c.passed_on);
    EXPECT_EQ(teed.exit->err_tail, c.tail);
    EXPECT_LE(teed.exit->err_tail.size(), tail_lines);
    for (const auto& line : teed.exit->err_tail) {
      EXPECT_LE(line.size(), tail_line_bytes);
    }
  }
}

// The two streams are checked separately, with nothing said about how their lines interleave: they
// travel independently and their order relative to each other is not fixed.
TEST(ProcessTee, EachStreamGoesToOurOwnOfTheSameKind) {
  const Teed teed = run_teed(with_streams(sh("echo progress; echo complaint >&2; echo 100%"),
                                          In::null, "", Out::tee, Out::tee));
  ASSERT_TRUE(teed.exit) << teed.exit.error().message();
  EXPECT_EQ(teed.our_out, "progress\n100%\n");
  EXPECT_EQ(teed.our_err, "complaint\n");
  EXPECT_EQ(teed.exit->out_tail, (Lines{"progress", "100%"}));
  EXPECT_EQ(teed.exit->err_tail, Lines{"complaint"});
  EXPECT_EQ(teed.exit->out, "");
}

// A muted command passes nothing on, yet keeps the same lines for an error to quote; a command
// that asks for more lines keeps them.
TEST(ProcessTee, MutedKeepsTheLinesAndPassesNothingOn) {
  const std::string script = "seq 1 20; echo 'no space left' >&2; exit 11";
  Command shown = with_streams(sh(script), In::null, "", Out::tee, Out::tee);
  // `muted` returns a changed copy; `shown` keeps its tee settings and is muted afresh further
  // down with a different `kept_lines`.
  const Command quiet = muted(shown);
  EXPECT_EQ(quiet.out, Out::tail);
  EXPECT_EQ(quiet.err, Out::tail);
  // Muting turns tee into tail and leaves a captured stream captured, because a caller that reads
  // the output still needs all of it.
  EXPECT_EQ(muted(with_streams(sh(script), In::null, "", Out::capture, Out::discard)).out,
            Out::capture);

  const Teed teed = run_teed(quiet);
  ASSERT_TRUE(teed.exit) << teed.exit.error().message();
  EXPECT_EQ(teed.exit->code, 11);
  EXPECT_EQ(teed.our_out, "");
  EXPECT_EQ(teed.our_err, "");
  EXPECT_EQ(teed.exit->out_tail, (Lines{"13", "14", "15", "16", "17", "18", "19", "20"}));
  EXPECT_EQ(teed.exit->err_tail, Lines{"no space left"});
  EXPECT_EQ(teed.exit->out, "");

  // Twelve of the twenty lines are kept, 9 to 20, so the first one is "9"; with the default the
  // tail above began at "13".
  shown.kept_lines = 12;
  const Teed longer = run_teed(muted(shown));
  ASSERT_TRUE(longer.exit) << longer.exit.error().message();
  EXPECT_EQ(longer.our_out, "");
  EXPECT_EQ(longer.exit->out_tail.size(), 12U);
  EXPECT_EQ(longer.exit->out_tail.front(), "9");

  // Through a runner, so that every command of a store is muted alike.
  Command seen;
  const Runner runner = muted([&](const Command& command) -> Result<Exit> {
    seen = command;
    return Exit{};
  });
  ASSERT_TRUE(runner(shown));
  EXPECT_EQ(seen.out, Out::tail);
  EXPECT_EQ(seen.err, Out::tail);
  EXPECT_EQ(seen.argv, shown.argv);
}

// Read as lines, a stream reaches nothing of ours: each line goes to the handler as it ends,
// on the stream it came from, decoded, and the tail is kept as for a teed stream.
TEST(ProcessLines, EachLineGoesToTheHandlerAndNothingToOurStreams) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::pair<Channel, std::string>> lines;
    Lines err_tail;
  };
  const std::string long_line(line_bytes, 'x');
  const Case cases[] = {
      {"both streams, in order",
       "echo progress; echo complaint >&2; sleep 0.1; echo 100%",
       {{Channel::out, "progress"}, {Channel::err, "complaint"}, {Channel::out, "100%"}},
       {"complaint"}},
      {"a meter redrawn with CR, CRLF and blank lines",
       "printf ' 10%%\r 90%%\r\n\n  \nlast' >&2",
       {{Channel::err, " 10%"}, {Channel::err, " 90%"}, {Channel::err, "last"}},
       {"10%", "90%", "last"}},
      {"invalid UTF-8 and trailing blanks",
       "printf 'bad \377 byte \t\n'",
       {{Channel::out, "bad \uFFFD byte"}},
       {}},
      {"a line written in pieces",
       "printf 'rsync: '; sleep 0.1; printf 'link_stat failed\n'",
       {{Channel::out, "rsync: link_stat failed"}},
       {}},
      {"a line longer than the bound is cut",
       "head -c 100000 /dev/zero | tr '\\0' x; echo; echo done",
       {{Channel::out, long_line}, {Channel::out, "done"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<Channel, std::string>> seen;
    Command command = with_streams(sh(c.script), In::null, "", Out::lines, Out::lines);
    command.on_line = [&seen](Channel channel, std::string_view line) {
      seen.emplace_back(channel, std::string(line));
    };
    const Teed teed = run_teed(command);
    ASSERT_TRUE(teed.exit) << teed.exit.error().message();
    EXPECT_EQ(teed.exit->code, 0);
    EXPECT_EQ(teed.our_out, "");
    EXPECT_EQ(teed.our_err, "");
    EXPECT_EQ(seen, c.lines);
    EXPECT_EQ(teed.exit->err_tail, c.err_tail);
    EXPECT_EQ(teed.exit->out, "");
  }
}

// `lined` turns what would reach our streams into lines and leaves the rest (and stdin) alone;
// a handler the command brings is kept.
TEST(ProcessLines, LinedReadsWhatWouldReachUs) {
  const LineHandler ours = [](Channel, std::string_view) {};
  const Command shown = lined(inherited("rsync", {"-a"}), ours);
  EXPECT_EQ(shown.out, Out::lines);
  EXPECT_EQ(shown.err, Out::lines);
  EXPECT_EQ(shown.in, In::inherit);
  EXPECT_TRUE(shown.on_line);
  const Command read = lined(captured("ssh", {"host"}), ours);
  EXPECT_EQ(read.out, Out::capture);
  EXPECT_EQ(read.err, Out::capture);
  EXPECT_FALSE(read.on_line);

  std::vector<std::string> by_command;
  Command own = with_streams(sh("echo mine"), In::null, "", Out::tee, Out::discard);
  own.on_line = [&by_command](Channel, std::string_view line) { by_command.emplace_back(line); };
  std::vector<std::string> by_runner;
  const Runner runner = lined(default_runner(), [&by_runner](Channel, std::string_view line) {
    by_runner.emplace_back(line);
  });
  const Teed teed = run_teed_with(runner, own);
  ASSERT_TRUE(teed.exit) << teed.exit.error().message();
  EXPECT_EQ(teed.our_out, "");
  EXPECT_EQ(by_command, std::vector<std::string>{"mine"});
  EXPECT_TRUE(by_runner.empty());
}

// Our stderr going away (the terminal closed) must neither kill us nor stop the child.
TEST(ProcessTee, AClosedStreamOfOursStillKeepsTheLines) {
  SignalState saved;
  // With the default disposition a write to the broken pipe would kill the test binary, so passing
  // this test takes protection inside `run`.
  SignalState::set(SIGPIPE, SIG_DFL);
  // Once its read end is closed, a write to this pipe fails with EPIPE. Its write end then takes
  // the place of our stderr.
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  ::close(fds[0]);
  Result<Exit> exit = Error("not run");
  {
    std::fflush(nullptr);
    // The real stderr is kept aside and put back before the assertions, which would otherwise have
    // nowhere to print a failure.
    const int saved_err = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // The numbers come to 588895 bytes, far more than a pipe buffer of 64 KiB. If reading stopped
    // at the first failed write, `seq` would block or die and neither "gone" nor exit code 4 would
    // arrive.
    exit = run(teeing("seq 1 100000; echo gone; exit 4"));
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_err);
  }
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->code, 4);
  EXPECT_EQ(exit->last_err_line(), "gone");
  EXPECT_EQ(SignalState::handler_of(SIGPIPE), SIG_DFL);
}

// The tools that show their work: stdin and stdout are ours, stderr reaches us through the tee.
TEST(ProcessStreams, InheritedCommandTeesBothStreams) {
  // Checks the settings first and then their effect: stdin comes straight from our fd, while both
  // outputs pass through us, so their last lines are kept as well as shown.
  const Command command = inherited("sh", {"-c", "cat; echo 'it broke' >&2; exit 3"});
  EXPECT_EQ(command.in, In::inherit);
  EXPECT_EQ(command.out, Out::tee);
  EXPECT_EQ(command.err, Out::tee);
  test::TempDir dir;
  test::write_file(dir / "in", "typed by the user\n");
  Teed teed;
  {
    // Only stdin is redirected here; `run_teed` redirects the two outputs inside this scope and
    // undoes them before this one ends.
    RedirectFd in(STDIN_FILENO, dir / "in", O_RDONLY);
    teed = run_teed(command);
  }
  ASSERT_TRUE(teed.exit) << teed.exit.error().message();
  EXPECT_EQ(teed.exit->code, 3);
  EXPECT_EQ(teed.our_out, "typed by the user\n");
  EXPECT_EQ(teed.our_err, "it broke\n");
  EXPECT_EQ(teed.exit->out_tail, Lines{"typed by the user"});
  EXPECT_EQ(teed.exit->last_err_line(), "it broke");
}

// Large transfers: a runner that reads one pipe to its end before the other, or writes all
// input before reading, stalls here once a pipe buffer (64 KiB) fills.
TEST(ProcessStreams, LargeDataBothWaysWithoutDeadlock) {
  // The extra 17 bytes make the last chunk a partial one for usual buffer sizes, so a loop that
  // handles only full chunks would lose the end.
  const std::string input = pattern(3 * 1024 * 1024 + 17);
  struct Case {
    const char* name;
    Command command;
    std::string out;
    std::string err;
  };
  // Each case blocks a different simple loop. `cat` needs its output drained while it is still
  // being fed, `tee` needs both outputs drained at once, and the last one sends megabytes to
  // stderr before stdout carries a single byte.
  const Case cases[] = {
      {"cat echoes it",
       with_streams({.argv = {"cat"}}, In::data, input, Out::capture, Out::capture), input, ""},
      {"tee copies it to both streams",
       with_streams({.argv = {"tee", "/dev/stderr"}}, In::data, input, Out::capture, Out::capture),
       input, input},
      {"stderr filled before stdout",
       with_streams(sh("cat >&2; echo done"), In::data, input, Out::capture, Out::capture),
       "done\n", input},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exit = run(c.command);
    ASSERT_TRUE(exit) << exit.error().message();
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(difference(exit->out, c.out), "");
    EXPECT_EQ(difference(exit->err, c.err), "");
  }
}

TEST(ProcessStreams, SeveralMiBOnBothStreamsAtOnce) {
  // Equals the 6291456 in the script. Each line is a letter and a line break, so the expected text
  // has `size / 2` of them and `head` stops at the end of a line.
  constexpr std::size_t size = 6 * 1024 * 1024;
  // Both writers share both pipes, so neither stream ends before the other writer is done.
  auto exit = run(sh("yes e | head -c 6291456 >&2 & yes o | head -c 6291456; wait"));
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->code, 0);
  std::string out_expected;
  std::string err_expected;
  for (std::size_t i = 0; i < size / 2; ++i) {
    out_expected += "o\n";
    err_expected += "e\n";
  }
  EXPECT_EQ(difference(exit->out, out_expected), "");
  EXPECT_EQ(difference(exit->err, err_expected), "");
}

TEST(ProcessStdin, ChildThatStopsReadingDoesNotKillUs) {
  SignalState saved;
  // SIGPIPE at its default would end this test binary on the first write to a closed pipe.
  SignalState::set(SIGPIPE, SIG_DFL);
  // Far larger than a pipe buffer, so much of it is still unwritten when the child closes its end
  // or exits. A short input would fit into the pipe and never reach the failing write.
  const std::string input = pattern(4 * 1024 * 1024);
  struct Case {
    const char* name;
    Command command;
    std::string out;
    int code = 0;
    int signal = 0;
  };
  // Cases without a code and a signal expect a normal exit with 0, from the defaults in `Case`.
  // Only the last one names its ending: -1 and SIGKILL.
  const Case cases[] = {
      {"never reads", {.argv = {"true"}}, ""},
      {"reads one byte", {.argv = {"head", "-c", "1"}}, input.substr(0, 1)},
      {"closes stdin, then works on", sh("exec 0<&-; sleep 0.2; echo done"), "done\n"},
      // The unwritten input is no error: the child's own ending is reported.
      {"killed with input unread", sh("echo partial; kill -KILL $$"), "partial\n", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exit = run(with_streams(c.command, In::data, input, Out::capture, Out::capture));
    ASSERT_TRUE(exit) << exit.error().message();
    EXPECT_EQ(exit->code, c.code);
    EXPECT_EQ(exit->signal, c.signal);
    EXPECT_EQ(exit->out, c.out);
    // Checked in each round, because a disposition left changed by one run would shield the next
    // one and hide a missing protection there.
    EXPECT_EQ(SignalState::handler_of(SIGPIPE), SIG_DFL) << "SIGPIPE disposition not restored";
  }
}

TEST(ProcessEnv, PairsAreAddedAndOverrideInherited) {
  ScopedEnv inherited("SKARVEL_PROC_INHERITED", "parent");
  ScopedEnv overridden("SKARVEL_PROC_OVERRIDE", "parent");
  // The escaped quotes let the child's shell expand the variables, not us. The fourth field counts
  // the lines for the overridden name in the output of `env`: 1 means that the new value replaced
  // the inherited one instead of standing beside it.
  Command command = sh("printf '%s|%s|%s|%s' \"$SKARVEL_PROC_INHERITED\" "
                       "\"$SKARVEL_PROC_OVERRIDE\" \"$SKARVEL_PROC_ADDED\" "
                       "\"$(env | grep -c '^SKARVEL_PROC_OVERRIDE=')\"");
  // A name given twice takes its last value, so "first" does not show, and a value may itself
  // contain `=`. The whole output is then "parent|child|a b=c|1".
  command.env = {{"SKARVEL_PROC_OVERRIDE", "child"},
                 {"SKARVEL_PROC_ADDED", "first"},
                 {"SKARVEL_PROC_ADDED", "a b=c"}};
  auto exit = run(command);
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->out, "parent|child|a b=c|1");
  EXPECT_EQ(exit->err, "");
  // The pairs are for the child alone.
  EXPECT_STREQ(std::getenv("SKARVEL_PROC_OVERRIDE"), "parent");
  EXPECT_EQ(std::getenv("SKARVEL_PROC_ADDED"), nullptr);
}

TEST(ProcessStart, FailuresAreErrorsWithTheSystemReason) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // The reason is the system's own text. `/` exists but is a directory, hence "Permission denied"
  // and not "No such file". An empty list and an empty program name get the same message, with no
  // system reason to add.
  const Case cases[] = {
      {{"skarvel-no-such-program", "--version"},
       "could not start skarvel-no-such-program: No such file or directory"},
      {{"/nonexistent/skarvel"}, "could not start /nonexistent/skarvel: No such file or directory"},
      {{"/"}, "could not start /: Permission denied"},
      {{}, "could not start a process: no program given"},
      {{""}, "could not start a process: no program given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto fds_before = open_fds();
    // Input data is asked for although no child will read it, so that a failed start also has a
    // feeding end to clean up. The comparison of open fds below would show one left behind.
    Command command{.argv = c.argv, .in = In::data, .input = "unread"};
    auto exit = run(command);
    ASSERT_FALSE(exit);
    EXPECT_EQ(exit.error().message(), c.message);
    EXPECT_EQ(open_fds(), fds_before) << "pipes left open after a failed start";
  }
}

TEST(ProcessFds, ChildGetsOnlyItsStandardStreams) {
  test::TempDir dir;
  test::write_file(dir / "held", "x");
  // One fd the way std::fstream opens files (no close-on-exec), one the careful way.
  const int plain = ::open((dir / "held").c_str(), O_RDONLY);
  const int cloexec = ::open((dir / "held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  ASSERT_GE(cloexec, 0);
  // Taken after both files were opened, so they are part of the expected list and the later
  // comparison shows just what `run` adds or closes.
  const auto fds_before = open_fds();
  // `:` keeps sh from replacing itself with ls, so the list is the spawned process's own.
  for (In in : {In::null, In::data, In::inherit}) {
    SCOPED_TRACE(static_cast<int>(in));
    auto exit = run(with_streams(sh("ls /proc/$$/fd; :"), in, "input", Out::capture, Out::capture));
    ASSERT_TRUE(exit) << exit.error().message();
    // `$$` is the shell's pid, so the listing shows the shell's fds and not the one `ls` opens to
    // read the directory. Neither held file may appear, whether or not it was opened with
    // close-on-exec.
    EXPECT_EQ(exit->out, "0\n1\n2\n");
    EXPECT_EQ(exit->err, "");
    EXPECT_EQ(open_fds(), fds_before) << "pipes left open in the parent";
  }
  ::close(plain);
  ::close(cloexec);
}

TEST(ProcessSignals, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  SignalState saved;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &block, nullptr), 0);
  SignalState::set(SIGPIPE, SIG_IGN);
  SignalState::set(SIGINT, SIG_IGN);
  SignalState::set(SIGHUP, SIG_IGN);

  // `grep` is started directly, with no shell between, and `/proc/self` is then `grep` itself, so
  // the lines show the signal state it was started with.
  auto exit = run({.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}});
  ASSERT_TRUE(exit) << exit.error().message();
  const std::string& out = exit->out;
  // Two lines of 25 characters: 8 for the name, colon and tab, 16 hex digits and the line break.
  // The second line therefore starts at 25 and its digits at 33.
  ASSERT_EQ(out.size(), 50U) << out;
  EXPECT_EQ(out.substr(0, 25), "SigBlk:\t0000000000000000\n");
  ASSERT_EQ(out.substr(25, 8), "SigIgn:\t");
  // glibc's spawn leaves its two internal signals (32 and 33) ignored in every child, and no
  // attribute reaches them; what matters is that no standard or real-time signal is.
  const std::uint64_t ignored = std::stoull(out.substr(33, 16), nullptr, 16);
  // Signal n is bit n - 1 in these masks, so 32 and 33 are bits 31 and 32, together 0x180000000.
  // An ignored SIGPIPE, signal 13, would show as 0x1000 and fail the check.
  const std::uint64_t glibc_internal = (1ULL << (32 - 1)) | (1ULL << (33 - 1));
  EXPECT_EQ(ignored & ~glibc_internal, 0U) << out;

  // Our own state is left as we had it.
  EXPECT_EQ(SignalState::handler_of(SIGPIPE), SIG_IGN);
  sigset_t now;
  ::sigprocmask(SIG_SETMASK, nullptr, &now);
  // The mask is read back after the run: the signals we blocked must still be blocked here,
  // although the child started with none blocked.
  EXPECT_EQ(sigismember(&now, SIGINT), 1);
  EXPECT_EQ(sigismember(&now, SIGTERM), 1);
}

// The type a signal handler may write and the interrupted code may read; `volatile` makes the test
// read it again after the run.
volatile sig_atomic_t g_alarms = 0;
// Written out because C++20 deprecates `++` on a volatile variable.
void count_alarm(int) { g_alarms = g_alarms + 1; }

TEST(ProcessSignals, InterruptedWaitsAreRetried) {
  SignalState saved;
  // No SA_RESTART: every tick breaks poll, read, write and waitpid with EINTR.
  SignalState::set(SIGALRM, count_alarm);
  // Stopped before `saved` puts SIGALRM back to its default, which would end the binary.
  struct Ticker {
    Ticker() {
      // Both fields are in seconds and microseconds: the first tick comes after 2 ms and the next
      // ones every 2 ms, roughly a hundred during a sleep of 0.2 seconds.
      itimerval tick{{0, 2000}, {0, 2000}};
      ok = ::setitimer(ITIMER_REAL, &tick, nullptr) == 0;
    }
    ~Ticker() {
      itimerval off{};
      ::setitimer(ITIMER_REAL, &off, nullptr);
    }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
    bool ok = false;
  } ticker;
  ASSERT_TRUE(ticker.ok);
  const std::string input = pattern(1024 * 1024);
  struct Case {
    const char* name;
    Command command;
    std::string out;
  };
  // Each case makes us wait in a different place. In the second, the child sleeps before it reads,
  // so the 1 MiB of input fills the pipe and feeding has to wait too.
  const Case cases[] = {
      {"while draining output", sh("sleep 0.2; echo done"), "done\n"},
      {"while feeding input",
       with_streams(sh("sleep 0.1; cat"), In::data, input, Out::capture, Out::discard), input},
      {"while only waiting",
       with_streams(sh("sleep 0.2"), In::null, "", Out::discard, Out::discard), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_alarms = 0;
    auto exit = run(c.command);
    ASSERT_TRUE(exit) << exit.error().message();
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(difference(exit->out, c.out), "");
    // Without a tick during the run the case would prove nothing about interrupted calls, which is
    // why the count is reset before each one.
    EXPECT_GT(g_alarms, 0);
  }
}

// Clears a stop request however the test ends, so no later test has its children killed.
struct StopGuard {
  // Has to be spelled out: declaring the copy constructor, even as deleted, takes away the
  // implicit default one.
  StopGuard() = default;
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;
  ~StopGuard() { clear_stop(); }
};

TEST(ProcessStop, ReachesTheRunningChildAndLaterOnesUntilCleared) {
  // Made before the first request, so a failed assertion that leaves the test early still clears
  // the stop.
  const StopGuard guard;
  // The trap shows which signal arrived; `wait` lets the shell act on it at once, and the
  // trap ends the sleep so nothing holds the captured pipes open.
  const std::string script =
      "trap 'kill $!; exit 7' INT; trap 'kill $!; exit 8' TERM; sleep 20 & wait";
  struct Case {
    const char* name;
    int signal;
    bool before_start;
    Out out;
    int code;
    int ended_by;
  };
  const Case cases[] = {
      {"running child, captured streams", SIGTERM, false, Out::capture, 8, 0},
      {"running child, inherited streams", SIGINT, false, Out::inherit, 7, 0},
      {"running child, teed streams", SIGTERM, false, Out::tee, 8, 0},
      // Started after the request: it gets the signal at once. It sets no traps, since on a busy
      // machine a shell may set them before the signal lands.
      {"child started after the request", SIGTERM, true, Out::capture, -1, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A request stays in force after its child has ended, so the one from the round before would
    // stop this child as soon as it started.
    clear_stop();
    if (c.before_start) {
      request_stop(c.signal);
    }
    // `run` keeps this thread until the child ends, so the request has to come from another one.
    // When it was already made before the start, the thread ends without doing anything.
    std::thread stopper([&] {
      if (!c.before_start) {
        // Long enough for the shell to set its traps.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        request_stop(c.signal);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    // With `exec`, `sleep` takes the place of the shell, so the signal ends the started process
    // itself and no grandchild is left holding the streams.
    auto exit = run(
        with_streams(sh(c.before_start ? "exec sleep 20" : script), In::null, "", c.out, c.out));
    // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
    // thread that was not joined would terminate the whole binary.
    stopper.join();
    ASSERT_TRUE(exit) << exit.error().message();
    EXPECT_EQ(exit->code, c.code);
    EXPECT_EQ(exit->signal, c.ended_by);
    // The sleeps last 20 seconds, so an ending within 10 shows that the signal did it and the
    // child did not simply finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(stop_requested());
  }

  clear_stop();
  EXPECT_FALSE(stop_requested());
  // After clearing, a new child must run to its normal end, which shows that the request left
  // nothing behind.
  auto after = run(sh("echo still-runs"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->code, 0);
  EXPECT_EQ(after->out, "still-runs\n");
}

TEST(ProcessFailure, NamesTheExitCodeOrTheSignal) {
  Exit exited;
  exited.code = 12;
  EXPECT_EQ(failure("rsync", exited).message(), "rsync failed (exit 12)");
  Exit killed;
  // Setting the signal alone is enough: a nonzero signal selects the "was killed by" wording and
  // the exit code is not mentioned.
  killed.signal = SIGKILL;
  EXPECT_EQ(failure("rclone purge", killed).message(), "rclone purge was killed by SIGKILL");
  Exit terminated;
  terminated.signal = SIGTERM;
  EXPECT_EQ(failure("ssh", terminated).message(), "ssh was killed by SIGTERM");
  // A number with no known name is still printed, as "signal" and the number, so a message never
  // lacks its ending.
  EXPECT_EQ(signal_name(0), "signal 0");
}

TEST(ProcessFailure, WithCauseAppendsWhatTheToolSaid) {
  Exit exited;
  exited.code = 255;
  const std::string said = "ssh: connect to host nas port 22: Connection refused";
  EXPECT_EQ(with_cause(failure("rsync", exited), said).message(),
            "rsync failed (exit 255): " + said);
  // An empty cause leaves the error equal to the one passed in, with no trailing colon, so callers
  // can hand over an empty last line unchecked.
  EXPECT_EQ(with_cause(failure("rsync", exited), ""), failure("rsync", exited));
  // Below every cause the error already had, so "error: {chain}" ends in the tool's words.
  const Error wrapped = with_cause(Error("refused").context("could not connect"), said);
  // The chain runs from the outermost context to the innermost cause. `context` put "could not
  // connect" in front of "refused", and `with_cause` adds the tool's words at the far end.
  EXPECT_EQ(wrapped.chain(), (std::vector<std::string>{"could not connect", "refused", said}));
}

} // namespace
} // namespace skarvel::process
