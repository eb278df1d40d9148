#include "engine/snapshot.hpp"

#include <array>

namespace skarvel::snapshot {
namespace {

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Reads exactly `width` ASCII digits at `pos`.
bool read_number(std::string_view s, std::size_t pos, std::size_t width, int& out) {
  out = 0;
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
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H-%M-%S", &local);
  return std::string(buffer.data(), n);
}

std::string timestamp() { return timestamp_at(std::time(nullptr)); }

bool is_timestamp(std::string_view name) {
  // YYYY-MM-DDTHH-MM-SS
  if (name.size() != 19 || name[4] != '-' || name[7] != '-' || name[10] != 'T' ||
      name[13] != '-' || name[16] != '-') {
    return false;
  }
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!read_number(name, 0, 4, year) || !read_number(name, 5, 2, month) ||
      !read_number(name, 8, 2, day) || !read_number(name, 11, 2, hour) ||
      !read_number(name, 14, 2, minute) || !read_number(name, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return false;
  }
  // Seconds stop at 59: a snapshot is never named in a leap second, as the clock formats it.
  return hour <= 23 && minute <= 59 && second <= 59;
}

} // namespace skarvel::snapshot
