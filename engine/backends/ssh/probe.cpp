#include "engine/backends/ssh/probe.hpp"

#include <fmt/format.h>

#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::ssh {

std::string probe_script(const Target& target, std::string_view leaf) {
  // `-ef` is true only for two names of one file (same device and inode): a file system that
  // "links" by copying fails it.
  return fmt::format(
      "d={0}; while [ ! -d \"$d\" ]; do n=$(dirname -- \"$d\"); [ \"$n\" = \"$d\" ] && exit 1; "
      "d=$n; done; p=\"$d\"/{1}; mkdir -m 700 -- \"$p\" || exit 1; printf 'dir=%s\\n' \"$p\"; "
      ": > \"$p/a\"; if ln -- \"$p/a\" \"$p/b\" 2>/dev/null; then if [ \"$p/a\" -ef \"$p/b\" ]; "
      "then echo link=same; else echo link=copy; fi; else echo link=refused; fi; "
      "if [ -e \"$p/A\" ]; then echo case=folded; fi; "
      "printf 'rsync=%s\\n' \"$(rsync --version 2>/dev/null | head -n 1)\"; "
      "df -Pk -- \"$p\" 2>/dev/null | awk 'NR==2 {{print \"free=\" $4}}'",
      snapshot::shell_quote(target.dest), snapshot::shell_quote(leaf));
}

std::string probe_cleanup(const Target& target, std::string_view leaf) {
  return fmt::format("d={0}; while :; do rm -rf -- \"$d\"/{1}; n=$(dirname -- \"$d\"); "
                     "[ \"$n\" = \"$d\" ] && break; d=$n; done",
                     snapshot::shell_quote(target.dest), snapshot::shell_quote(leaf));
}

std::string stale_probe_cleanup(const Target& target, const std::vector<long>& running) {
  // The pid is what follows the prefix up to the next "-"; a glob that matched nothing stays
  // as it is written and fails the digits test.
  std::string keep;
  for (const long pid : running) {
    keep += fmt::format("|{}", pid);
  }
  return fmt::format("d={0}; while :; do for p in \"$d\"/{1}[0-9]*-*; do n=${{p##*/{1}}}; "
                     "n=${{n%%-*}}; case $n in *[!0-9]*{2}) ;; *) if [ -d \"$p\" ] && "
                     "[ ! -L \"$p\" ]; then rm -rf -- \"$p\"; fi ;; esac; done; "
                     "n=$(dirname -- \"$d\"); [ \"$n\" = \"$d\" ] && break; d=$n; done",
                     snapshot::shell_quote(target.dest), probe::folder_prefix, keep);
}

Result<ProbeAnswer> read_probe(std::string_view output, const Target& target,
                               std::string_view leaf) {
  ProbeAnswer answer;
  for (const auto raw : text::lines(output)) {
    const std::string_view line = text::trim_end(raw);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "dir" && answer.dir.empty()) {
      answer.dir = std::string(value);
    } else if (key == "link") {
      if (value == "same") {
        answer.link = probe::Link::same_file;
      } else if (value == "copy") {
        answer.link = probe::Link::copy;
      } else if (value == "refused") {
        answer.link = probe::Link::refused;
      }
    } else if (key == "case") {
      answer.folds_case = value == "folded";
    } else if (key == "rsync") {
      answer.rsync = std::string(value);
    } else if (key == "free") {
      answer.free_kib = probe::parse_unsigned(text::trim(value));
    }
  }
  // The folder must be our leaf in `dest` or in a folder above it: the rsync and the removal
  // go there, so an answer that names anything else is not followed.
  const std::string tail = "/" + std::string(leaf);
  const std::string_view dir = answer.dir;
  bool ours = dir.ends_with(tail);
  if (ours) {
    const std::string_view above =
        text::strip_trailing_slashes(dir.substr(0, dir.size() - tail.size()));
    const std::string_view dest = text::strip_trailing_slashes(target.dest);
    ours = above.empty() || above == "." || above == dest ||
           (dest.starts_with(above) && dest.size() > above.size() && dest[above.size()] == '/');
  }
  if (!ours) {
    return Error("the destination did not say where it made the test folder");
  }
  return answer;
}

} // namespace skarvel::ssh
