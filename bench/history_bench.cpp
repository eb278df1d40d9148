// Measures `history::append` into a history next to a configuration in a fresh temporary
// directory, including the appends that cross the size limit and trim the file. The history
// is checked line for line against the same appends and trims done in memory.
//
//   skarvel_history_bench [appends]     (default: 10000)
//
// Two runs: `appends` lines with details of the usual length (a trim now and then), and a fifth
// as many with long failure details, where the kept 2000 lines alone pass the limit and every
// later append rewrites the whole file.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "engine/history.hpp"

namespace {

using namespace skarvel::bench;
using skarvel::LogEntry;
namespace history = skarvel::history;

// A mix like a busy history: mostly backups, some prunes, and failures with their causes.
LogEntry make_entry(std::size_t i, std::size_t failure_padding) {
  const std::string time = fmt::format("2024-{:02}-{:02} {:02}:{:02}:{:02}", 1 + i / 40000 % 12,
                                       1 + i / 1440 % 28, i / 60 % 24, i % 60, i * 7 % 60);
  const std::string target = fmt::format("target-{}", i % 7);
  switch (i % 10) {
  case 0:
  case 5:
    return {time, "prune", target, true, fmt::format("deleted {}, kept {}", i % 4, 40 + i % 9)};
  case 7: {
    std::string detail = fmt::format(
        "rsync failed (exit 23): some files could not be transferred — \"/home/me/a\\b\" and "
        "{} more: see the output above",
        i % 50);
    detail.append(failure_padding, 'x');
    return {time, "backup", target, false, std::move(detail)};
  }
  default:
    return {time, "backup", target, true,
            fmt::format("snapshot 2024-03-07T21-{:02}-{:02}", i % 60, i * 13 % 60)};
  }
}

struct Outcome {
  std::vector<double> plain;   // seconds of appends that left the file under the limit
  std::vector<double> trimmed; // seconds of appends that trimmed
  std::size_t bytes = 0;       // the history after the last append
  std::size_t lines = 0;
};

// Runs `appends` appends into `dir`; false (with a message printed) when the file is wrong.
bool run(const std::filesystem::path& dir, std::size_t appends, std::size_t failure_padding,
         Outcome& outcome) {
  const std::filesystem::path config = dir / "skarvel.toml";
  std::ofstream(config) << "[[target]]\nname = \"nas\"\n";
  const std::filesystem::path file = history::file_path(config);

  std::deque<std::string> expected;
  std::uintmax_t expected_bytes = 0;
  for (std::size_t i = 0; i < appends; ++i) {
    const LogEntry entry = make_entry(i, failure_padding);
    auto line = history::to_json_line(entry);
    if (!line) {
      fmt::print(stderr, "error: {}\n", line.error());
      return false;
    }
    expected.push_back(*line + "\n");
    expected_bytes += expected.back().size();
    bool trims = false;
    if (expected_bytes > history::max_bytes) {
      trims = true;
      while (expected.size() > history::kept_lines) {
        expected_bytes -= expected.front().size();
        expected.pop_front();
      }
    }

    const auto start = Clock::now();
    auto appended = history::append(config, entry);
    const double elapsed = seconds_since(start);
    if (!appended) {
      fmt::print(stderr, "error: append {}: {}\n", i, appended.error());
      return false;
    }
    (trims ? outcome.trimmed : outcome.plain).push_back(elapsed);
  }

  std::ifstream in(file, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), {}};
  std::string want;
  for (const auto& line : expected) {
    want += line;
  }
  if (content != want) {
    fmt::print(stderr, "error: the history holds {} bytes, expected {} bytes in {} lines\n",
               content.size(), want.size(), expected.size());
    return false;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) {
    fmt::print(stderr, "error: the history is not a private file\n");
    return false;
  }
  if (std::filesystem::exists(dir / "history.jsonl.tmp")) {
    fmt::print(stderr, "error: a trim left its temporary file behind\n");
    return false;
  }
  outcome.bytes = content.size();
  outcome.lines = expected.size();
  return true;
}

void print_row(const char* label, const std::vector<double>& samples) {
  const Summary s = summarise(samples);
  fmt::print("    {:<16} {:>7} {:>11.1f} {:>11.1f} {:>11.1f} {:>10.1f}\n", label, samples.size(),
             s.median * 1e6, s.mean * 1e6, s.max * 1e6, s.total * 1e3);
}

} // namespace

int main(int argc, char** argv) {
  const long appends = parse_count(argc > 1 ? argv[1] : nullptr, 10000);
  if (argc > 2 || appends < 0 || appends > 10000000) {
    fmt::print(stderr, "usage: {} [appends]\n", argv[0]);
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                         "skarvel-bench-XXXXXX")
                            .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    fmt::print(stderr, "error: could not create a temporary directory\n");
    return 1;
  }
  const std::filesystem::path root = pattern;

  struct Case {
    const char* label;
    std::size_t failure_padding;
    std::size_t divisor; // the case makes appends / divisor appends
  };
  const Case cases[] = {
      {"usual details", 0, 1},
      // Each of these appends reads, rewrites and flushes about 1.2 MB; a fifth of the appends
      // shows the cost well enough.
      {"long failure details (every 10th line about 5 KiB)", 5000, 5},
  };
  int status = 0;
  fmt::print("history::append in {}\n", root.string());
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const std::filesystem::path dir = root / fmt::format("case-{}", c);
    std::filesystem::create_directory(dir);
    const std::size_t count =
        std::max<std::size_t>(1, static_cast<std::size_t>(appends) / cases[c].divisor);
    fmt::print("  {}, {} appends\n", cases[c].label, count);
    fmt::print("    {:<16} {:>7} {:>11} {:>11} {:>11} {:>10}\n", "appends", "count", "median us",
               "mean us", "max us", "total ms");
    Outcome outcome;
    if (!run(dir, count, cases[c].failure_padding, outcome)) {
      status = 1;
      break;
    }
    print_row("under the limit", outcome.plain);
    print_row("trimming", outcome.trimmed);
    fmt::print("    history {} bytes in {} lines after the last append\n", outcome.bytes,
               outcome.lines);
    fmt::print("    peak rss {} KiB\n", peak_rss_kib());
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
