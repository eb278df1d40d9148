/*
 * Builds the rsync arguments that copy a snapshot, or chosen paths in it, back to a local folder.
 * Options come first, then the transport, the sources and last the destination, because rsync
 * takes its final operand as the target.
 */
#include "engine/backends/rsync/restore.hpp"

#include <fmt/format.h>

namespace skarvel::rsync {
namespace {

constexpr std::string_view wildcards = "*?[";

std::string with_trailing_slash(std::string text) {
  if (text.empty() || text.back() != '/') {
    text += '/';
  }
  return text;
}

} // namespace

// Works on one component at a time and copies those without a wildcard unchanged, backslashes
// included: `a\b/c[1]` becomes `a\b/c\[1]`. A closing bracket needs no escape once the opening one
// has it.
std::string escape_remote(std::string_view path) {
  std::string escaped;
  escaped.reserve(path.size());
  while (true) {
    const auto slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component.find_first_of(wildcards) == std::string_view::npos) {
      escaped += component;
    } else {
      for (const char c : component) {
        if (c == '\\' || wildcards.find(c) != std::string_view::npos) {
          escaped += '\\';
        }
        escaped += c;
      }
    }
    if (slash == std::string_view::npos) {
      break;
    }
    escaped += '/';
    path.remove_prefix(slash + 1);
  }
  return escaped;
}

std::vector<std::string> restore_args(const Target& target, std::string_view name,
                                      const std::vector<std::string>& paths,
                                      const std::filesystem::path& to, DryRun dry_run,
                                      rsync::Via via) {
  std::vector<std::string> args{"-aAX", "--protect-args", "--human-readable", "--timeout=300"};
  rsync::append_fidelity(target, args);
  if (!paths.empty()) {
    args.emplace_back("--relative");
  }
  if (dry_run == DryRun::yes) {
    args.insert(args.end(), {"--dry-run", "--verbose"});
  } else {
    args.emplace_back("--stats");
  }
  rsync::append_bwlimit(target, args);
  rsync::append_transport(target, args, via);
  // The sending rsync expands wildcards in its file names even with --protect-args, so a
  // bracket in a name would otherwise pick other files.
  const auto source = [&](const std::string& dir) {
    // A local source is passed unescaped, as added backslashes would become part of the name.
    return rsync::location(target, via == rsync::Via::ssh ? escape_remote(dir) : dir, via);
  };
  const std::string dir = snapshot::snapshot_dir(target, name);
  if (paths.empty()) {
    args.push_back(source(dir));
  }
  // `dir` has to end in a slash for the "/./" mark to form: "/b/s/" and "docs/a" give
  // "/b/s/./docs/a", restored as "docs/a".
  for (const auto& path : paths) {
    // Everything after "/./" is recreated under the destination (--relative).
    args.push_back(source(fmt::format("{}./{}", dir, path)));
  }
  args.push_back(with_trailing_slash(to.string()));
  return args;
}

} // namespace skarvel::rsync
