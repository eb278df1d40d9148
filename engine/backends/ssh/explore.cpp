/*
 * Builds the shell lines that list, compare and measure snapshots on the destination host, as
 * plain strings that are run elsewhere. The `find` lines first change into the snapshot or its
 * root, so the paths they work on are relative, and the values put into them pass through
 * `shell_quote`. The sshfs arguments are the exception: they are a list of separate words and need
 * escaping for FUSE instead of quoting for a shell.
 */
#include "engine/backends/ssh/explore.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "engine/backends/rsync/explore.hpp"
#include "engine/backends/ssh/ssh.hpp"
#include "engine/snapshot.hpp"

namespace skarvel::ssh {
namespace {

// FUSE splits option values at commas; a backslash keeps the next character.
std::string fuse_escaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // The backslash is escaped too, or it would swallow the character after it: `a,b\c` becomes
    // `a\,b\\c`.
    if (c == ',' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

} // namespace

std::string list_cmd(const Target& target, std::string_view name, std::string_view path,
                     explore::Depth depth) {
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
  // Kept unquoted next to `p`, because `quoted` quotes each argument itself and a second round
  // would put literal quotes into the path.
  const std::string spelled(path.empty() ? "." : path);
  std::string line = fmt::format("cd -- {} || exit 2; ", snapshot::shell_quote(dir));
  // A link above the path would take the listing out of the snapshot.
  for (const auto& parent : explore::parents(path)) {
    line += fmt::format("[ -L {} ] && exit {}; ", snapshot::shell_quote(parent), missing_status);
  }
  // `-d` follows links, so the extra `-L` test keeps a link to a folder from being listed as a
  // folder. In the second branch `-L` catches a dangling link, for which `-e` is false; it is
  // shown as an entry of its own.
  line += fmt::format("if [ -d {0} ] && [ ! -L {0} ]; then exec {1}; "
                      "elif [ -e {0} ] || [ -L {0} ]; then exec {2}; else exit {3}; fi",
                      p, quoted(rsync::find_args(spelled, true, depth)),
                      quoted(rsync::find_args(spelled, false, depth)), missing_status);
  return line;
}

std::string link_cmd(const Target& target, std::string_view name, std::string_view path) {
  const std::string dir = fmt::format("{}/{}", snapshot::snapshot_root(target), name);
  std::string line = fmt::format("cd -- {} || exit 2", snapshot::shell_quote(dir));
  const auto above = explore::parents(path);
  for (std::size_t k = 0; k < above.size(); ++k) {
    const std::string p = snapshot::shell_quote(above[k]);
    // The link test comes before `-d`, which would accept a link to a folder. For
    // `h2/cur/report.txt` the parents are `h2` and `h2/cur`; if the second is a link, the line
    // prints 2.
    line +=
        fmt::format("; if [ -L {0} ]; then echo {1}; exit 0; fi; [ -d {0} ] || exit 0", p, k + 1);
  }
  return line;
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

std::string diff_cmd(const Target& target, std::string_view old_name, std::string_view new_name) {
  // No `cd` is needed here, since both snapshot folders are given as full paths.
  std::string line = "rsync";
  for (const auto& arg : rsync::diff_args(snapshot::snapshot_dir(target, old_name),
                                          snapshot::snapshot_dir(target, new_name))) {
    line += ' ';
    line += snapshot::shell_quote(arg);
  }
  return line;
}

std::string usage_cmd(const Target& target, const std::vector<std::string>& names) {
  std::string line = fmt::format("cd -- {} || exit 2; find",
                                 snapshot::shell_quote(snapshot::snapshot_root(target)));
  for (const auto& arg : rsync::usage_args(names)) {
    line += ' ';
    line += snapshot::shell_quote(arg);
  }
  return line;
}

std::vector<std::string> sshfs_args(const Target& target, const std::string& dir) {
  std::vector<std::string> args{"-f", "-o", "ro"};
  const std::vector<std::string> options = ssh::ssh_options(target);
  // The options are read as flag and value pairs: `-p 2222` turns into `port=2222`, `-i` into
  // `IdentityFile=`, and the value of any other flag is passed on as it is.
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

} // namespace skarvel::ssh
