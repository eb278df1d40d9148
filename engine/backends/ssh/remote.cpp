#include "engine/backends/ssh/remote.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "engine/text.hpp"

namespace skarvel::ssh {
namespace {

// The entries of an `ls -p` listing that are folders, without their "/": links and files,
// whatever their names, are left out.
std::vector<std::string_view> folders_of(const std::vector<std::string_view>& entries) {
  std::vector<std::string_view> folders;
  for (const auto entry : entries) {
    const std::string_view name = text::trim(entry);
    if (name.size() > 1 && name.ends_with('/')) {
      folders.push_back(name.substr(0, name.size() - 1));
    }
  }
  return folders;
}

} // namespace

std::string readable_cmd(std::string_view word) {
  // `-exec … \;` changes a folder before find reads it, so that it can go on inside.
  return fmt::format("{{ [ \"$(id -u)\" = 0 ] || find {} \\( -type d ! -perm -500 -exec chmod "
                     "u+rwx {{}} \\; \\) -o \\( -type f ! -perm -400 -exec chmod u+r {{}} \\; "
                     "\\) 2>/dev/null; true; }}",
                     word);
}

std::string finalize_cmd(const Target& target, std::string_view name, Mend mend) {
  const std::string root = snapshot::snapshot_root(target);
  const std::string final_path = snapshot::shell_quote(fmt::format("{}/{}", root, name));
  const std::string work =
      snapshot::shell_quote(fmt::format("{}/{}{}", root, snapshot::incomplete_prefix, name));
  // A second run within the same second, or the repeated hour when the clock falls back,
  // produces a name that is taken: `mv` would then move the work directory inside the old
  // snapshot and `latest` would point at the old one. The guard leaves everything in place
  // and reports a status of its own, so the caller can tell this apart from other failures.
  // A partial snapshot may hold copies of sources that their owner cannot read.
  const std::string mended = mend == Mend::yes ? readable_cmd(work) + "; " : std::string();
  return mended + fmt::format("if [ -e {0} ] || [ -L {0} ]; then exit {1}; fi; "
                              "mv -- {2} {0} && {{ ln -sfn -- {3} {4} || exit {7}; }} && "
                              "rm -rf -- {5}/{6}*",
                              final_path, exists_status, work, snapshot::shell_quote(name),
                              snapshot::shell_quote(fmt::format("{}/latest", root)),
                              snapshot::shell_quote(root), snapshot::incomplete_prefix,
                              latest_status);
}

std::string finalize_listing_cmd(const Target& target, std::string_view name, Mend mend) {
  // `true` keeps the status of a finalize that succeeded when only the listing failed: the
  // snapshot is complete, and the missing end line tells the reader not to trust the rest.
  return fmt::format("{} && {{ ls -1p -- {} 2>/dev/null && echo {}; true; }}",
                     finalize_cmd(target, name, mend),
                     snapshot::shell_quote(snapshot::snapshot_root(target)), listing_end);
}

std::vector<std::string> read_listing(std::string_view out) {
  return snapshot::newest_first(folders_of(text::lines(out)));
}

std::optional<std::vector<std::string>> read_finalize_listing(std::string_view out) {
  const auto entries = text::lines(out);
  std::vector<std::string_view> trimmed;
  trimmed.reserve(entries.size());
  for (const auto entry : entries) {
    if (const auto line = text::trim(entry); !line.empty()) {
      trimmed.push_back(line);
    }
  }
  if (trimmed.empty() || trimmed.back() != listing_end) {
    return std::nullopt;
  }
  trimmed.pop_back();
  return snapshot::newest_first(folders_of(trimmed));
}

std::string cleanup_incomplete_cmd(const Target& target) {
  return fmt::format("rm -rf -- {}/{}*", snapshot::shell_quote(snapshot::snapshot_root(target)),
                     snapshot::incomplete_prefix);
}

std::string cleanup_listing_cmd(const Target& target) {
  // `true` keeps the status of a removal that succeeded when only what follows failed; the
  // missing end lines tell the reader.
  return fmt::format("{} || exit; {{ {} && echo {} && {{ {} && echo {}; }}; true; }}",
                     cleanup_incomplete_cmd(target), root_list_cmd(target), listing_end,
                     latest_cmd(target), latest_end);
}

CleanupListing read_cleanup_listing(std::string_view out) {
  std::vector<std::string_view> lines;
  for (const auto line : text::lines(out)) {
    if (const auto trimmed = text::trim(line); !trimmed.empty()) {
      lines.push_back(trimmed);
    }
  }
  CleanupListing read;
  const auto end = std::find(lines.begin(), lines.end(), listing_end);
  if (end == lines.end()) {
    return read;
  }
  read.names =
      snapshot::newest_first(folders_of(std::vector<std::string_view>(lines.begin(), end)));
  // The link's answer is one line, or none when there is no link.
  const std::vector<std::string_view> after(end + 1, lines.end());
  if (!after.empty() && after.back() == latest_end && after.size() <= 2) {
    read.latest.emplace(after.size() == 2 ? snapshot::latest_name(after.front()) : std::nullopt);
  }
  return read;
}

std::string root_list_cmd(const Target& target) {
  // A target that was never backed up has no root yet: that is an empty listing, not an
  // error. A root that exists but cannot be read still makes `ls` fail. `-p` marks the real
  // folders: a link named like a snapshot is nothing that was backed up there.
  const std::string root = snapshot::shell_quote(snapshot::snapshot_root(target));
  return fmt::format("[ ! -e {} ] || ls -1p -- {} 2>/dev/null", root, root);
}

std::vector<std::string> prune_cmds(const Target& target, const std::vector<std::string>& names,
                                    std::string_view stamp, std::size_t max_bytes,
                                    DeletionSteps steps) {
  // Each batch is first moved, by one `mv`, into a fresh hidden work folder, which no listing
  // shows and the cleanup of interrupted runs removes, and only then is that folder deleted: a
  // deletion cut short (a lost connection, a crash) never leaves a listed snapshot with part of
  // its files. One `mv` for the batch, not one per snapshot: starting a process for each is what
  // a large prune would spend its time on. A name that is gone already is no failure, as for
  // `rm -rf`; only then are the names that are left picked out (the shell's one list is
  // rebuilt, which costs time for a long one).
  const std::string root = snapshot::shell_quote(snapshot::snapshot_root(target));
  const std::string head =
      fmt::format("[ -e {0} ] || exit 0; cd -- {0} || exit; d={1}; gone=; set --", root,
                  snapshot::shell_quote(fmt::format("{}/{}{}", snapshot::snapshot_root(target),
                                                    snapshot::deleting_prefix, stamp)));
  const std::string tail =
      std::string(
          R"(; for s in "$@"; do if [ ! -e "$s" ] && [ ! -L "$s" ]; then gone=1; fi; done; )"
          R"(if [ -n "$gone" ]; then for s in "$@"; do shift; )"
          R"(if [ -e "$s" ] || [ -L "$s" ]; then set -- "$@" "$s"; fi; done; fi; )"
          R"(if [ -e "$d" ] || [ -L "$d" ]; then rm -rf -- "$d" || exit; fi; )"
          R"(mkdir -- "$d" || exit; )") +
      std::string(steps.before_move) + R"(if [ $# -gt 0 ]; then mv -- "$@" "$d/" || exit; fi; )" +
      std::string(steps.before_removal) + R"(rm -rf -- "$d")";
  std::vector<std::string> lines;
  std::string line;
  std::set<std::string_view> seen;
  for (const auto& name : names) {
    // A name given twice would be moved twice, and the second move fail.
    if (!seen.insert(name).second) {
      continue;
    }
    const std::string word = snapshot::shell_quote(name);
    if (!line.empty() && line.size() + 1 + word.size() + tail.size() > max_bytes) {
      lines.push_back(line + tail);
      line.clear();
    }
    if (line.empty()) {
      line = head;
    }
    line += ' ';
    line += word;
  }
  if (!line.empty()) {
    lines.push_back(line + tail);
  }
  return lines;
}

std::string dest_check_cmd(const Target& target) {
  const std::string d = snapshot::shell_quote(target.dest);
  return fmt::format("if [ -e {0} ]; then [ -w {0} ] && echo writable || echo readonly; "
                     "else p=$(dirname {0}); [ -w \"$p\" ] && echo parent-writable || "
                     "echo no-access; fi",
                     d);
}

std::string latest_cmd(const Target& target) {
  const std::string link =
      snapshot::shell_quote(fmt::format("{}/latest", snapshot::snapshot_root(target)));
  return fmt::format("[ ! -L {0} ] || readlink -- {0}", link);
}

std::string resume_cmd(const Target& target, std::string_view name) {
  // Only work directories named after a snapshot are candidates, matched digit by digit; the
  // shell lists them sorted, and fixed-width names sort in time order in every locale, so the
  // last one that passes is the newest. It is printed before anything is removed, so a removal
  // that fails still leaves the answer.
  constexpr std::string_view d = "[0-9]";
  const std::string pattern = fmt::format("{0}{1}{1}{1}{1}-{1}{1}-{1}{1}T{1}{1}-{1}{1}-{1}{1}",
                                          snapshot::incomplete_prefix, d);
  return fmt::format(
      "cd -- {0} 2>/dev/null || exit 0; keep=; for d in {1}; do "
      "if [ -d \"$d\" ] && [ ! -L \"$d\" ] && [ \"$d\" != {2} ]; then keep=$d; fi; done; "
      "printf '%s\\n' \"$keep\"; if [ -n \"$keep\" ]; then {4}; fi; status=0; for d in {3}*; do "
      "if [ \"$d\" != \"$keep\" ] && {{ [ -e \"$d\" ] || [ -L \"$d\" ]; }}; then "
      "rm -rf -- \"$d\" || status=1; fi; done; exit $status",
      snapshot::shell_quote(snapshot::snapshot_root(target)), pattern,
      snapshot::shell_quote(fmt::format("{}{}", snapshot::incomplete_prefix, name)),
      snapshot::incomplete_prefix, readable_cmd("\"$keep\""));
}

std::optional<std::string> read_resumed(std::string_view out) {
  const std::vector<std::string_view> lines = text::lines(out);
  if (lines.empty()) {
    return std::nullopt;
  }
  const std::string_view line = text::trim(lines.front());
  if (!line.starts_with(snapshot::incomplete_prefix) ||
      !snapshot::is_timestamp(line.substr(snapshot::incomplete_prefix.size()))) {
    return std::nullopt;
  }
  return std::string(line.substr(snapshot::incomplete_prefix.size()));
}

std::string session_cmd(std::string_view first) {
  // The status is echoed before the shell waits, so the step's answer arrives whole while the
  // session stays open; `exec` leaves one shell for the steps.
  return fmt::format("( {} ) </dev/null; s=$?; echo {} $s; [ $s -eq 0 ] || exit $s; exec sh -s",
                     first, step_end);
}

std::string session_step(std::string_view line) {
  return fmt::format("( {} ) </dev/null 2>&1; echo {} $?\n", line, step_end);
}

std::optional<int> read_step_end(std::string_view line) {
  line = text::trim(line);
  if (!line.starts_with(step_end) || line.size() < step_end.size() + 2 ||
      line[step_end.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view digits = line.substr(step_end.size() + 1);
  int status = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return status;
}

} // namespace skarvel::ssh
