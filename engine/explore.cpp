#include "engine/explore.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/backends/rsync/rsync.hpp"
#include "engine/backends/ssh/ssh.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::explore {
namespace {

// The suffix of the file rclone keeps a symbolic link as.
constexpr std::string_view rclone_link = ".rclonelink";

// One record per entry, NUL-ended: names may hold any byte but NUL, newlines included.
constexpr std::string_view below_format = "%y %s %T@ %M %P\\0";
constexpr std::string_view itself_format = "%y %s %T@ %M %f\\0";

// The NUL-ended records of `out`; a last one without its NUL counts.
std::vector<std::string_view> records(std::string_view out) {
  std::vector<std::string_view> found;
  while (!out.empty()) {
    const auto end = out.find('\0');
    const std::string_view record = out.substr(0, end);
    if (!record.empty()) {
      found.push_back(record);
    }
    if (end == std::string_view::npos) {
      break;
    }
    out.remove_prefix(end + 1);
  }
  return found;
}

// The next space-separated field of `rest`, taken off it.
std::optional<std::string_view> field(std::string_view& rest) {
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view value = rest.substr(0, space);
  rest.remove_prefix(space + 1);
  return value;
}

template <typename T> std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The seconds of find's "%T@" ("1700000000.1234567890", or negative before 1970).
std::optional<std::int64_t> seconds(std::string_view text) {
  return number<std::int64_t>(text.substr(0, text.find('.')));
}

// Days from 1970-01-01 to a civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool by_path(const Change& a, const Change& b) { return a.path < b.path; }

// FUSE splits option values at commas; a backslash keeps the next character.
std::string fuse_escaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == ',' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// /proc/self/mountinfo writes space, tab, newline and backslash as "\ooo".
std::string unescape_mountinfo(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                      (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

} // namespace

std::vector<std::string> parents(std::string_view path) {
  std::vector<std::string> found;
  std::size_t slash = path.find('/');
  while (slash != std::string_view::npos) {
    found.emplace_back(path.substr(0, slash));
    slash = path.find('/', slash + 1);
  }
  return found;
}

std::vector<std::string> find_args(const std::string& dir, bool dir_is_folder, Depth depth) {
  std::vector<std::string> args{dir};
  if (!dir_is_folder) {
    args.insert(args.end(), {"-maxdepth", "0", "-printf", std::string(itself_format)});
    return args;
  }
  args.insert(args.end(), {"-mindepth", "1"});
  if (depth == Depth::one) {
    args.insert(args.end(), {"-maxdepth", "1"});
  }
  args.insert(args.end(), {"-printf", std::string(below_format)});
  return args;
}

std::string list_cmd(const Target& target, std::string_view name, std::string_view path,
                     Depth depth) {
  const std::string dir = fmt::format("{}/{}", snapshot::snapshot_root(target), name);
  const std::string p = snapshot::shell_quote(path.empty() ? "." : path);
  const auto quoted = [](const std::vector<std::string>& args) {
    std::string line = "find";
    for (const auto& arg : args) {
      line += ' ';
      line += snapshot::shell_quote(arg);
    }
    return line;
  };
  const std::string spelled(path.empty() ? "." : path);
  std::string line = fmt::format("cd -- {} || exit 2; ", snapshot::shell_quote(dir));
  // A link above the path would take the listing out of the snapshot.
  for (const auto& parent : parents(path)) {
    line += fmt::format("[ -L {} ] && exit {}; ", snapshot::shell_quote(parent), missing_status);
  }
  line += fmt::format("if [ -d {0} ] && [ ! -L {0} ]; then exec {1}; "
                      "elif [ -e {0} ] || [ -L {0} ]; then exec {2}; else exit {3}; fi",
                      p, quoted(find_args(spelled, true, depth)),
                      quoted(find_args(spelled, false, depth)), missing_status);
  return line;
}

std::string link_cmd(const Target& target, std::string_view name, std::string_view path) {
  const std::string dir = fmt::format("{}/{}", snapshot::snapshot_root(target), name);
  std::string line = fmt::format("cd -- {} || exit 2", snapshot::shell_quote(dir));
  const auto above = parents(path);
  for (std::size_t k = 0; k < above.size(); ++k) {
    const std::string p = snapshot::shell_quote(above[k]);
    line +=
        fmt::format("; if [ -L {0} ]; then echo {1}; exit 0; fi; [ -d {0} ] || exit 0", p, k + 1);
  }
  return line;
}

Found find_in(const std::vector<Entry>& entries, std::string_view leaf) {
  bool link = false;
  for (const auto& entry : entries) {
    if (entry.path == leaf) {
      return entry.folder ? Found::folder : Found::other;
    }
    link = link || (!entry.folder && entry.path.size() == leaf.size() + rclone_link.size() &&
                    entry.path.starts_with(leaf) && entry.path.ends_with(rclone_link));
  }
  return link ? Found::link : Found::other;
}

Result<std::vector<Entry>> parse_find(std::string_view out) {
  std::vector<Entry> entries;
  for (const std::string_view record : records(out)) {
    std::string_view rest = record;
    const auto type = field(rest);
    const auto size = type ? field(rest) : std::nullopt;
    const auto time = size ? field(rest) : std::nullopt;
    const auto mode = time ? field(rest) : std::nullopt;
    const auto bytes = size ? number<std::uint64_t>(*size) : std::nullopt;
    const auto when = time ? seconds(*time) : std::nullopt;
    if (!mode || !bytes || !when || rest.empty()) {
      return Error::make("could not read the listing of find: {}", text::escape_name(record));
    }
    entries.push_back(Entry{std::string(rest), *type == "d", *bytes, *when, std::string(*mode)});
  }
  sort_entries(entries);
  return entries;
}

std::string list_all_cmd(const Target& target, const std::vector<std::string>& names) {
  std::string line = fmt::format("cd -- {} || exit 2; exec find",
                                 snapshot::shell_quote(snapshot::snapshot_root(target)));
  for (const auto& name : names) {
    line += ' ';
    line += snapshot::shell_quote(name);
  }
  // %p is the path from the root, so the snapshot's name leads it.
  line += " -mindepth 1 -printf '%y %s %T@ %M %p\\0'";
  return line;
}

std::vector<std::vector<Entry>> by_snapshot(const std::vector<Entry>& entries,
                                            const std::vector<std::string>& names) {
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < names.size(); ++i) {
    index.emplace(names[i], i);
  }
  std::vector<std::vector<Entry>> split(names.size());
  for (const auto& entry : entries) {
    const auto slash = entry.path.find('/');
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

std::vector<std::string> rsync_diff_args(const std::string& old_dir, const std::string& new_dir) {
  // The new snapshot is the sender: what rsync would send is what the new one has that the old
  // one lacks or holds otherwise, and what it would delete is what the new one dropped.
  return {"-a", "--dry-run", "--itemize-changes", "--delete", "--", new_dir, old_dir};
}

std::string diff_cmd(const Target& target, std::string_view old_name, std::string_view new_name) {
  std::string line = "rsync";
  for (const auto& arg : rsync_diff_args(snapshot::snapshot_dir(target, old_name),
                                         snapshot::snapshot_dir(target, new_name))) {
    line += ' ';
    line += snapshot::shell_quote(arg);
  }
  return line;
}

std::vector<Change> parse_itemized(std::string_view out) {
  std::vector<Change> changes;
  for (const std::string_view line : text::lines(out)) {
    if (line.starts_with("*deleting ")) {
      const std::string path = rsync::unescape(text::trim_start(line.substr(10)));
      if (!path.empty() && !path.ends_with('/')) {
        changes.push_back({ChangeKind::removed, path});
      }
      continue;
    }
    // "YXcstpoguax path": the update type, the file type, nine attribute columns, a space.
    if (line.size() < 13 || line[11] != ' ' ||
        std::string_view("<>ch.").find(line[0]) == std::string_view::npos) {
      continue;
    }
    std::string_view name = line.substr(12);
    // A link is shown with its target: "name -> target".
    if (line[1] == 'L') {
      name = name.substr(0, name.find(" -> "));
    }
    const std::string path = rsync::unescape(name);
    if (line[1] == 'd' || path.ends_with('/')) {
      continue;
    }
    const bool created = line.substr(2, 9) == "+++++++++";
    changes.push_back({created ? ChangeKind::added : ChangeKind::changed, path});
  }
  std::ranges::sort(changes, by_path);
  return changes;
}

std::string usage_cmd(const Target& target, const std::vector<std::string>& names) {
  std::string line = fmt::format("cd -- {} || exit 2; find",
                                 snapshot::shell_quote(snapshot::snapshot_root(target)));
  for (const auto& arg : usage_args(names)) {
    line += ' ';
    line += snapshot::shell_quote(arg);
  }
  return line;
}

std::vector<std::string> usage_args(const std::vector<std::string>& dirs) {
  std::vector<std::string> args(dirs.begin(), dirs.end());
  args.insert(args.end(), {"-type", "f", "-printf", "%i %n %s %H\\0"});
  return args;
}

Result<Usage> parse_usage(std::string_view out, const std::vector<std::string>& names) {
  // Where each inode was met: in one snapshot only (how often), or in several.
  struct File {
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    std::size_t snapshot = 0;
    std::uint64_t seen = 0;
    bool shared = false;
  };
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t k = 0; k < names.size(); ++k) {
    index.emplace(names[k], k);
  }
  // A folder that is not among `names` counts as one more place, so its files are shared.
  const std::size_t elsewhere = names.size();
  std::vector<std::uint64_t> apparent(names.size() + 1, 0);
  std::unordered_map<std::uint64_t, File> files;
  for (const std::string_view record : records(out)) {
    std::string_view rest = record;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    const bool read = [&] {
      const auto a = field(rest);
      const auto b = a ? field(rest) : std::nullopt;
      const auto c = b ? field(rest) : std::nullopt;
      if (!c) {
        return false;
      }
      const auto i = number<std::uint64_t>(*a);
      const auto n = number<std::uint64_t>(*b);
      const auto z = number<std::uint64_t>(*c);
      if (!i || !n || !z) {
        return false;
      }
      inode = *i;
      links = *n;
      size = *z;
      return true;
    }();
    const std::string_view folder = text::strip_trailing_slashes(rest);
    if (!read || folder.empty()) {
      return Error::make("could not read the file sizes: {}", text::lossy_utf8(record));
    }
    const auto found = index.find(folder.substr(folder.rfind('/') + 1));
    const std::size_t snapshot = found == index.end() ? elsewhere : found->second;
    File& file = files.try_emplace(inode, File{links, size, snapshot, 0, false}).first->second;
    file.shared = file.shared || file.snapshot != snapshot;
    ++file.seen;
    apparent[snapshot] += size;
  }
  Usage usage;
  std::vector<std::uint64_t> own(names.size() + 1, 0);
  for (const auto& [inode, file] : files) {
    usage.total += file.size;
    if (!file.shared && file.seen >= file.links) {
      own[file.snapshot] += file.size;
    }
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    usage.snapshots.push_back({names[k], apparent[k], own[k]});
  }
  return usage;
}

std::vector<std::string> lsjson_args(const std::string& remote, Depth depth) {
  std::vector<std::string> args{"lsjson"};
  if (depth == Depth::all) {
    args.emplace_back("-R");
  }
  args.insert(args.end(), {"--", remote});
  return args;
}

std::vector<std::string> links_args(const std::string& remote) {
  return {"lsjson", "--links", "--", remote};
}

Result<std::vector<Entry>> parse_lsjson(std::string_view json) {
  const auto fail = [] { return Error("could not read rclone's listing"); };
  try {
    nlohmann::json parsed = nlohmann::json::parse(json);
    const bool single = parsed.is_object();
    if (single) {
      parsed = nlohmann::json::array({parsed});
    }
    if (!parsed.is_array()) {
      return fail();
    }
    std::vector<Entry> entries;
    for (const auto& item : parsed) {
      const char* key = single ? "Name" : "Path";
      if (!item.is_object() || !item.contains(key) || !item[key].is_string() ||
          !item.contains("IsDir") || !item["IsDir"].is_boolean()) {
        return fail();
      }
      Entry entry;
      entry.path = rclone::raw_name(item[key].get<std::string>());
      entry.folder = item["IsDir"].get<bool>();
      if (item.contains("Size") && item["Size"].is_number_integer() &&
          item["Size"].get<std::int64_t>() > 0) {
        entry.size = item["Size"].get<std::uint64_t>();
      }
      if (item.contains("ModTime") && item["ModTime"].is_string()) {
        entry.mtime = parse_rfc3339(item["ModTime"].get<std::string>()).value_or(0);
      }
      entries.push_back(std::move(entry));
    }
    sort_entries(entries);
    return entries;
  } catch (const nlohmann::json::exception&) {
    return fail();
  }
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
  return days_from_civil(*year, *month, *day) * 86400 + std::int64_t{*hour} * 3600 +
         std::int64_t{*minute} * 60 + *second - offset;
}

std::vector<std::string> check_args(const std::string& old_path, const std::string& new_path,
                                    bool download) {
  std::vector<std::string> args{"check", old_path, new_path, "--combined", "-"};
  if (download) {
    args.emplace_back("--download");
  }
  return args;
}

Result<std::vector<Change>> parse_combined(std::string_view out) {
  std::vector<Change> changes;
  for (const std::string_view line : text::lines(out)) {
    if (line.size() < 3 || line[1] != ' ') {
      continue;
    }
    const std::string path = rclone::raw_name(line.substr(2));
    switch (line[0]) {
    case '+':
      changes.push_back({ChangeKind::removed, path});
      break;
    case '-':
      changes.push_back({ChangeKind::added, path});
      break;
    case '*':
      changes.push_back({ChangeKind::changed, path});
      break;
    case '!':
      return Error::make("rclone could not compare '{}'", text::escape_name(path));
    default:
      break;
    }
  }
  std::ranges::sort(changes, by_path);
  return changes;
}

std::vector<Change> time_changes(const std::vector<Entry>& old_entries,
                                 const std::vector<Entry>& new_entries) {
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
    if (found != old_times.end() && found->second != entry.mtime) {
      changes.push_back({ChangeKind::changed, entry.path});
    }
  }
  std::ranges::sort(changes, by_path);
  return changes;
}

std::vector<Change> merged(std::vector<Change> a, const std::vector<Change>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::ranges::stable_sort(a, by_path);
  const auto [first, last] =
      std::ranges::unique(a, [](const Change& x, const Change& y) { return x.path == y.path; });
  a.erase(first, last);
  return a;
}

std::vector<std::string> size_args(const std::string& remote) {
  return {"size", "--json", "--", remote};
}

Result<std::uint64_t> parse_size(std::string_view json) {
  try {
    const auto parsed = nlohmann::json::parse(json);
    if (parsed.is_object() && parsed.contains("bytes") && parsed["bytes"].is_number_integer() &&
        parsed["bytes"].get<std::int64_t>() >= 0) {
      return parsed["bytes"].get<std::uint64_t>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  return Error("could not read rclone's size");
}

std::vector<std::string> rclone_mount_args(const std::string& remote, const std::string& dir,
                                           const std::vector<std::string>& names) {
  std::vector<std::string> args{"mount", "--read-only"};
  for (const auto& name : names) {
    args.push_back(fmt::format("--filter=+ /{}/**", name));
  }
  // Markers, unfinished snapshots and anything else in the root stay out of view.
  args.emplace_back("--filter=- **");
  args.insert(args.end(), {"--", remote, dir});
  return args;
}

std::vector<std::string> sshfs_args(const Target& target, const std::string& dir) {
  std::vector<std::string> args{"-f", "-o", "ro"};
  const std::vector<std::string> options = ssh::ssh_options(target);
  for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
    const std::string& flag = options[i];
    const std::string& value = options[i + 1];
    std::string option;
    if (flag == "-p") {
      option = "port=" + value;
    } else if (flag == "-i") {
      option = "IdentityFile=" + value;
    } else {
      option = value;
    }
    args.insert(args.end(), {"-o", fuse_escaped(option)});
  }
  args.push_back(fmt::format("{}:{}", target.ssh_dest(), snapshot::snapshot_root(target)));
  args.push_back(dir);
  return args;
}

std::optional<std::string> mount_type(std::string_view mountinfo, std::string_view dir) {
  std::optional<std::string> type;
  for (const std::string_view line : text::lines(mountinfo)) {
    // "id parent major:minor root mount-point options [optional fields] - type source options"
    std::string_view rest = line;
    bool complete = true;
    for (int skip = 0; skip < 4 && complete; ++skip) {
      complete = field(rest).has_value();
    }
    const auto point = complete ? field(rest) : std::nullopt;
    if (!point || unescape_mountinfo(*point) != dir) {
      continue;
    }
    auto next = field(rest);
    while (next && *next != "-") {
      next = field(rest);
    }
    const auto kind = next ? field(rest) : std::nullopt;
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
  return ::fnmatch(glob.c_str(), whole.c_str(), 0) == 0 ||
         ::fnmatch(glob.c_str(), last.c_str(), 0) == 0;
}

void sort_entries(std::vector<Entry>& entries) {
  std::ranges::sort(entries, [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

std::vector<std::string> render_entries(const std::vector<Entry>& entries, bool long_form) {
  std::vector<std::string> lines;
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
