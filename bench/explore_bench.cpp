// Measures reading what the destination sends back for `ls -R`/`find` and `stats`: the NUL-ended
// records of `find -printf` (`rsync::parse_find`) and the inode records summed per snapshot
// (`rsync::parse_usage`), from 10k to 1M files. Every result is checked against the
// generated input's known content.
//
//   skarvel_explore_bench [rounds]     (default: 3 rounds)

#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "engine/backends/rsync/explore.hpp"

namespace {

using namespace skarvel::bench;
namespace rsync = skarvel::rsync;

// `files` records of `find_args` below one folder: ten files a folder, names of usual length.
std::string find_records(std::size_t files) {
  std::string out;
  for (std::size_t i = 0; i < files; ++i) {
    out += fmt::format("f {} 1700000000.1234567890 -rw-r--r-- Documents/folder-{:06}/file-{}.txt",
                       i % 100000, i / 10, i);
    out.push_back('\0');
  }
  return out;
}

// Three snapshots of `files` files each: the oldest's files all shared with the next one
// (hard links), every tenth file of the newer two new.
std::string usage_records(std::size_t files, const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t s = 0; s < names.size(); ++s) {
    for (std::size_t i = 0; i < files; ++i) {
      const bool fresh = s > 0 && i % 10 == 0;
      const std::size_t inode = fresh ? (s * files) + i + 1 : i + 1;
      const std::size_t links = fresh ? 1 : names.size() - (i % 10 == 0 ? names.size() - 1 : 0);
      out += fmt::format("{} {} 1000 {}", inode, links, names[s]);
      out.push_back('\0');
    }
  }
  return out;
}

} // namespace

int main(int argc, char** argv) {
  const long rounds = parse_count(argc > 1 ? argv[1] : nullptr, 3);
  if (rounds < 0) {
    fmt::print(stderr, "usage: {} [rounds]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> names = {"2024-03-07T10-00-00", "2024-03-06T10-00-00",
                                          "2024-03-05T10-00-00"};
  fmt::print("explore readers, {} rounds (median)\n", rounds);
  fmt::print("  {:>8} {:>9} {:>14} {:>15} {:>10} {:>14}\n", "files", "MiB", "parse_find ms",
             "parse_usage ms", "ns / file", "peak rss KiB");
  for (const std::size_t files : {std::size_t{10000}, std::size_t{100000}, std::size_t{1000000}}) {
    const std::string listing = find_records(files);
    const std::string sizes = usage_records(files, names);
    std::vector<double> find_times;
    std::vector<double> usage_times;
    for (long r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      const auto entries = rsync::parse_find(listing);
      find_times.push_back(seconds_since(start));
      if (!entries || entries->size() != files) {
        fmt::print(stderr, "parse_find read the wrong entries\n");
        return 1;
      }
      const auto usage_start = Clock::now();
      const auto usage = rsync::parse_usage(sizes, names);
      usage_times.push_back(seconds_since(usage_start));
      // The oldest's every tenth file is its own; each newer one's every tenth file too, the
      // rest is shared by all three.
      const std::uint64_t own = static_cast<std::uint64_t>((files + 9) / 10) * 1000;
      const bool right = usage && usage->snapshots.size() == 3 &&
                         usage->snapshots[0].size == files * 1000 &&
                         usage->snapshots[0].own == own && usage->snapshots[2].own == own &&
                         usage->total == files * 1000 + 2 * own;
      if (!right) {
        fmt::print(stderr, "parse_usage summed wrongly\n");
        return 1;
      }
    }
    const double find_ms = summarise(find_times).median * 1e3;
    const double usage_ms = summarise(usage_times).median * 1e3;
    fmt::print("  {:>8} {:>9.1f} {:>14.1f} {:>15.1f} {:>10.0f} {:>14}\n", files,
               static_cast<double>(listing.size() + sizes.size()) / (1024.0 * 1024.0), find_ms,
               usage_ms, (find_ms + usage_ms) * 1e6 / static_cast<double>(files), peak_rss_kib());
  }
  return 0;
}
