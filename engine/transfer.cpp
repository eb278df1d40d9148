/*
 * Turns what rsync and rclone print into numbers, adds their progress options to an argument list,
 * and words times and counts for people. The readers match a line by its label or its columns, cut
 * out the figure and hand it to small shared parsers for digits and units. Text that doesn't fit
 * gives an empty optional, which ends the reading or leaves a gap in the result. No state is kept
 * between calls.
 */
#include "engine/transfer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <ranges>

#include <fmt/format.h>

#include "engine/text.hpp"

namespace skarvel::transfer {
namespace {

std::vector<std::string>::iterator find_arg(std::vector<std::string>& args, std::string_view arg) {
  return std::ranges::find(args, arg);
}

// A whole number written with thousands separators (',' or '.'); nothing for anything else.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    // Separators are skipped without checking the groups, so "1,204" and "1.204" both give 1204.
    if (c == ',' || c == '.') {
      continue;
    }
    // The limit leaves room for whichever digit comes next: 1844674407370955160 * 10 + 9 still
    // fits in 64 bits, so the step below can't wrap.
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// A number with an optional fractional part after '.' or ',' ("1.432", "1,50", "312"), as
// printed in front of a unit; nothing for anything else.
std::optional<double> decimal_number(std::string_view text) {
  // The first mark is the decimal one here, unlike in `whole_number`. For "1.432" the loop adds
  // 0.4, 0.03 and 0.002 to 1; a second mark isn't a digit and makes the result nothing.
  const auto mark = text.find_first_of(".,");
  const auto whole = whole_number(text.substr(0, mark));
  if (!whole) {
    return std::nullopt;
  }
  auto value = static_cast<double>(*whole);
  if (mark != std::string_view::npos) {
    double scale = 0.1;
    for (const char c : text.substr(mark + 1)) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      value += scale * (c - '0');
      scale /= 10;
    }
  }
  return value;
}

// Rounds to the nearest byte: 1.432 * 1048576 = 1501560.832 gives 1501561. A product too large for
// 64 bits becomes UINT64_MAX, since converting it would be undefined.
std::uint64_t scaled(double value, double unit) {
  const double bytes = std::round(value * unit);
  return bytes >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

// "1.50M" (rsync's --human-readable: K, M, G, … in units of 1000) or a plain count of bytes.
std::optional<std::uint64_t> rsync_size(std::string_view text) {
  constexpr std::string_view units = "KMGTPE";
  if (text.empty()) {
    return std::nullopt;
  }
  // The letter's index gives the power: 'M' at 1 means 1000^2, so "1.50M" is 1500000. Without a
  // letter, a mark separates thousands instead.
  if (const auto unit = units.find(text.back()); unit != std::string_view::npos) {
    const auto value = decimal_number(text.substr(0, text.size() - 1));
    if (!value) {
      return std::nullopt;
    }
    return scaled(*value, std::pow(1000.0, static_cast<double>(unit + 1)));
  }
  return whole_number(text);
}

// The value after "{label}: " on a line that starts with it.
std::optional<std::string_view> after_label(std::string_view line, std::string_view label) {
  line = text::trim(line);
  // The colon must follow at once, so a longer label that merely begins with this one doesn't
  // match.
  if (!line.starts_with(label) || line.substr(label.size(), 1) != ":") {
    return std::nullopt;
  }
  return text::trim(line.substr(label.size() + 1));
}

// rclone's "1.432 MiB" (binary units; "B" alone for bytes).
std::optional<std::uint64_t> rclone_size(std::string_view text) {
  constexpr std::array<std::string_view, 7> units = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // A bare count such as "3" has no space and gives nothing; `read_rclone_stats` relies on that to
  // tell the line of files from the line of bytes.
  const auto space = text.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const auto unit = std::ranges::find(units, text::trim(text.substr(space + 1)));
  const auto value = decimal_number(text.substr(0, space));
  if (unit == units.end() || !value) {
    return std::nullopt;
  }
  return scaled(*value, std::pow(1024.0, static_cast<double>(unit - units.begin())));
}

} // namespace

std::vector<std::string> rsync_progress(std::vector<std::string> args) {
  // Without a "--" this is the end of the list, which `insert` accepts as a position.
  auto at = find_arg(args, "--");
  // The transport is the option pair right before the "--"; a source may be named "-e" too.
  if (at - args.begin() >= 2 && *(at - 2) == "-e") {
    at -= 2;
  }
  args.insert(at, "--info=progress2");
  return args;
}

std::vector<std::string> rclone_progress(std::vector<std::string> args) {
  args.insert(find_arg(args, "--"), "--progress");
  return args;
}

std::optional<Figures> read_rsync_stats(std::string_view stdout_text) {
  std::optional<std::uint64_t> files;
  std::optional<std::uint64_t> bytes;
  for (const std::string_view line : text::lines(stdout_text)) {
    if (const auto value = after_label(line, "Number of regular files transferred")) {
      files = whole_number(*value);
    } else if (const auto size = after_label(line, "Total transferred file size")) {
      std::string_view figure = *size;
      if (figure.ends_with(" bytes")) {
        figure.remove_suffix(6);
      }
      bytes = rsync_size(text::trim(figure));
    }
  }
  // A reported 0 is a value and passes; only an absent or unreadable line leaves its optional
  // empty.
  if (!files || !bytes) {
    return std::nullopt;
  }
  return Figures{*files, *bytes};
}

std::optional<Figures> read_rclone_stats(std::string_view stderr_text) {
  std::optional<Figures> figures;
  for (const std::string_view line : text::lines(stderr_text)) {
    const auto value = after_label(line, "Transferred");
    if (!value) {
      continue;
    }
    const std::string_view done = text::trim(value->substr(0, value->find(" / ")));
    if (const auto bytes = rclone_size(done)) {
      // A new report: its count, when there is one, is on the next line.
      figures = Figures{0, *bytes};
    } else if (const auto files = whole_number(done); files && figures) {
      // Reached only after a line of bytes, so a count with no report before it is dropped.
      figures->files = *files;
    }
  }
  return figures;
}

namespace {

// "45%" as 45; nothing unless digits and a percent sign of at most 100.
std::optional<unsigned> percentage(std::string_view text) {
  if (!text.ends_with('%')) {
    return std::nullopt;
  }
  const auto value = whole_number(text::trim(text.substr(0, text.size() - 1)));
  if (!value || *value > 100) {
    return std::nullopt;
  }
  return static_cast<unsigned>(*value);
}

} // namespace

std::optional<Meter> read_rsync_meter(std::string_view line) {
  std::vector<std::string_view> words;
  for (auto word : std::views::split(text::trim(line), ' ')) {
    if (!word.empty()) {
      words.emplace_back(word.begin(), word.end());
    }
  }
  if (words.size() < 4) {
    return std::nullopt;
  }
  const auto bytes = rsync_size(words[0]);
  const auto percent = percentage(words[1]);
  if (!bytes || !percent) {
    return std::nullopt;
  }
  Meter meter{.bytes = *bytes, .percent = percent};
  // From "(xfr#12," the first five characters go and the rest is cut at the comma, leaving 12.
  if (words.size() > 4 && words[4].starts_with("(xfr#")) {
    std::string_view count = words[4].substr(5);
    count = count.substr(0, count.find(','));
    meter.files = whole_number(count);
  }
  return meter;
}

std::optional<Meter> read_rclone_meter(std::string_view line) {
  const auto value = after_label(line, "Transferred");
  if (!value) {
    return std::nullopt;
  }
  const auto slash = value->find(" / ");
  const auto bytes = rclone_size(text::trim(value->substr(0, slash)));
  // A missing " / " has to return here, because `slash + 3` below would wrap round to a small
  // offset.
  if (!bytes || slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = value->substr(slash + 3);
  const auto comma = rest.find(',');
  Meter meter{.bytes = *bytes, .total = rclone_size(text::trim(rest.substr(0, comma)))};
  if (comma != std::string_view::npos) {
    rest.remove_prefix(comma + 1);
    meter.percent = percentage(text::trim(rest.substr(0, rest.find(','))));
  }
  return meter;
}

std::optional<std::string_view> server_copied(std::string_view line) {
  line = text::trim(line);
  if (!line.ends_with(server_copy_line)) {
    return std::nullopt;
  }
  line.remove_suffix(server_copy_line.size());
  // "YYYY/MM/DD HH:MM:SS INFO  : " in front.
  constexpr std::string_view level = "INFO  : ";
  // The first match ends the prefix, so a file name holding the same text further on stays whole.
  if (const auto at = line.find(level); at != std::string_view::npos) {
    line.remove_prefix(at + level.size());
  }
  return line;
}

Figures with_server_copies(Figures sent, std::uint64_t copied, std::uint64_t copied_bytes) {
  // `min` keeps the unsigned subtraction from wrapping, as rclone's rounded total may be below the
  // sum of the copies. With 5 files and 1000 bytes sent, 2 copies holding 400 bytes leave 3 and
  // 600.
  sent.files -= std::min(sent.files, copied);
  sent.bytes -= std::min(sent.bytes, copied_bytes);
  sent.copied += copied;
  sent.copied_bytes = sent.copied_bytes.value_or(0) + copied_bytes;
  return sent;
}

std::string duration(std::chrono::milliseconds elapsed) {
  // A negative time counts as 0. 7512 seconds give 2 hours and 125 % 60 = 5 minutes: "2h 5m".
  const auto total =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  const std::int64_t hours = total / 3600;
  const std::int64_t minutes = total / 60 % 60;
  const std::int64_t seconds = total % 60;
  if (hours > 0) {
    return fmt::format("{}h {}m", hours, minutes);
  }
  if (minutes > 0) {
    return fmt::format("{}m {}s", minutes, seconds);
  }
  return fmt::format("{}s", seconds);
}

std::string count(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Going from the right keeps the positions still to come valid: 12345678 gets commas at 5 and 2,
  // then `at` is -1, which needs a signed index, and the loop ends.
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), 1, ',');
  }
  return digits;
}

} // namespace skarvel::transfer
