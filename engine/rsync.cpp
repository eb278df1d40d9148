/*
 * Builds and runs the rsync commands that make a snapshot on an ssh target and later compare it
 * with the sources. run_target picks a time stamp as the name and hands over to run_named, which
 * checks the sources, transfers into an incomplete directory and, only if that succeeded, calls
 * finalize to complete the snapshot over ssh. A dry run stops before that last step. verify goes
 * another way: it captures rsync's output and lets read_verify turn it into a list of differing
 * paths.
 */
#include "engine/rsync.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "engine/snapshot.hpp"
#include "engine/ssh.hpp"
#include "engine/text.hpp"

namespace skarvel::rsync {
namespace {

std::string remote_location(const Target& target, std::string_view dir) {
  return fmt::format("{}:{}", target.ssh_dest(), dir);
}

// The arguments reach rsync without a shell, so "~" has to be expanded here.
void append_sources(const Target& target, std::vector<std::string>& args) {
  for (const auto& source : target.sources) {
    args.push_back(config::expand_tilde(source).string());
  }
}

constexpr std::string_view created_prefix = "created directory ";

// Our lines and the tool's share the terminal; flushing keeps them in order.

} // namespace

// Order matters at the end of the list: options first, then "--", the sources, and the remote
// directory last, because rsync takes its final argument as the destination.
std::vector<std::string> build_args(const Target& target, std::string_view remote_dir,
                                    std::optional<std::string_view> link_dest, DryRun dry_run) {
  // A dry run leaves out -X: with --link-dest into a work directory that does not exist, rsync
  // fails to read the (not yet created) destination's extended attributes and exits 23, so
  // every preview of a target with a snapshot would fail. The preview then does not compare
  // extended attributes; everything else is the same.
  std::vector<std::string> args{dry_run == DryRun::yes ? "-aA" : "-aAX",
                                "--delete",
                                "--mkpath",
                                "--protect-args",
                                "--human-readable",
                                "--timeout=300"};
  if (dry_run == DryRun::yes) {
    args.insert(args.end(), {"--dry-run", "--verbose"});
  } else {
    args.emplace_back("--stats");
  }
  // Joined with '=' so that a pattern that begins with '-' is still read as the value of the
  // option.
  for (const auto& pattern : target.exclude) {
    args.push_back("--exclude=" + pattern);
  }
  // A limit that is empty or only blanks adds no option; " 500k " becomes --bwlimit=500k.
  if (const std::string_view limit = text::trim(target.bwlimit); !limit.empty()) {
    args.push_back(fmt::format("--bwlimit={}", limit));
  }
  // Files unchanged from this directory are hard-linked instead of sent again. rsync resolves a
  // relative value against the destination directory, not the local one.
  if (link_dest) {
    args.push_back(fmt::format("--link-dest={}", *link_dest));
  }
  args.emplace_back("-e");
  args.push_back(ssh::transport(target));
  // Ends the options, so a source whose name starts with '-' is still taken as a path.
  args.emplace_back("--");
  append_sources(target, args);
  args.push_back(remote_location(target, remote_dir));
  return args;
}

// For display only, since the runner gets the list itself. An argument with a space is put in
// quotes: "-e" and "ssh -p 22" are shown as -e 'ssh -p 22'.
std::string render(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) {
      line += ' ';
    }
    if (arg.find(' ') != std::string::npos) {
      line += '\'';
      line += arg;
      line += '\'';
    } else {
      line += arg;
    }
  }
  return line;
}

std::vector<std::string> missing_sources(const Target& target) {
  std::vector<std::string> missing;
  for (const auto& source : target.sources) {
    const std::filesystem::path path = config::expand_tilde(source);
    struct stat st {};
    // stat follows links, so a dangling link counts as missing, as does a path that cannot be
    // examined. The name is returned as configured, with its "~".
    if (::stat(path.c_str(), &st) != 0) {
      missing.push_back(source);
    }
  }
  return missing;
}

Result<std::string> run_target(const Target& target, DryRun dry_run,
                               const process::Runner& runner) {
  return run_named(target, snapshot::timestamp(), dry_run, runner);
}

Result<process::Exit> run_shown(const Target& target, const std::vector<std::string>& args,
                                const process::Runner& runner) {
  fmt::print(stdout, "$ rsync {}\n", render(args));
  SKARVEL_TRY_ASSIGN(ssh::Env env, ssh::askpass_env(target));
  // Must come before the child starts, or the buffered command line could appear after rsync's own
  // output.
  process::flush_console();
  auto exit = runner(process::inherited("rsync", args, std::move(env)));
  // Only a failure to start ends here. A non-zero exit status is returned as a value for the
  // caller to judge.
  if (!exit) {
    return process::start_reason(exit.error())
        .context("could not start rsync — is it installed? (install it with: apt install rsync "
                 "(or your package manager))");
  }
  return std::move(*exit);
}

Result<std::string> run_named(const Target& target, std::string_view name, DryRun dry_run,
                              const process::Runner& runner) {
  // All missing sources are gathered into one message, and the run stops before rsync is started.
  if (auto missing = missing_sources(target); !missing.empty()) {
    return Error::make("Source not found on this machine: {}.", fmt::join(missing, ", "));
  }
  // A real run fills the incomplete directory, so an interrupted transfer is never taken for a
  // snapshot. A dry run writes nothing and can name the final directory.
  const std::string remote_dir = dry_run == DryRun::yes ? snapshot::snapshot_dir(target, name)
                                                        : snapshot::incomplete_dir(target, name);
  const std::vector<std::string> args = build_args(target, remote_dir, "../latest", dry_run);
  SKARVEL_TRY_ASSIGN(const process::Exit exit, run_shown(target, args, runner));
  switch (exit.code) {
  case 0:
  // Files that vanish during a run are normal on a live system, so 24 goes on like 0 and only adds
  // a warning below.
  case 24:
    break;
  case 23:
    return Error("rsync partial transfer (exit 23) — some source files could not be read or "
                 "transferred (permissions? I/O errors?); the snapshot was NOT finalized and "
                 "`latest` still points at the previous complete one. See the rsync errors "
                 "above for which files.");
  default:
    return Error::make("rsync failed (exit {})", exit.code);
  }
  if (exit.code == 24) {
    fmt::print(stderr, "  warning: some source files vanished during the run (rsync exit 24) — "
                       "normal on a live system; snapshot still created\n");
  }
  // Returns before finalize, which would otherwise look for a directory that the dry run never
  // made.
  if (dry_run == DryRun::yes) {
    fmt::print(stdout, "(dry run: no snapshot created)\n");
    process::flush_console();
    return std::string(name);
  }
  SKARVEL_TRY(finalize(target, name, runner));
  fmt::print(stdout, "snapshot {} complete, latest updated\n", name);
  process::flush_console();
  return std::string(name);
}

Result<void> finalize(const Target& target, std::string_view name, const process::Runner& runner) {
  const std::vector<std::string> args =
      ssh::remote_command_args(target, snapshot::finalize_cmd(target, name));
  SKARVEL_TRY_ASSIGN(ssh::Env env, ssh::askpass_env(target));
  process::flush_console();
  auto exit = runner(process::inherited("ssh", args, std::move(env)));
  if (!exit) {
    return process::start_reason(exit.error()).context("could not start ssh to finalize the snapshot");
  }
  // Has to be tested before the general non-zero case, which would report that the incomplete
  // directory remains and hide the clash of names.
  if (exit->code == snapshot::exists_status) {
    return Error::make("snapshot {} already exists on the target — the clock went back or two "
                       "runs started within one second; nothing was replaced",
                       name);
  }
  if (exit->code != 0) {
    return Error::make("could not finalize the snapshot (ssh exit {}) — it remains as "
                       ".incomplete-{} on the target and will not be listed",
                       exit->code, name);
  }
  return {};
}

// --checksum compares contents where rsync would otherwise trust size and time, and --dry-run
// keeps the target unchanged. The excludes must match those of the backup, or each file left out
// then would be listed as a difference now.
std::vector<std::string> verify_args(const Target& target, std::string_view name) {
  std::vector<std::string> args{"-aAX",           "--dry-run",    "--checksum", "--itemize-changes",
                                "--protect-args", "--timeout=300"};
  for (const auto& pattern : target.exclude) {
    args.push_back("--exclude=" + pattern);
  }
  args.emplace_back("-e");
  args.push_back(ssh::transport(target));
  args.emplace_back("--");
  append_sources(target, args);
  args.push_back(remote_location(target, snapshot::snapshot_dir(target, name)));
  return args;
}

Result<std::vector<std::string>> read_verify(std::string_view out, std::string_view err, int code) {
  // Owns the text that rest and line point into, so it has to live as long as the loop.
  const std::string decoded = text::lossy_utf8(out);
  std::vector<std::string> paths;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // rsync announces that it had to create the destination itself: the snapshot is not
    // there, and every file would otherwise be listed as a difference.
    if (line.starts_with(created_prefix)) {
      return Error::make("rsync verify failed: {} does not exist on the target",
                         line.substr(created_prefix.size()));
    }
    // In itemized output '<' and '>' mark files whose contents would be transferred. Other lines,
    // such as changes to attributes alone, are skipped.
    if (line.empty() || (line.front() != '<' && line.front() != '>')) {
      continue;
    }
    // Cuts at the first space only, so names keep their own: "<fcst...... my file.txt" gives "my
    // file.txt".
    const auto space = line.find(' ');
    paths.emplace_back(space == std::string_view::npos ? std::string_view{}
                                                       : line.substr(space + 1));
  }
  // An empty list means that everything matches, so a failed run that listed nothing must become
  // an error.
  if (paths.empty() && code != 0) {
    return Error::make("rsync verify failed: {}", text::trim(text::lossy_utf8(err)));
  }
  return paths;
}

Result<std::vector<std::string>> verify(const Target& target, std::string_view name,
                                        const process::Runner& runner) {
  SKARVEL_TRY_ASSIGN(ssh::Env env, ssh::askpass_env(target));
  process::Command child;
  child.argv.emplace_back("rsync");
  for (auto& arg : verify_args(target, name)) {
    child.argv.push_back(std::move(arg));
  }
  child.env = std::move(env);
  // Output is captured for read_verify and not shown, so the child gets no terminal input to wait
  // for either.
  child.in = process::In::null;
  child.out = process::Out::capture;
  child.err = process::Out::capture;
  auto exit = runner(child);
  if (!exit) {
    return process::start_reason(exit.error()).context("could not run rsync");
  }
  return read_verify(exit->out, exit->err, exit->code);
}

} // namespace skarvel::rsync
