/*
 * Sorts snapshot names into those to keep and those to delete. The planner parses the names,
 * orders the dated ones newest first and lets the count rule, the period tiers and the caller's
 * extra names add to one shared set. Nothing is ever taken out of that set, so a single rule is
 * enough to save a name. A last pass over the original list splits it by that set, which preserves
 * input order.
 */
#include "engine/prune.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/snapshot.hpp"

namespace skarvel::prune {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's civil algorithm).
long days_from_civil(int year, int month, int day) {
  // Years run from March here, so January and February count to the year before and a leap day
  // comes last. 1970-01-01 becomes y 1969, mp 10 and doy 306, and the result is 0.
  const long y = static_cast<long>(year) - (month <= 2 ? 1 : 0);
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long mp = (month + 9) % 12;
  const long doy = (153 * mp + 2) / 5 + day - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil for the year alone; January and February get back the year taken off
// there.
int year_from_days(long days) {
  const long z = days + 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

} // namespace

std::string day_key(const DateTime& time) {
  return fmt::format("{:04}-{:02}-{:02}", time.year, time.month, time.day);
}

std::string week_key(const DateTime& time) {
  // The ISO week belongs to the year of its Thursday, and week 1 holds the first Thursday.
  const long days = days_from_civil(time.year, time.month, time.day);
  const long weekday = ((days % 7) + 7 + 3) % 7; // 0 = Monday; 1970-01-01 was a Thursday
  // 2024-12-30 is day 20087, a Monday, so its Thursday is day 20090, one day after 2025-01-01: 1 /
  // 7 + 1 gives 2025-W01.
  const long thursday = days - weekday + 3;
  const int iso_year = year_from_days(thursday);
  const long week = (thursday - days_from_civil(iso_year, 1, 1)) / 7 + 1;
  return fmt::format("{}-W{:02}", iso_year, week);
}

std::string month_key(const DateTime& time) {
  return fmt::format("{:04}-{:02}", time.year, time.month);
}

void keep_tier(std::span<const Dated> dated, std::uint32_t count, KeyFunction key,
               std::unordered_set<std::string>& keep) {
  if (count == 0) {
    return;
  }
  std::unordered_set<std::string> seen;
  for (const Dated& entry : dated) {
    std::string period = key(entry.time);
    if (seen.contains(period)) {
      continue;
    }
    // Reached only by a name that opens a new period, so older names of periods already seen never
    // use up the count.
    if (seen.size() >= count) {
      break;
    }
    seen.insert(std::move(period));
    keep.insert(entry.name);
  }
}

Plan plan(std::span<const std::string> names, const Retention& policy) {
  return plan(names, policy, {});
}

Plan plan(std::span<const std::string> names, const Retention& policy,
          std::span<const std::string> always) {
  if (policy.keep_last == 0 && policy.keep_daily == 0 && policy.keep_weekly == 0 &&
      policy.keep_monthly == 0) {
    // Returns before `always` is looked at, since nothing would be deleted anyway.
    return Plan{std::vector<std::string>(names.begin(), names.end()), {}};
  }

  std::unordered_set<std::string> keep;
  std::vector<Dated> dated;
  for (const std::string& name : names) {
    if (auto time = parse_time(name)) {
      dated.push_back(Dated{name, *time});
    } else {
      keep.insert(name);
    }
  }
  std::stable_sort(dated.begin(), dated.end(),
                   [](const Dated& a, const Dated& b) { return a.time > b.time; });

  if (!dated.empty()) {
    keep.insert(dated.front().name);
  }
  const std::size_t last = std::min<std::size_t>(policy.keep_last, dated.size());
  for (std::size_t i = 0; i < last; ++i) {
    keep.insert(dated[i].name);
  }
  keep_tier(dated, policy.keep_daily, day_key, keep);
  keep_tier(dated, policy.keep_weekly, week_key, keep);
  keep_tier(dated, policy.keep_monthly, month_key, keep);
  // Names missing from the input do no harm here, because the loop below walks only `names`.
  keep.insert(always.begin(), always.end());

  Plan result;
  for (const std::string& name : names) {
    (keep.contains(name) ? result.keep : result.delete_).push_back(name);
  }
  return result;
}

std::vector<std::string> dated_after(std::span<const std::string> names, std::string_view horizon) {
  std::vector<std::string> later;
  for (const std::string& name : names) {
    // The time check must stay beside the comparison: "latest" also sorts after any digit.
    if (snapshot::is_timestamp(name) && name > horizon) {
      later.push_back(name);
    }
  }
  return later;
}

} // namespace skarvel::prune
