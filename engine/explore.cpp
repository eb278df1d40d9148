/*
 * Turns the text that tools and the kernel print into values, and turns lists of entries and
 * changes into sorted, printable lines. Nothing here runs a tool or reads a file: callers pass the
 * text in and get values back, and no state is kept between calls. Both mount queries go through
 * one parser, which takes its lines apart with the shared field reader. The record and field
 * readers return views into the caller's text, so that text must outlive them. Lists of changes
 * share one path ordering, which lets two of them be joined and stripped of repeated paths.
 */
#include "engine/explore.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "engine/text.hpp"

namespace skarvel::explore {
namespace {

// Days from 1970-01-01 to a civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year: January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down to
  // their 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day zero to 1970-01-01. That date gives era 4 and day
  // 135080 of the era: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Ignores the kind, so changes to one path compare equal and only a stable sort keeps their order.
bool by_path(const Change& a, const Change& b) { return a.path < b.path; }

// /proc/self/mountinfo writes space, tab, newline and backslash as "\ooo".
std::string unescape_mountinfo(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      // Three octal digits make one byte: "\040" gives 4 << 3 = 32, a space.
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                      (text[i + 3] - '0')));
      // The loop's own increment steps over the fourth character.
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

} // namespace

std::vector<std::string_view> records(std::string_view out) {
  std::vector<std::string_view> found;
  while (!out.empty()) {
    const auto end = out.find('\0');
    const std::string_view record = out.substr(0, end);
    if (!record.empty()) {
      found.push_back(record);
    }
    // Must stop here: npos + 1 wraps to 0, so nothing would be removed and the loop would never
    // end.
    if (end == std::string_view::npos) {
      break;
    }
    out.remove_prefix(end + 1);
  }
  return found;
}

std::optional<std::string_view> next_field(std::string_view& rest) {
  const auto space = rest.find(' ');
  // `rest` is left untouched here, so a line's last field can't be taken with this function; two
  // spaces in a row give an empty field.
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view value = rest.substr(0, space);
  rest.remove_prefix(space + 1);
  return value;
}

std::vector<std::string> parents(std::string_view path) {
  std::vector<std::string> found;
  std::size_t slash = path.find('/');
  while (slash != std::string_view::npos) {
    found.emplace_back(path.substr(0, slash));
    slash = path.find('/', slash + 1);
  }
  return found;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const auto year = number<int>(text.substr(0, 4));
  const auto month = number<unsigned>(text.substr(5, 2));
  const auto day = number<unsigned>(text.substr(8, 2));
  const auto hour = number<int>(text.substr(11, 2));
  const auto minute = number<int>(text.substr(14, 2));
  const auto second = number<int>(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31) {
    return std::nullopt;
  }
  // The length check above guarantees at least one character here, at index 19.
  std::string_view zone = text.substr(19);
  if (zone.starts_with('.')) {
    zone.remove_prefix(1);
    while (!zone.empty() && zone.front() >= '0' && zone.front() <= '9') {
      zone.remove_prefix(1);
    }
  }
  std::int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto zh = number<int>(zone.substr(1, 2));
    const auto zm = number<int>(zone.substr(4, 2));
    if (!zh || !zm) {
      return std::nullopt;
    }
    offset = (zone[0] == '+' ? 1 : -1) * (std::int64_t{*zh} * 3600 + std::int64_t{*zm} * 60);
  } else {
    return std::nullopt;
  }
  // Local time is ahead of UTC by `offset`, so it is subtracted: 21:05:09+01:00 becomes 20:05:09
  // UTC.
  return days_from_civil(*year, *month, *day) * 86400 + std::int64_t{*hour} * 3600 +
         std::int64_t{*minute} * 60 + *second - offset;
}

std::vector<Change> time_changes(const std::vector<Entry>& old_entries,
                                 const std::vector<Entry>& new_entries) {
  // The keys are views into `old_entries`, which outlives the map.
  std::map<std::string_view, std::int64_t> old_times;
  for (const auto& entry : old_entries) {
    if (!entry.folder) {
      old_times[entry.path] = entry.mtime;
    }
  }
  std::vector<Change> changes;
  for (const auto& entry : new_entries) {
    if (entry.folder) {
      continue;
    }
    const auto found = old_times.find(entry.path);
    // Paths found in only one listing are passed over; additions and removals are not reported
    // here.
    if (found != old_times.end() && found->second != entry.mtime) {
      changes.push_back({ChangeKind::changed, entry.path});
    }
  }
  std::ranges::sort(changes, by_path);
  return changes;
}

std::vector<Change> merged(std::vector<Change> a, const std::vector<Change>& b) {
  a.insert(a.end(), b.begin(), b.end());
  // Stability matters: `a`'s changes come first in the joined list, so they stay ahead of `b`'s
  // for the same path and are the ones `unique` keeps.
  std::ranges::stable_sort(a, by_path);
  const auto [first, last] =
      std::ranges::unique(a, [](const Change& x, const Change& y) { return x.path == y.path; });
  a.erase(first, last);
  return a;
}

std::optional<std::string> mount_type(std::string_view mountinfo, std::string_view dir) {
  std::optional<std::string> type;
  for (const std::string_view line : text::lines(mountinfo)) {
    // "id parent major:minor root mount-point options [optional fields] - type source options"
    std::string_view rest = line;
    bool complete = true;
    // Skips id, parent, major:minor and root, which leaves the mount point next.
    for (int skip = 0; skip < 4 && complete; ++skip) {
      complete = next_field(rest).has_value();
    }
    const auto point = complete ? next_field(rest) : std::nullopt;
    if (!point || unescape_mountinfo(*point) != dir) {
      continue;
    }
    auto next = next_field(rest);
    // The number of optional fields varies, so only the lone "-" tells where the type begins.
    while (next && *next != "-") {
      next = next_field(rest);
    }
    const auto kind = next ? next_field(rest) : std::nullopt;
    // A later line is a mount on top of the earlier ones: the one seen at `dir`.
    type = kind ? unescape_mountinfo(*kind) : std::string();
  }
  return type;
}

bool is_mounted(std::string_view mountinfo, std::string_view dir) {
  return mount_type(mountinfo, dir).has_value();
}

bool matches(std::string_view pattern, std::string_view path) {
  const std::string glob(pattern);
  const std::string whole(path);
  const std::string last(path.substr(path.rfind('/') + 1));
  // Without FNM_PATHNAME a "*" also crosses "/", so "*.txt" matches "Docs/a.txt" as a whole; "a.*"
  // matches it only through its last component.
  return ::fnmatch(glob.c_str(), whole.c_str(), 0) == 0 ||
         ::fnmatch(glob.c_str(), last.c_str(), 0) == 0;
}

std::vector<std::vector<Entry>> by_snapshot(const std::vector<Entry>& entries,
                                            const std::vector<std::string>& names) {
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // `emplace` keeps the first index of a repeated name, so a later duplicate gets an empty list.
    index.emplace(names[i], i);
  }
  std::vector<std::vector<Entry>> split(names.size());
  for (const auto& entry : entries) {
    const auto slash = entry.path.find('/');
    // An entry without a slash is at most the snapshot's own folder, not something inside it.
    if (slash == std::string::npos) {
      continue;
    }
    const auto found = index.find(std::string_view(entry.path).substr(0, slash));
    if (found == index.end()) {
      continue;
    }
    Entry inside = entry;
    inside.path.erase(0, slash + 1);
    split[found->second].push_back(std::move(inside));
  }
  for (auto& part : split) {
    sort_entries(part);
  }
  return split;
}

// Bytes decide, so "a-b" sorts before "a/b" and a folder's contents need not directly follow it.
void sort_entries(std::vector<Entry>& entries) {
  std::ranges::sort(entries, [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

void sort_changes(std::vector<Change>& changes) { std::ranges::sort(changes, by_path); }

std::vector<std::string> render_entries(const std::vector<Entry>& entries, bool long_form) {
  std::vector<std::string> lines;
  // Starts at 1 to leave room for the "-" of folders.
  std::size_t size_width = 1;
  std::size_t mode_width = 0;
  for (const auto& entry : entries) {
    if (!entry.folder) {
      size_width = std::max(size_width, std::to_string(entry.size).size());
    }
    mode_width = std::max(mode_width, entry.mode ? entry.mode->size() : 0);
  }
  for (const auto& entry : entries) {
    std::string name = text::escape_name(entry.path) + (entry.folder ? "/" : "");
    if (!long_form) {
      lines.push_back(std::move(name));
      continue;
    }
    std::string line;
    // The mode column disappears when no entry has a mode; when only some do, the others show "?".
    if (mode_width > 0) {
      line = fmt::format("{:<{}}  ", entry.mode.value_or("?"), mode_width);
    }
    const std::string size = entry.folder ? "-" : std::to_string(entry.size);
    line += fmt::format("{:>{}}  {}  {}", size, size_width, local_time(entry.mtime), name);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string local_time(std::int64_t when) {
  const auto t = static_cast<std::time_t>(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::array<char, 32> buffer{};
  // Returns 0 when the text does not fit the buffer, which makes the result an empty string.
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M", &local);
  return std::string(buffer.data(), n);
}

std::string render_change(const Change& change) {
  const char* mark = change.kind == ChangeKind::added     ? "+ "
                     : change.kind == ChangeKind::removed ? "- "
                                                          : "M ";
  return mark + text::escape_name(change.path);
}

} // namespace skarvel::explore
