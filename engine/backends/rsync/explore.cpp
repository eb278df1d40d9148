#include "engine/backends/rsync/explore.hpp"

#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "engine/backends/rsync/rsync.hpp"
#include "engine/text.hpp"

namespace skarvel::rsync {
namespace {

// One record per entry, NUL-ended: names may hold any byte but NUL, newlines included.
constexpr std::string_view below_format = "%y %s %T@ %M %P\\0";
constexpr std::string_view itself_format = "%y %s %T@ %M %f\\0";

// The seconds of find's "%T@" ("1700000000.1234567890", or negative before 1970).
std::optional<std::int64_t> seconds(std::string_view text) {
  return explore::number<std::int64_t>(text.substr(0, text.find('.')));
}

} // namespace

std::vector<std::string> find_args(const std::string& dir, bool dir_is_folder,
                                   explore::Depth depth) {
  std::vector<std::string> args{dir};
  if (!dir_is_folder) {
    args.insert(args.end(), {"-maxdepth", "0", "-printf", std::string(itself_format)});
    return args;
  }
  args.insert(args.end(), {"-mindepth", "1"});
  if (depth == explore::Depth::one) {
    args.insert(args.end(), {"-maxdepth", "1"});
  }
  args.insert(args.end(), {"-printf", std::string(below_format)});
  return args;
}

Result<std::vector<explore::Entry>> parse_find(std::string_view out) {
  std::vector<explore::Entry> entries;
  for (const std::string_view record : explore::records(out)) {
    std::string_view rest = record;
    const auto type = explore::next_field(rest);
    const auto size = type ? explore::next_field(rest) : std::nullopt;
    const auto time = size ? explore::next_field(rest) : std::nullopt;
    const auto mode = time ? explore::next_field(rest) : std::nullopt;
    const auto bytes = size ? explore::number<std::uint64_t>(*size) : std::nullopt;
    const auto when = time ? seconds(*time) : std::nullopt;
    if (!mode || !bytes || !when || rest.empty()) {
      return Error::make("could not read the listing of find: {}", text::escape_name(record));
    }
    entries.push_back(
        explore::Entry{std::string(rest), *type == "d", *bytes, *when, std::string(*mode)});
  }
  explore::sort_entries(entries);
  return entries;
}

std::vector<std::string> diff_args(const std::string& old_dir, const std::string& new_dir) {
  // The new snapshot is the sender: what rsync would send is what the new one has that the old
  // one lacks or holds otherwise, and what it would delete is what the new one dropped.
  return {"-a", "--dry-run", "--itemize-changes", "--delete", "--", new_dir, old_dir};
}

std::vector<explore::Change> parse_itemized(std::string_view out) {
  std::vector<explore::Change> changes;
  for (const std::string_view line : text::lines(out)) {
    if (line.starts_with("*deleting ")) {
      const std::string path = rsync::unescape(text::trim_start(line.substr(10)));
      if (!path.empty() && !path.ends_with('/')) {
        changes.push_back({explore::ChangeKind::removed, path});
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
    changes.push_back({created ? explore::ChangeKind::added : explore::ChangeKind::changed, path});
  }
  explore::sort_changes(changes);
  return changes;
}

std::vector<std::string> usage_args(const std::vector<std::string>& dirs) {
  std::vector<std::string> args(dirs.begin(), dirs.end());
  args.insert(args.end(), {"-type", "f", "-printf", "%i %n %s %H\\0"});
  return args;
}

Result<explore::Usage> parse_usage(std::string_view out, const std::vector<std::string>& names) {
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
  for (const std::string_view record : explore::records(out)) {
    std::string_view rest = record;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    const bool read = [&] {
      const auto a = explore::next_field(rest);
      const auto b = a ? explore::next_field(rest) : std::nullopt;
      const auto c = b ? explore::next_field(rest) : std::nullopt;
      if (!c) {
        return false;
      }
      const auto i = explore::number<std::uint64_t>(*a);
      const auto n = explore::number<std::uint64_t>(*b);
      const auto z = explore::number<std::uint64_t>(*c);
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
  explore::Usage usage;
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

} // namespace skarvel::rsync
