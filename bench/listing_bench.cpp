// Measures reading `rclone lsf` output of a snapshot root: `rclone::parse_listing` of listings
// up to 100k lines, with a share of interrupted snapshots (markers, most with their folder).
// Every result is compared with the listing's known content.
//
//   skarvel_listing_bench [rounds]     (default: 5 rounds)

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "engine/backends/rclone/rclone.hpp"

namespace {

using namespace skarvel::bench;
using skarvel::rclone::Listing;
using skarvel::rclone::Stale;

// The name of the i-th snapshot of one every ten minutes from 2010 on.
std::string snapshot_name(std::size_t i) {
  using namespace std::chrono;
  const sys_seconds at =
      sys_days{year{2010} / January / 1} + minutes{10 * static_cast<long>(i)} + seconds{i % 60};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

struct Generated {
  std::string text;
  Listing expected;
  std::size_t lines = 0;
};

// `lines` lines in lsf order: snapshot folders oldest first, one in `marker_every` of them
// interrupted (its marker listed before its folder, as "." sorts before "/"; every fourth
// marker without a folder), and now and then a plain file or a folder that is no snapshot.
Generated make_listing(std::size_t lines, std::size_t marker_every) {
  Generated g;
  for (std::size_t i = 0; g.lines < lines; ++i) {
    const std::string name = snapshot_name(i);
    if (i % 1000 == 999) {
      g.text += fmt::format("notes-{}.txt\n", i);
      ++g.lines;
      continue;
    }
    if (i % 1000 == 998) {
      g.text += fmt::format("archive-{}/\n", i);
      g.expected.snapshots.push_back(fmt::format("archive-{}", i));
      ++g.lines;
      continue;
    }
    if (marker_every != 0 && i % marker_every == marker_every / 2) {
      const bool has_folder = (i / marker_every) % 4 != 3;
      g.text += name + ".incomplete\n";
      ++g.lines;
      g.expected.stale.push_back(Stale{name, has_folder});
      if (has_folder && g.lines < lines) {
        g.text += name + "/\n";
        ++g.lines;
      } else if (has_folder) {
        g.expected.stale.back().has_folder = false;
      }
      continue;
    }
    g.text += name + "/\n";
    ++g.lines;
    g.expected.snapshots.push_back(name);
  }
  return g;
}

} // namespace

int main(int argc, char** argv) {
  const long rounds = parse_count(argc > 1 ? argv[1] : nullptr, 5);
  if (argc > 2 || rounds < 0 || rounds > 10000) {
    fmt::print(stderr, "usage: {} [rounds]\n", argv[0]);
    return 2;
  }
  struct Case {
    std::size_t lines;
    std::size_t marker_every; // 0: no interrupted snapshots
  };
  const Case cases[] = {
      {1000, 0}, {10000, 0}, {100000, 0}, {1000, 100}, {10000, 100}, {100000, 100}, {100000, 10},
  };
  fmt::print("rclone::parse_listing, {} rounds (median)\n", rounds);
  fmt::print("  {:>7} {:>8} {:>7} {:>11} {:>12} {:>14}\n", "lines", "markers", "KiB", "median ms",
             "ns per line", "peak rss KiB");
  for (const Case& c : cases) {
    const Generated g = make_listing(c.lines, c.marker_every);
    std::vector<double> samples;
    Listing listing;
    for (long r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      listing = skarvel::rclone::parse_listing(g.text);
      samples.push_back(seconds_since(start));
    }
    if (listing != g.expected) {
      fmt::print(stderr,
                 "error: listing of {} lines read as {} snapshots and {} interrupted, expected "
                 "{} and {}\n",
                 g.lines, listing.snapshots.size(), listing.stale.size(),
                 g.expected.snapshots.size(), g.expected.stale.size());
      return 1;
    }
    const double median = summarise(samples).median;
    fmt::print("  {:>7} {:>8} {:>7.0f} {:>11.3f} {:>12.1f} {:>14}\n", g.lines,
               g.expected.stale.size(), static_cast<double>(g.text.size()) / 1024, median * 1e3,
               median * 1e9 / static_cast<double>(g.lines), peak_rss_kib());
  }
  return 0;
}
