/*
 * Checks the retention planner from its parts up to the whole. The first tests pin the period keys
 * and the name parser that the planner relies on, then one tier is walked by hand. A parameterized
 * suite compares complete plans, both lists in order, and the last tests cover names protected
 * from outside the policy and the search for names past a horizon. All inputs are fixed strings,
 * so the results do not depend on the clock.
 */
#include "engine/prune.hpp"

#include <gtest/gtest.h>

namespace skarvel::prune {
namespace {

using Names = std::vector<std::string>;

// One row: a snapshot name and the three keys expected for it.
struct KeyCase {
  const char* name;
  const char* day;
  const char* week;
  const char* month;
};

TEST(PruneKeys, DayWeekAndMonthKeys) {
  // Most rows sit near New Year, where the week's year can differ from the calendar year in both
  // directions. 2021-01-03 is a Sunday whose Thursday is 2020-12-31, day 366 of a leap year, so
  // 365 / 7 + 1 gives 2020-W53.
  const KeyCase cases[] = {
      {"2024-03-07T21-05-09", "2024-03-07", "2024-W10", "2024-03"},
      {"2024-12-30T00-00-00", "2024-12-30", "2025-W01", "2024-12"},
      {"2021-01-03T12-00-00", "2021-01-03", "2020-W53", "2021-01"},
      {"2020-12-31T23-59-59", "2020-12-31", "2020-W53", "2020-12"},
      {"2026-01-01T08-00-00", "2026-01-01", "2026-W01", "2026-01"},
      {"2027-01-01T08-00-00", "2027-01-01", "2026-W53", "2027-01"},
      {"2008-12-29T08-00-00", "2008-12-29", "2009-W01", "2008-12"},
      {"2010-01-03T08-00-00", "2010-01-03", "2009-W53", "2010-01"},
      {"2024-01-01T00-00-00", "2024-01-01", "2024-W01", "2024-01"},
      {"2024-01-08T00-00-00", "2024-01-08", "2024-W02", "2024-01"},
      {"2024-02-29T10-00-00", "2024-02-29", "2024-W09", "2024-02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto time = parse_time(c.name);
    // Ends the test on a name that does not parse, because the lines below dereference the result.
    ASSERT_TRUE(time);
    EXPECT_EQ(day_key(*time), c.day);
    EXPECT_EQ(week_key(*time), c.week);
    EXPECT_EQ(month_key(*time), c.month);
  }
}

TEST(PruneKeys, ParseTimeAcceptsOnlyWholeSnapshotNames) {
  // The extra parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(parse_time("2024-03-07T21-05-09"), (DateTime{2024, 3, 7, 21, 5, 9}));
  // Wrong shapes stand beside well-shaped names with impossible values: 2023 has no 29 February,
  // and hour 24 is out of range.
  for (const char* name :
       {"latest", "", "2024-03-07", "2024-03-07T21-05-09x", ".incomplete-2024-03-07T21-05-09",
        "2023-02-29T10-00-00", "2024-03-07T24-00-00", "2024-03-07 21-05-09"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_time(name));
  }
}

// With a count of 2, "a" opens 7 March, "b" falls on the same day and is skipped, "c" opens 6
// March, and "d" would open a third day, so the walk stops.
TEST(PruneTier, StopsAfterCountPeriodsAndKeepsNewestOfEach) {
  const std::vector<Dated> dated = {
      {"a", {2024, 3, 7, 21, 0, 0}},
      {"b", {2024, 3, 7, 9, 0, 0}},
      {"c", {2024, 3, 6, 9, 0, 0}},
      {"d", {2024, 3, 5, 9, 0, 0}},
  };
  // Starts with a name already in the set, to show that a tier adds to what earlier rules kept and
  // does not replace it.
  std::unordered_set<std::string> keep = {"x"};
  keep_tier(dated, 2, day_key, keep);
  EXPECT_EQ(keep, (std::unordered_set<std::string>{"x", "a", "c"}));
  // A count of 0 must leave the three names from the call above as they are.
  keep_tier(dated, 0, day_key, keep);
  EXPECT_EQ(keep.size(), 3U);
}

// The eight snapshots of the worked example, newest first.
const Names example = {
    "2024-03-07T21-05-09", "2024-03-07T09-00-00", "2024-03-06T21-00-00", "2024-03-05T21-00-00",
    "2024-03-04T21-00-00", "2024-03-01T21-00-00", "2024-02-20T21-00-00", "2024-01-15T21-00-00",
};

// Returns `names` without those in `removed`, order unchanged, so a case can state one list of a
// plan as the remainder of the other.
Names except(const Names& names, const Names& removed) {
  Names out;
  for (const auto& n : names) {
    if (std::find(removed.begin(), removed.end(), n) == removed.end()) {
      out.push_back(n);
    }
  }
  return out;
}

// The four numbers in a case's policy are the last, daily, weekly and monthly counts, in that
// order. The label becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
struct PlanCase {
  std::string label;
  Names names;
  Retention policy;
  Plan expected;
};

class PrunePlan : public ::testing::TestWithParam<PlanCase> {};

// Plan's equality compares both vectors element by element, so a right choice in the wrong order
// fails too.
TEST_P(PrunePlan, KeepsAndDeletesInInputOrder) {
  const PlanCase& c = GetParam();
  EXPECT_EQ(plan(c.names, c.policy), c.expected);
}

// In WorkedExample the last 2 are both names of 7 March, the 3 days add 6 and 5 March, the 2 weeks
// add 1 March (W09), and the 3 months add 20 February and 15 January. Only 4 March is left over:
// its day is the fourth, and its week and month already have a newer name. In the New Year case
// 2025-01-02 and 2024-12-30 share 2025-W01, so the second week kept is that of 2024-12-29.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrunePlan,
    ::testing::Values(
        PlanCase{"WorkedExample",
                 example,
                 {2, 3, 2, 3},
                 {except(example, {"2024-03-04T21-00-00"}), {"2024-03-04T21-00-00"}}},
        PlanCase{"KeepLastOneAlone",
                 example,
                 {1, 0, 0, 0},
                 {{"2024-03-07T21-05-09"}, except(example, {"2024-03-07T21-05-09"})}},
        PlanCase{"KeepDailyTwoAlone",
                 example,
                 {0, 2, 0, 0},
                 {{"2024-03-07T21-05-09", "2024-03-06T21-00-00"},
                  except(example, {"2024-03-07T21-05-09", "2024-03-06T21-00-00"})}},
        PlanCase{"KeepWeeklyOneAlone",
                 example,
                 {0, 0, 1, 0},
                 {{"2024-03-07T21-05-09"}, except(example, {"2024-03-07T21-05-09"})}},
        PlanCase{"NoPolicyKeepsEverythingUnsorted",
                 {"2024-01-15T21-00-00", "latest", "2024-03-07T21-05-09", "junk"},
                 {0, 0, 0, 0},
                 {{"2024-01-15T21-00-00", "latest", "2024-03-07T21-05-09", "junk"}, {}}},
        PlanCase{"EmptyInput", {}, {1, 1, 1, 1}, {}},
        PlanCase{"LatestAndOtherNamesSurvive",
                 {"latest", "2024-03-07T21-05-09", "2024-03-06T21-00-00", "notes.txt"},
                 {1, 0, 0, 0},
                 {{"latest", "2024-03-07T21-05-09", "notes.txt"}, {"2024-03-06T21-00-00"}}},
        PlanCase{"OnlyNewestOfADayCountsForDaily",
                 {"2024-03-07T08-00-00", "2024-03-07T23-00-00", "2024-03-07T12-00-00",
                  "2024-03-06T12-00-00", "2024-03-06T18-00-00"},
                 {0, 2, 0, 0},
                 {{"2024-03-07T23-00-00", "2024-03-06T18-00-00"},
                  {"2024-03-07T08-00-00", "2024-03-07T12-00-00", "2024-03-06T12-00-00"}}},
        PlanCase{"CountBeyondPeriodsKeepsOnePerPeriod",
                 example,
                 {0, 0, 0, 12},
                 {{"2024-03-07T21-05-09", "2024-02-20T21-00-00", "2024-01-15T21-00-00"},
                  except(example,
                         {"2024-03-07T21-05-09", "2024-02-20T21-00-00", "2024-01-15T21-00-00"})}},
        PlanCase{"ShuffledInputKeepsItsOrder",
                 {"2024-03-04T21-00-00", "2024-03-07T21-05-09", "2024-01-15T21-00-00",
                  "2024-03-06T21-00-00", "2024-03-07T09-00-00"},
                 {2, 0, 0, 0},
                 {{"2024-03-07T21-05-09", "2024-03-07T09-00-00"},
                  {"2024-03-04T21-00-00", "2024-01-15T21-00-00", "2024-03-06T21-00-00"}}},
        PlanCase{"KeepLastBeyondCountKeepsAll",
                 {"2024-03-06T21-00-00", "2024-03-07T21-05-09"},
                 {5, 0, 0, 0},
                 {{"2024-03-06T21-00-00", "2024-03-07T21-05-09"}, {}}},
        PlanCase{"WeeklyAcrossNewYearUsesIsoYear",
                 {"2025-01-02T10-00-00", "2024-12-30T10-00-00", "2024-12-29T10-00-00",
                  "2024-12-22T10-00-00"},
                 {0, 0, 2, 0},
                 {{"2025-01-02T10-00-00", "2024-12-29T10-00-00"},
                  {"2024-12-30T10-00-00", "2024-12-22T10-00-00"}}},
        PlanCase{"DuplicatesStayInBothPositions",
                 {"2024-03-07T21-05-09", "2024-03-06T21-00-00", "2024-03-07T21-05-09",
                  "2024-03-06T21-00-00"},
                 {1, 0, 0, 0},
                 {{"2024-03-07T21-05-09", "2024-03-07T21-05-09"},
                  {"2024-03-06T21-00-00", "2024-03-06T21-00-00"}}}),
    [](const ::testing::TestParamInfo<PlanCase>& case_info) { return case_info.param.label; });

} // namespace
} // namespace skarvel::prune

namespace skarvel::prune {
namespace {

// A folder named in the future is the newest by name; what a run has just made and what
// `latest` names stay anyway, while the policy goes on deciding the rest.
TEST(PrunePlanAlways, KeepsTheNamedSnapshotsBesideThePolicy) {
  // The 2031 name takes the first place in the count, which pushes the real newest name,
  // 2024-03-07T21-05-09, to second.
  const Names names = {"2031-01-01T00-00-00", "2024-03-07T21-05-09", "2024-03-06T21-00-00",
                       "2024-03-05T21-00-00", "latest"};
  struct Case {
    const char* label;
    Retention policy;
    Names always;
    Names deleted;
  };
  // With a count of 1 only the 2031 name is kept by the policy, so the first row loses all three
  // 2024 names and the second saves two of them by name. A count of 2 reaches 2024-03-07T21-05-09
  // without help.
  const Case cases[] = {
      {"as today without names",
       {1, 0, 0, 0},
       {},
       {"2024-03-07T21-05-09", "2024-03-06T21-00-00", "2024-03-05T21-00-00"}},
      {"this run's snapshot and latest's",
       {1, 0, 0, 0},
       {"2024-03-07T21-05-09", "2024-03-06T21-00-00"},
       {"2024-03-05T21-00-00"}},
      {"a name that is not there changes nothing",
       {2, 0, 0, 0},
       {"2024-03-08T00-00-00"},
       {"2024-03-06T21-00-00", "2024-03-05T21-00-00"}},
      {"no policy keeps all", {0, 0, 0, 0}, {"2024-03-07T21-05-09"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Plan result = plan(names, c.policy, c.always);
    EXPECT_EQ(result.delete_, c.deleted);
    // Comparing the deleted names alone would not notice a name missing from both lists; the sizes
    // must add up to all five.
    EXPECT_EQ(result.keep.size() + result.delete_.size(), names.size());
  }
}

TEST(PruneDatedAfter, OnlySnapshotNamesPastTheHorizon) {
  // "latest" and the name with month 99 both sort after the horizon as text, so only the timestamp
  // check can leave them out.
  const Names names = {"2024-03-07T21-05-10", "latest", "2024-03-07T21-05-09",
                       "2099-12-31T23-59-59", "2099-99-99T00-00-00"};
  // The comparison is strict: the name equal to the horizon is left out, while the one a single
  // second later is returned.
  EXPECT_EQ(dated_after(names, "2024-03-07T21-05-09"),
            (Names{"2024-03-07T21-05-10", "2099-12-31T23-59-59"}));
  EXPECT_EQ(dated_after(names, "2100-01-01T00-00-00"), Names{});
}

} // namespace
} // namespace skarvel::prune
