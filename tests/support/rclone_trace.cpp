/*
 * Runs skarvel under strace and reads from the log which programs it started. traced_skarvel()
 * calls traced_once(), which builds the command, waits for its end and only then has
 * rclone_starts() parse the finished log. starts_of() reads the same log format for any program
 * name.
 */
#include "tests/support/rclone_trace.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace skarvel::test {
namespace {

namespace fs = std::filesystem;

// A run that could not be made fails the test but still returns, with a default Exit and whatever
// the trace file holds.
std::pair<process::Exit, std::vector<std::string>> traced_once(const RunEnv& env,
                                                               const std::vector<std::string>& args,
                                                               const fs::path& trace,
                                                               const EnvPairs& extra) {
  process::Command command;
  // The seccomp filter stops the tracees at execve alone, not at every system call.
  command.argv = {"strace",       "-f", "--seccomp-bpf", "-qq", "-z",           "-e",
                  "trace=execve", "-e", "signal=none",   "-o",  trace.string(), skarvel_binary()};
  for (const auto& arg : env.with_config(args)) {
    command.argv.push_back(arg);
  }
  command.env = env.env();
  command.env.insert(command.env.end(), extra.begin(), extra.end());
  // LeakSanitizer cannot run under ptrace; a sanitized build would fail at its exit.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended last so that it wins over an inherited detect_leaks: "a=1" becomes
  // "a=1:detect_leaks=0".
  command.env.emplace_back("ASAN_OPTIONS",
                           std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
  auto exit = process::run(command);
  EXPECT_TRUE(exit) << exit.error().message();
  return {exit ? std::move(*exit) : process::Exit{}, rclone_starts(trace)};
}

} // namespace

std::vector<std::string> rclone_starts(const fs::path& trace) {
  std::vector<std::string> started;
  for (const auto& line : lines_of(read_file(trace))) {
    const auto exec = line.find("execve(\"");
    // A failed attempt, as in a search along PATH, ends in "= -1 ENOENT (...)" and is no start.
    if (exec == std::string::npos || !line.ends_with("= 0")) {
      continue;
    }
    // The 8 skips the length of execve(" and lands on the first character of the path.
    const auto path_end = line.find('"', exec + 8);
    const std::string path = line.substr(exec + 8, path_end - exec - 8);
    // The slash keeps out names that merely end in rclone, such as "/opt/myrclone".
    if (!path.ends_with("/rclone")) {
      continue;
    }
    // argv: ["rclone", "SUBCOMMAND", ...
    const auto sub = line.find("[\"rclone\", \"", path_end);
    // Also taken when argv[0] is anything but the bare "rclone", for example a full path.
    if (sub == std::string::npos) {
      started.emplace_back("?");
      continue;
    }
    // The 12 is the length of the pattern found above, so for ["rclone", "copy", "a"] the text up
    // to the next quote is copy.
    const auto start = sub + 12;
    started.push_back(line.substr(start, line.find('"', start) - start));
  }
  return started;
}

std::size_t starts_of(const fs::path& trace, std::string_view program) {
  std::size_t count = 0;
  for (const auto& line : lines_of(read_file(trace))) {
    const auto exec = line.find("execve(\"");
    if (exec == std::string::npos || !line.ends_with("= 0")) {
      continue;
    }
    const auto path_end = line.find('"', exec + 8);
    // Compares the file name of the executed path, not argv[0]; a `program` containing a slash
    // never matches.
    if (fs::path(line.substr(exec + 8, path_end - exec - 8)).filename() == program) {
      ++count;
    }
  }
  return count;
}

std::pair<process::Exit, std::vector<std::string>>
traced_skarvel(const RunEnv& env, const std::vector<std::string>& args, const fs::path& trace,
               const EnvPairs& extra) {
  auto result = traced_once(env, args, trace, extra);
  const auto said = lines_of(result.first.err);
  if (std::ranges::any_of(said, [](const std::string& l) { return l.starts_with("strace: "); })) {
    // strace truncates its log on start, so the starts of the first run are not counted twice.
    // What the first run changed on disk stays, and the second result is returned whatever it
    // says.
    result = traced_once(env, args, trace, extra);
  }
  return result;
}

} // namespace skarvel::test
