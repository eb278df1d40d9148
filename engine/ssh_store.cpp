#include "engine/ssh_store.hpp"

#include <algorithm>
#include <filesystem>
#include <ranges>
#include <system_error>

#include <fmt/format.h>

#include "engine/paths.hpp"
#include "engine/probe.hpp"
#include "engine/restore.hpp"
#include "engine/rsync.hpp"
#include "engine/secrets.hpp"
#include "engine/snapshot.hpp"
#include "engine/ssh.hpp"
#include "engine/text.hpp"
#include "engine/transfer.hpp"

namespace skarvel::store {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view bytes) {
  return std::string(text::trim(text::lossy_utf8(bytes)));
}

// "{what} failed (exit {code}): {what the tool said}", without the colon when it said nothing.
Error failure_saying(std::string_view what, const process::Exit& exit) {
  const Error failed = process::failure(what, exit);
  const std::string said = trimmed(exit.err);
  return said.empty() ? failed : Error::make("{}: {}", failed.message(), said);
}

// The first line of ssh's complaint, or "failed" when it said nothing. On the first connection
// to a host, ssh opens its stderr with the notice that it recorded the host key; that notice is
// not why the connection failed, so it is passed over.
std::string first_error_line(const std::string& err) {
  const std::string decoded = text::lossy_utf8(err);
  for (const auto line : text::lines(decoded)) {
    const std::string_view trimmed_line = text::trim(line);
    if (trimmed_line.starts_with("Warning: Permanently added ")) {
      continue;
    }
    return trimmed_line.empty() ? std::string("failed") : std::string(trimmed_line);
  }
  return "failed";
}

// Metadata with symbolic links followed: a dangling link is a missing file.
bool exists_followed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

class SshStore final : public Store {
public:
  using Store::Store;

  std::string label() const override { return target().ssh_dest(); }

  bool verify() override {
    bool passed = true;
    if (const auto key = target().key_path()) {
      const std::string shown = text::lossy_utf8(key->native());
      if (exists_followed(*key)) {
        check_line(true, "SSH key: " + shown);
      } else {
        passed = check_line(false, "SSH key missing: " + shown);
      }
    } else {
      console().out("  · no key set (using ssh-agent)");
    }
    passed &= check_sources();
    // Without a login the destination cannot be asked about.
    if (!check_connection()) {
      return false;
    }
    return check_dest() && passed;
  }

  Result<std::vector<std::string>> list() override {
    SKARVEL_TRY(ready());
    auto exit = runner()(ssh::probe(target(), snapshot::list_cmd(target()), m_env));
    if (!exit) {
      return process::start_reason(exit.error()).context("could not start ssh");
    }
    if (exit->code != 0) {
      return failure_saying("ssh", *exit);
    }
    const std::string listing = text::lossy_utf8(exit->out);
    return snapshot::newest_first(text::lines(listing));
  }

  Result<void> backup(std::string_view name, DryRun dry_run) override {
    SKARVEL_TRY(ready());
    if (auto missing = rsync::missing_sources(target()); !missing.empty()) {
      return Error::make("Source not found on this machine: {}.", fmt::join(missing, ", "));
    }
    const std::string remote_dir = dry_run == DryRun::yes
                                       ? snapshot::snapshot_dir(target(), name)
                                       : snapshot::incomplete_dir(target(), name);
    SKARVEL_TRY_ASSIGN(const process::Exit exit,
                       rsync_shown(rsync::build_args(target(), remote_dir, "../latest", dry_run)));
    SKARVEL_TRY(rsync::read_backup_exit(exit, console()));
    set_transferred(transfer::read_rsync_stats(fmt::format("{}", fmt::join(exit.out_tail, "\n"))));
    if (dry_run == DryRun::yes) {
      console().out("(dry run: no snapshot created)");
      return {};
    }
    SKARVEL_TRY(finalize(name));
    console().out(fmt::format("snapshot {} complete, latest updated", name));
    return {};
  }

  std::size_t clean_interrupted() override {
    const auto exit =
        ready() ? runner()(ssh::probe(target(), snapshot::cleanup_incomplete_cmd(target()), m_env))
                : Result<process::Exit>(Error("not ready"));
    if (!exit || exit->code != 0) {
      console().warning("could not clean interrupted snapshot work dirs");
    }
    return 0;
  }

  Result<void> remove(const std::vector<std::string>& names) override {
    SKARVEL_TRY(ready());
    // In batches: one remote line for thousands of snapshots would pass the kernel's limit.
    for (const auto& line : snapshot::prune_cmds(target(), names)) {
      if (process::stop_requested()) {
        return Error("interrupted");
      }
      const auto exit = runner()(ssh::probe(target(), line, m_env));
      if (!exit) {
        return process::start_reason(exit.error()).context("could not start ssh for deletion");
      }
      if (exit->code != 0) {
        return failure_saying("deletion", *exit);
      }
    }
    return {};
  }

  Result<std::uint64_t> compare(std::string_view name) override {
    SKARVEL_TRY(ready());
    return rsync::read_comparison(
        runner()(process::captured("rsync", rsync::verify_args(target(), name), m_env)), console());
  }

  Result<void> restore(std::string_view name, const std::vector<std::string>& paths,
                       const fs::path& to, DryRun dry_run) override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY_ASSIGN(const process::Exit exit,
                       rsync_shown(restore::rsync_args(target(), name, paths, to, dry_run)));
    return rsync::read_restore_exit(exit, console());
  }

  std::string landing(std::string_view source) const override { return rsync::landing(source); }

  bool probe() override {
    if (auto prepared = ready(); !prepared) {
      return probe::report(console(),
                           {{probe::Level::fails, "nothing probed: " + prepared.error().head()}});
    }
    const std::string leaf = probe::folder_name();
    bool started = false;
    const auto findings = probe_in(leaf, started);
    if (!started) {
      return probe::report(console(), findings);
    }
    // The test folder goes on every path. After a stop request the removal must not be stopped
    // in its turn: the request has done its work on the tool it was meant for.
    if (process::stop_requested()) {
      process::clear_stop();
    }
    const auto removed =
        runner()(ssh::probe(target(), probe::remote_cleanup(target(), leaf), m_env));
    if (!removed || removed->code != 0) {
      console().warning(
          fmt::format("could not remove the test folder {} in {}", leaf, target().dest));
    }
    return probe::report(console(), findings);
  }

protected:
  Result<void> prepare(secrets::TargetSecrets& held) override {
    if (!ssh::has_password(target())) {
      return {};
    }
    SKARVEL_TRY_ASSIGN(std::string secret, held.get("password"));
    SKARVEL_TRY_ASSIGN(const fs::path script, ssh::install_askpass());
    m_env = ssh::askpass_env(script, std::move(secret));
    return {};
  }

private:
  // Prints "$ rsync {args}", then runs rsync on our own terminal (with its progress meter
  // when asked), keeping enough of its output to read its report.
  Result<process::Exit> rsync_shown(const std::vector<std::string>& plain) {
    const auto args =
        progress() == transfer::Progress::shown ? transfer::rsync_progress(plain) : plain;
    console().out(fmt::format("$ rsync {}", rsync::render(args)));
    console().tool();
    process::Command command = process::inherited("rsync", args, m_env);
    command.kept_lines = transfer::report_lines;
    auto exit = runner()(command);
    if (!exit) {
      return rsync::start_error(exit.error());
    }
    return std::move(*exit);
  }

  // Renames the work directory of `name` to the snapshot, points `latest` at it and removes
  // leftover work directories, with ssh's own streams; a failure ends in ssh's last line.
  Result<void> finalize(std::string_view name) {
    const auto args = ssh::remote_command_args(target(), snapshot::finalize_cmd(target(), name));
    console().tool();
    auto exit = runner()(process::inherited("ssh", args, m_env));
    if (!exit) {
      return process::start_reason(exit.error())
          .context("could not start ssh to finalize the snapshot");
    }
    if (exit->code == snapshot::exists_status) {
      return Error::make("snapshot {} already exists on the target — the clock went back or two "
                         "runs started within one second; nothing was replaced",
                         name);
    }
    if (exit->code != 0) {
      return process::with_cause(
          Error::make("could not finalize the snapshot (ssh exit {}) — it remains as "
                      ".incomplete-{} on the target and will not be listed",
                      exit->code, name),
          rsync::reason(*exit));
    }
    return {};
  }

  // The findings of the test folder `leaf`: rsync's version, hard links, ACLs and extended
  // attributes, free space. Stops at the first step that fails; `started` is false when ssh
  // could not even be started, so nothing was made on the server.
  std::vector<probe::Finding> probe_in(const std::string& leaf, bool& started) {
    const auto exit = runner()(ssh::probe(target(), probe::remote_script(target(), leaf), m_env));
    started = exit.has_value();
    if (!exit) {
      return {
          {probe::Level::fails, "nothing probed: " + process::start_reason(exit.error()).head()}};
    }
    if (exit->code != 0) {
      return {{probe::Level::fails, fmt::format("could not make a test folder in {}: {}",
                                                target().dest, first_error_line(exit->err))}};
    }
    const auto answer = probe::read_remote(text::lossy_utf8(exit->out), target(), leaf);
    if (!answer) {
      return {{probe::Level::fails, answer.error().message()}};
    }
    std::vector<probe::Finding> findings{probe::rsync_finding(answer->rsync)};
    if (answer->link) {
      findings.push_back(probe::link_finding(*answer->link));
    }
    if (!answer->rsync.empty() && !process::stop_requested()) {
      findings.push_back(
          probe::test_metadata(runner(), target(), answer->dir, rsync::Via::ssh, m_env));
    }
    if (answer->free_kib) {
      findings.push_back(probe::free_space_finding(*answer->free_kib * 1024, target().dest));
    }
    return findings;
  }

  bool check_connection() {
    if (auto prepared = ready(); !prepared) {
      return check_line(false, "SSH connection: " + prepared.error().head());
    }
    const auto exit = runner()(ssh::probe(target(), "echo connection-ok", m_env));
    if (!exit) {
      // The reason the system gave, not our own "could not start ssh" wrapped around it.
      return check_line(false, "SSH connection: " + process::start_reason(exit.error()).head());
    }
    if (exit->code != 0) {
      return check_line(false, "SSH connection: " + first_error_line(exit->err));
    }
    return check_line(true, "SSH connection");
  }

  bool check_dest() {
    const auto exit = runner()(ssh::probe(target(), snapshot::dest_check_cmd(target()), m_env));
    if (!exit || exit->code != 0) {
      return check_line(false, "dest check failed");
    }
    const std::string answer = trimmed(exit->out);
    const std::string& dest = target().dest;
    if (answer == "parent-writable") {
      return check_line(true, "dest will be created: " + dest);
    }
    if (answer == "writable") {
      return check_line(true, "dest writable: " + dest);
    }
    if (answer == "readonly") {
      return check_line(false, "dest not writable: " + dest);
    }
    return check_line(false, fmt::format("dest not accessible ({}): {}", answer, dest));
  }

  ssh::Env m_env;
};

} // namespace

std::unique_ptr<Store> make_ssh_store(const Target& target, const process::Runner& runner,
                                      console::Console& console) {
  return std::make_unique<SshStore>(target, runner, console);
}

} // namespace skarvel::store
