/*
 * Converts between moments and fixed-width snapshot names, and derives the paths and shell words
 * built from them. Recognition of names goes through parse_time: is_timestamp asks only whether it
 * succeeds, and newest_first filters with is_timestamp before sorting. Both directory builders
 * start from snapshot_root, so a finished snapshot and its work directory are siblings that differ
 * only by the prefix. No state is kept between calls.
 */
#include "engine/snapshot.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "engine/paths.hpp"
#include "engine/text.hpp"

namespace skarvel::snapshot {
namespace {

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table unchecked.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Reads exactly `width` ASCII digits at `pos`.
bool read_number(std::string_view s, std::size_t pos, std::size_t width, int& out) {
  out = 0;
  // There is no bounds check here: the caller must ensure that `s` holds at least `pos + width`
  // characters, as parse_time does with its length test.
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

} // namespace

std::string timestamp_at(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  std::array<char, 32> buffer{};
  // strftime returns the length written without the terminator, which is 19 for a four-digit year.
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H-%M-%S", &local);
  return std::string(buffer.data(), n);
}

std::string timestamp() { return timestamp_at(std::time(nullptr)); }

std::optional<DateTime> parse_time(std::string_view name) {
  // YYYY-MM-DDTHH-MM-SS
  if (name.size() != 19 || name[4] != '-' || name[7] != '-' || name[10] != 'T' || name[13] != '-' ||
      name[16] != '-') {
    return std::nullopt;
  }
  DateTime t;
  if (!read_number(name, 0, 4, t.year) || !read_number(name, 5, 2, t.month) ||
      !read_number(name, 8, 2, t.day) || !read_number(name, 11, 2, t.hour) ||
      !read_number(name, 14, 2, t.minute) || !read_number(name, 17, 2, t.second)) {
    return std::nullopt;
  }
  // The month is tested first because days_in_month indexes with it. For 2023-02-29 the limit is
  // 28, so the name is refused; for 2024-02-29 it is 29.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month)) {
    return std::nullopt;
  }
  // Seconds stop at 59: a snapshot is never named in a leap second, as the clock formats it.
  if (t.hour > 23 || t.minute > 59 || t.second > 59) {
    return std::nullopt;
  }
  return t;
}

bool is_timestamp(std::string_view name) { return parse_time(name).has_value(); }

std::vector<std::string> newest_first(const std::vector<std::string_view>& entries) {
  std::vector<std::string> names;
  for (const auto entry : entries) {
    const std::string_view name = text::trim(entry);
    if (is_timestamp(name)) {
      names.emplace_back(name);
    }
  }
  // Fixed-width timestamps: byte order is time order.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

std::optional<std::string> source_folder(std::string_view source) {
  const std::string expanded = paths::expand_tilde(std::filesystem::path(source)).native();
  std::string_view last;
  std::string_view rest = expanded;
  // Keeps the last segment that is neither empty nor ".": "/srv/data/./" yields "", "srv", "data",
  // "." and "", so `last` ends as "data". It is a view into `expanded`, which must outlive it.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!segment.empty() && segment != ".") {
      last = segment;
    }
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  // A path that ends in ".." names no folder of its own.
  if (last.empty() || last == "..") {
    return std::nullopt;
  }
  return text::lossy_utf8(last);
}

bool contents_at_top(std::string_view source) {
  const std::string expanded = paths::expand_tilde(std::filesystem::path(source)).native();
  // An empty path also has no character other than a slash, so it returns false here too.
  if (expanded.find_first_not_of('/') == std::string::npos) {
    return false;
  }
  return expanded.ends_with('/') || expanded.ends_with("/.") || expanded == ".";
}

std::string shell_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  for (const char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quoted part, adds an
      // escaped quote and opens a new part.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string snapshot_root(const Target& target) {
  std::string_view dest = target.dest;
  while (!dest.empty() && dest.back() == '/') {
    dest.remove_suffix(1);
  }
  return fmt::format("{}/{}", dest, target.name);
}

std::string snapshot_dir(const Target& target, std::string_view name) {
  return fmt::format("{}/{}/", snapshot_root(target), name);
}

std::string incomplete_dir(const Target& target, std::string_view name) {
  return fmt::format("{}/{}{}/", snapshot_root(target), incomplete_prefix, name);
}

std::optional<std::string> latest_name(std::string_view link) {
  // Trailing slashes must go before the search for the last one, or "laptop/2024-03-07T21-05-09/"
  // would leave an empty name. The result is not checked to be a timestamp.
  std::string_view name = text::strip_trailing_slashes(text::trim(link));
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name.empty()) {
    return std::nullopt;
  }
  return std::string(name);
}

} // namespace skarvel::snapshot
