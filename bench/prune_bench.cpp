// Measures retention planning over large snapshot lists. Planning should grow linearly with the
// number of names apart from the sort, so the time per name should stay nearly flat from 1k to
// 1M names; every plan is compared with a slow reference computed independently.
//
//   skarvel_prune_bench [rounds] [max-names]     (defaults: 5 rounds, 1000000 names)

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "engine/prune.hpp"

namespace {

using namespace skarvel::bench;
using skarvel::Retention;
using skarvel::prune::DateTime;
using skarvel::prune::Plan;

// A snapshot every 30 minutes from 1960 on (1M names reach into 2017), with an occasional
// name that is not a snapshot time, listed oldest first as the listings return them.
std::vector<std::string> make_names(std::size_t count) {
  using namespace std::chrono;
  std::vector<std::string> names;
  names.reserve(count);
  const sys_seconds start = sys_days{year{1960} / January / 1};
  for (std::size_t i = 0; names.size() < count; ++i) {
    if (i % 997 == 500) {
      names.push_back(fmt::format("manual-copy-{}", i));
      continue;
    }
    const sys_seconds at = start + minutes{30 * static_cast<long>(i)} + seconds{i % 60};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    names.push_back(fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}",
                                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()), time.hours().count(),
                                time.minutes().count(), time.seconds().count()));
  }
  return names;
}

// The newest time of each period, the `count` periods with the newest such times chosen.
void reference_tier(const std::vector<DateTime>& times, std::uint32_t count,
                    skarvel::prune::KeyFunction key, std::set<DateTime>& keep) {
  if (count == 0) {
    return;
  }
  std::map<std::string, DateTime> newest;
  for (const DateTime& t : times) {
    auto [it, inserted] = newest.try_emplace(key(t), t);
    if (!inserted && it->second < t) {
      it->second = t;
    }
  }
  std::vector<DateTime> heads;
  for (const auto& [period, t] : newest) {
    heads.push_back(t);
  }
  std::sort(heads.begin(), heads.end(), std::greater<>());
  heads.resize(std::min<std::size_t>(heads.size(), count));
  keep.insert(heads.begin(), heads.end());
}

// The plan worked out with ordered containers and whole-list grouping instead of the walk
// the planner does; distinct names never share a time, so times stand for names.
Plan reference_plan(const std::vector<std::string>& names, const Retention& policy) {
  std::vector<DateTime> times;
  for (const auto& name : names) {
    if (auto t = skarvel::prune::parse_time(name)) {
      times.push_back(*t);
    }
  }
  std::vector<DateTime> newest_first = times;
  std::sort(newest_first.begin(), newest_first.end(), std::greater<>());
  std::set<DateTime> keep;
  const std::size_t last = std::max<std::size_t>(1, policy.keep_last);
  for (std::size_t i = 0; i < std::min(last, newest_first.size()); ++i) {
    keep.insert(newest_first[i]);
  }
  reference_tier(times, policy.keep_daily, skarvel::prune::day_key, keep);
  reference_tier(times, policy.keep_weekly, skarvel::prune::week_key, keep);
  reference_tier(times, policy.keep_monthly, skarvel::prune::month_key, keep);
  Plan plan;
  for (const auto& name : names) {
    const auto t = skarvel::prune::parse_time(name);
    (!t || keep.contains(*t) ? plan.keep : plan.delete_).push_back(name);
  }
  return plan;
}

} // namespace

int main(int argc, char** argv) {
  const long rounds = parse_count(argc > 1 ? argv[1] : nullptr, 5);
  const long max_names = parse_count(argc > 2 ? argv[2] : nullptr, 1000000);
  if (argc > 3 || rounds < 0 || max_names < 0 || rounds > 1000) {
    fmt::print(stderr, "usage: {} [rounds] [max-names]\n", argv[0]);
    return 2;
  }
  const Retention policy{.keep_last = 48, .keep_daily = 14, .keep_weekly = 8, .keep_monthly = 24};
  fmt::print("prune::plan, policy keep_last {} keep_daily {} keep_weekly {} keep_monthly {}, "
             "{} rounds (median)\n",
             policy.keep_last, policy.keep_daily, policy.keep_weekly, policy.keep_monthly, rounds);
  fmt::print("  {:>8} {:<9} {:>11} {:>12} {:>8} {:>10} {:>14}\n", "names", "order", "median ms",
             "ns per name", "kept", "rss KiB", "peak rss KiB");

  std::mt19937_64 shuffle_seed(20240307);
  for (std::size_t count = 1000; count <= static_cast<std::size_t>(max_names); count *= 10) {
    const std::vector<std::string> listed = make_names(count);
    std::vector<std::string> shuffled = listed;
    std::shuffle(shuffled.begin(), shuffled.end(), shuffle_seed);
    const std::pair<const char*, const std::vector<std::string>*> orders[] = {
        {"listed", &listed}, {"shuffled", &shuffled}};
    for (const auto& [label, names] : orders) {
      const Plan expected = reference_plan(*names, policy);
      std::vector<double> samples;
      Plan plan;
      for (long r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        plan = skarvel::prune::plan(*names, policy);
        samples.push_back(seconds_since(start));
      }
      if (plan != expected) {
        fmt::print(stderr,
                   "error: plan of {} {} names differs from the reference: kept {} and "
                   "deleted {}, expected {} and {}\n",
                   count, label, plan.keep.size(), plan.delete_.size(), expected.keep.size(),
                   expected.delete_.size());
        return 1;
      }
      const Summary s = summarise(samples);
      fmt::print("  {:>8} {:<9} {:>11.2f} {:>12.1f} {:>8} {:>10} {:>14}\n", count, label,
                 s.median * 1e3, s.median * 1e9 / static_cast<double>(count), plan.keep.size(),
                 current_rss_kib(), peak_rss_kib());
    }
  }
  return 0;
}
