#include "engine/backends/rsync/rsync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ranges>

#include <cstdio>

#include <fmt/format.h>

#include "engine/backends/ssh/ssh.hpp"
#include "engine/paths.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::rsync {
namespace {

void append_sources(const Target& target, std::vector<std::string>& args) {
  for (const auto& source : target.sources) {
    args.push_back(paths::local_operand(paths::expand_tilde(source).string()));
  }
}

constexpr std::string_view created_prefix = "created directory ";

// rsync's closing lines, which only repeat the exit code or that the connection ended, and
// ssh's own goodbye.
bool closing(std::string_view line) {
  constexpr std::string_view leads[] = {
      "rsync error: ", "rsync warning: ", "rsync: connection unexpectedly closed",
      "Disconnected from "};
  return std::ranges::any_of(leads, [&](std::string_view lead) { return line.starts_with(lead); });
}

// A write into a pipe whose other end is gone ("rsync: [sender] write error: Broken pipe (32)",
// "… safe_write failed to write 4 bytes to fd 4: Broken pipe (32)"): the consequence of
// whatever ended the other side, said after that side's reason.
bool consequence(std::string_view line) {
  return line.starts_with("rsync: ") && line.ends_with(": Broken pipe (32)");
}

// A line of the side that writes the destination: "rsync: [receiver] …", "rsync: [Receiver] …"
// (the receiving process at its start), "rsync: [generator] …".
bool receiving_side(std::string_view line) {
  constexpr std::string_view leads[] = {"rsync: [receiver] ", "rsync: [Receiver] ",
                                        "rsync: [generator] "};
  return std::ranges::any_of(leads, [&](std::string_view lead) { return line.starts_with(lead); });
}

// The first file rsync could not transfer, in its words ("rsync: [sender] link_stat … failed:
// No such file or directory (2)"): the earliest "rsync: " line kept. What follows it is often
// only its consequence ("rsync: [Receiver] write error: Broken pipe (32)" as the connection
// ends). `reason` when there is none.
std::string first_file_error(const process::Exit& exit) {
  for (const std::string& line : exit.err_tail) {
    if (line.starts_with("rsync: ") && !closing(line) && !consequence(line)) {
      return line;
    }
  }
  return reason(exit);
}

// The error of a partial transfer (exit 23). Its message sends the user to rsync's own lines,
// which are on the terminal only where the tools are heard; elsewhere the first of them is its
// cause instead, so that the error still says which file failed.
Error partial(std::string_view message, const process::Exit& exit, const events::Sink& sink) {
  if (sink.tools() == events::Tools::terminal) {
    return Error(std::string(message));
  }
  constexpr std::string_view pointer = ". See the rsync errors above for which files.";
  if (message.ends_with(pointer)) {
    message.remove_suffix(pointer.size());
  }
  return process::with_cause(Error(std::string(message)), first_file_error(exit));
}

} // namespace

std::vector<std::string> build_args(const Target& target, std::string_view remote_dir,
                                    std::optional<std::string_view> link_dest, DryRun dry_run,
                                    Via via) {
  // A dry run leaves out -X: with --link-dest into a work directory that does not exist, rsync
  // fails to read the (not yet created) destination's extended attributes and exits 23, so
  // every preview of a target with a snapshot would fail. The preview then does not compare
  // extended attributes; everything else is the same.
  std::vector<std::string> args{dry_run == DryRun::yes ? "-aA" : "-aAX", "--delete"};
  // Over SSH rsync makes the target's folders on the server. On a disk of this machine they
  // are made beforehand, and rsync must not make them: had the drive been unplugged since,
  // it would make them, and the whole backup, on the system disk under the empty mount point.
  if (via == Via::ssh) {
    args.emplace_back("--mkpath");
  }
  args.insert(args.end(), {"--protect-args", "--human-readable", "--timeout=300"});
  append_fidelity(target, args);
  if (dry_run == DryRun::yes) {
    args.insert(args.end(), {"--dry-run", "--verbose"});
  }
  // A dry run's report too: it tells what would be sent.
  args.emplace_back("--stats");
  for (const auto& pattern : target.exclude) {
    args.push_back("--exclude=" + pattern);
  }
  append_bwlimit(target, args);
  if (link_dest) {
    args.push_back(fmt::format("--link-dest={}", *link_dest));
  }
  append_transport(target, args, via);
  append_sources(target, args);
  args.push_back(location(target, remote_dir, via));
  return args;
}

std::vector<std::string> missing_sources(const Target& target) {
  std::vector<std::string> missing;
  for (const auto& source : target.sources) {
    const std::filesystem::path path = paths::expand_tilde(source);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      missing.push_back(source);
    }
  }
  return missing;
}

Error start_error(const Error& error) {
  return process::start_reason(error).context(
      "could not start rsync — is it installed? (install it with: apt install rsync (or your "
      "package manager))");
}

void append_fidelity(const Target& target, std::vector<std::string>& args) {
  if (target.hard_links) {
    args.emplace_back("-H");
  }
  args.emplace_back("--sparse");
}

void append_bwlimit(const Target& target, std::vector<std::string>& args) {
  if (const std::string_view limit = text::trim(target.bwlimit); !limit.empty()) {
    args.push_back(fmt::format("--bwlimit={}", limit));
  }
}

std::string reason(const process::Exit& exit) { return reason_in(exit.err_tail); }

std::string reason_in(const std::vector<std::string>& lines) {
  // The destination's side has the reason: once the receiver (or the generator beside it) gave
  // up — a full disk, a folder it may not write — the sender only finds the pipe closed. Its
  // last word is the one it gave up on; what it said before (a time it could not set) it
  // survived.
  for (const std::string& line : std::views::reverse(lines)) {
    if (receiving_side(line) && !consequence(line)) {
      return line;
    }
  }
  for (const std::string& line : std::views::reverse(lines)) {
    if (!closing(line) && !consequence(line)) {
      return line;
    }
  }
  // A pipe that broke with no one saying why (the ssh under rsync was killed) still says more
  // than rsync's exit code.
  for (const std::string& line : std::views::reverse(lines)) {
    if (!closing(line)) {
      return line;
    }
  }
  return lines.empty() ? std::string() : lines.back();
}

Result<std::uint64_t> read_comparison(const Result<process::Exit>& exit, events::Sink& sink) {
  if (!exit) {
    return process::start_reason(exit.error()).context("could not run rsync");
  }
  SKARVEL_TRY_ASSIGN(const auto paths, read_verify(exit->out, exit->err, exit->code));
  for (const auto& path : paths) {
    sink.report(events::Difference{path});
  }
  return static_cast<std::uint64_t>(paths.size());
}

std::optional<std::vector<std::string>> only_unreadable(const std::vector<std::string>& lines) {
  constexpr std::string_view denied = ": Permission denied (13)";
  constexpr std::string_view unread_leads[] = {"send_files failed to open \"", "opendir \"",
                                               "link_stat \""};
  constexpr std::string_view harmless_leads[] = {
      "rsync error: ", "rsync warning: ", "file has vanished: ",
      "IO error encountered -- skipping file deletion", "--link-dest arg does not exist: "};
  // The copy of an unreadable folder is made with its mode 000; copying the extended
  // attributes of its earlier copy onto it then fails too.
  constexpr std::string_view copy_lead = "[generator] gen_entry_copy_xattrs: openat(\"";
  // The quoted path of `said` after `lead`, unescaped.
  const auto quoted = [](std::string_view said,
                         std::string_view lead) -> std::optional<std::string> {
    const auto close = said.rfind('"');
    if (!said.starts_with(lead) || close == std::string_view::npos || close < lead.size()) {
      return std::nullopt;
    }
    return unescape(said.substr(lead.size(), close - lead.size()));
  };
  std::vector<std::string> paths;
  std::vector<std::string> copies;
  for (const std::string& line : lines) {
    if (std::ranges::any_of(harmless_leads,
                            [&](std::string_view lead) { return line.starts_with(lead); })) {
      continue;
    }
    std::string_view said = line;
    if (!said.starts_with("rsync: ") || !said.ends_with(denied)) {
      return std::nullopt;
    }
    said.remove_prefix(std::string_view("rsync: ").size());
    if (auto copy = quoted(said, copy_lead)) {
      copies.push_back(std::move(*copy));
      continue;
    }
    if (said.starts_with("[sender] ")) {
      said.remove_prefix(std::string_view("[sender] ").size());
    }
    std::optional<std::string> path;
    for (const std::string_view lead : unread_leads) {
      if (!path) {
        path = quoted(said, lead);
      }
    }
    if (!path) {
      return std::nullopt;
    }
    paths.push_back(std::move(*path));
  }
  // A copy in the work directory ("…/.incomplete-{name}/{folder}") of a folder that could not
  // be read is no fault of its own.
  for (const std::string& copy : copies) {
    const auto work = copy.find(fmt::format("/{}", snapshot::incomplete_prefix));
    const auto inside = work == std::string::npos ? work : copy.find('/', work + 1);
    if (inside == std::string::npos || std::ranges::none_of(paths, [&](const std::string& path) {
          return path.ends_with(std::string_view(copy).substr(inside));
        })) {
      return std::nullopt;
    }
  }
  if (paths.empty()) {
    return std::nullopt;
  }
  return paths;
}

Result<std::vector<std::string>> read_backup_exit(const process::Exit& exit, events::Sink& sink,
                                                  bool keep_unreadable) {
  if (keep_unreadable && (exit.code == 23 || exit.code == 24) &&
      exit.err_tail.size() < backup_err_lines) {
    if (auto unread = only_unreadable(exit.err_tail)) {
      return std::move(*unread);
    }
  }
  switch (exit.code) {
  case 0:
    return std::vector<std::string>{};
  case 24:
    sink.report(events::Warning{std::string(vanished_backup)});
    return std::vector<std::string>{};
  case 23:
    return partial(partial_backup, exit, sink);
  default:
    return process::with_cause(process::failure("rsync", exit), reason(exit));
  }
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 4 < text.size() && text[i + 1] == '#') {
      const std::string_view digits = text.substr(i + 2, 3);
      const bool octal = std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; });
      if (octal) {
        out.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) |
                                        (digits[2] - '0')));
        i += 4;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void relay_listing(std::string_view out, events::Sink& sink) {
  if (sink.tools() == events::Tools::tail) {
    return;
  }
  for (const std::string_view line : text::lines(out)) {
    sink.report(events::ToolOutput{events::Stream::out, text::escape_name(unescape(line))});
  }
}

Result<void> read_restore_exit(const process::Exit& exit, events::Sink& sink) {
  switch (exit.code) {
  case 0:
    return {};
  case 24:
    sink.report(events::Warning{"some files vanished from the snapshot during the restore (rsync "
                                "exit 24); everything else was restored"});
    return {};
  case 23:
    return partial("rsync partial transfer (exit 23) — some files could not be read or written "
                   "(a --path that is not in the snapshot? permissions? I/O errors?); the "
                   "restore is incomplete. See the rsync errors above for which files.",
                   exit, sink);
  default:
    return process::with_cause(process::failure("rsync", exit), reason(exit));
  }
}

std::string landing(std::string_view source) {
  if (snapshot::contents_at_top(source)) {
    return {};
  }
  return snapshot::source_folder(source).value_or("");
}

void append_transport(const Target& target, std::vector<std::string>& args, Via via) {
  if (via == Via::ssh) {
    args.emplace_back("-e");
    args.push_back(ssh::transport(target));
  }
  args.emplace_back("--");
}

std::string location(const Target& target, std::string_view dir, Via via) {
  if (via == Via::local) {
    return std::string(dir);
  }
  return fmt::format("{}:{}", target.ssh_dest(), dir);
}

std::vector<std::string> verify_args(const Target& target, std::string_view name, Via via) {
  std::vector<std::string> args{"-aAX",           "--dry-run",    "--checksum", "--itemize-changes",
                                "--protect-args", "--timeout=300"};
  for (const auto& pattern : target.exclude) {
    args.push_back("--exclude=" + pattern);
  }
  append_transport(target, args, via);
  append_sources(target, args);
  args.push_back(location(target, snapshot::snapshot_dir(target, name), via));
  return args;
}

Result<std::vector<std::string>> read_verify(std::string_view out, std::string_view err, int code) {
  const std::string decoded = text::lossy_utf8(out);
  std::vector<std::string> paths;
  for (const std::string_view line : text::lines(decoded)) {
    // rsync announces that it had to create the destination itself: the snapshot is not
    // there, and every file would otherwise be listed as a difference.
    if (line.starts_with(created_prefix)) {
      return Error::make("rsync verify failed: {} does not exist on the target",
                         line.substr(created_prefix.size()));
    }
    if (line.empty() || (line.front() != '<' && line.front() != '>')) {
      continue;
    }
    const auto space = line.find(' ');
    paths.emplace_back(space == std::string_view::npos ? std::string_view{}
                                                       : line.substr(space + 1));
  }
  if (paths.empty() && code != 0) {
    return Error::make("rsync verify failed: {}", text::trim(text::lossy_utf8(err)));
  }
  return paths;
}

std::vector<std::string> with_link_dest(std::vector<std::string> args, std::string_view dir) {
  auto at = std::find_if(args.rbegin(), args.rend(), [](const std::string& arg) {
              return arg.starts_with("--link-dest=");
            }).base();
  if (at == args.begin()) {
    at = std::find_if(args.begin(), args.end(),
                      [](const std::string& arg) { return arg == "-e" || arg == "--"; });
  }
  args.insert(at, fmt::format("--link-dest={}", dir));
  return args;
}

std::vector<std::string> backup_args(const Target& target, std::string_view name,
                                     const std::optional<std::string>& resumed, DryRun dry_run,
                                     Via via) {
  const std::string dir = dry_run == DryRun::yes ? snapshot::snapshot_dir(target, name)
                                                 : snapshot::incomplete_dir(target, name);
  auto args = build_args(target, dir, "../latest", dry_run, via);
  if (resumed) {
    args = with_link_dest(std::move(args),
                          fmt::format("../{}{}", snapshot::incomplete_prefix, *resumed));
  }
  return args;
}

Result<process::Exit> run_shown(const process::Runner& runner, events::Sink& sink,
                                const std::vector<std::string>& plain, transfer::Progress progress,
                                DryRun listing,
                                std::vector<std::pair<std::string, std::string>> env) {
  const auto args = progress == transfer::Progress::shown && listing == DryRun::no
                        ? transfer::rsync_progress(plain)
                        : plain;
  std::vector<std::string> argv{"rsync"};
  argv.insert(argv.end(), args.begin(), args.end());
  sink.report(events::ToolStarted{std::move(argv)});
  process::Command command = process::inherited("rsync", args, std::move(env));
  command.kept_lines = std::max(transfer::report_lines, backup_err_lines);
  if (listing == DryRun::yes) {
    command.out = process::Out::capture;
  }
  auto exit = runner(command);
  if (!exit) {
    return start_error(exit.error());
  }
  if (listing == DryRun::yes) {
    relay_listing(exit->out, sink);
  }
  return std::move(*exit);
}

std::optional<transfer::Figures> sent(const process::Exit& exit) {
  return transfer::read_rsync_stats(fmt::format("{}", fmt::join(exit.out_tail, "\n")));
}

} // namespace skarvel::rsync
