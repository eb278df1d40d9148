#include "engine/backends/ssh/store.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <ranges>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/backends/rsync/cow.hpp"
#include "engine/backends/rsync/explore.hpp"
#include "engine/backends/rsync/probe.hpp"
#include "engine/backends/rsync/restore.hpp"
#include "engine/backends/rsync/rsync.hpp"
#include "engine/backends/ssh/backend.hpp"
#include "engine/backends/ssh/cow.hpp"
#include "engine/backends/ssh/explore.hpp"
#include "engine/backends/ssh/master.hpp"
#include "engine/backends/ssh/owner.hpp"
#include "engine/backends/ssh/probe.hpp"
#include "engine/backends/ssh/remote.hpp"
#include "engine/backends/ssh/ssh.hpp"
#include "engine/explore.hpp"
#include "engine/leftovers.hpp"
#include "engine/lock.hpp"
#include "engine/mount.hpp"
#include "engine/owner.hpp"
#include "engine/paths.hpp"
#include "engine/probe.hpp"
#include "engine/restore.hpp"
#include "engine/secrets.hpp"
#include "engine/snapshot.hpp"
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
  SshStore(const SshStore&) = delete;
  SshStore& operator=(const SshStore&) = delete;
  SshStore(SshStore&&) = delete;
  SshStore& operator=(SshStore&&) = delete;
  // The shell that waits for steps ends before the connection it goes through.
  ~SshStore() override { close_shell(); }

  std::string label() const override { return ssh::label(target()); }

  Checks verify() override {
    Checks checks;
    if (const auto key = target().key_path()) {
      const std::string shown = text::lossy_utf8(key->native());
      if (exists_followed(*key)) {
        check(checks, true, "SSH key", shown);
      } else {
        check(checks, false, "SSH key missing", shown);
      }
    } else {
      checks.emplace_back(events::Finding{events::Level::info, "no key set (using ssh-agent)"});
    }
    check_sources(checks);
    // Without a login the destination cannot be asked about.
    if (check_connection(checks)) {
      check_dest(checks);
    }
    return checks;
  }

  Result<std::vector<std::string>> list() override {
    SKARVEL_TRY(ready());
    if (m_refused) {
      return *m_refused;
    }
    auto exit = run_ssh(ssh::probe(target(), ssh::root_list_cmd(target()), m_env));
    if (!exit) {
      return process::start_reason(exit.error()).context("could not start ssh");
    }
    if (exit->code != 0) {
      return failure_saying("ssh", *exit);
    }
    settled();
    return ssh::read_listing(text::lossy_utf8(exit->out));
  }

  // ssh could not reach the host: refused, timed out, no route or no address, no greeting.
  bool destination_absent() const override { return m_unreachable.has_value() || m_out_of_reach; }

  Capabilities capabilities() const override {
    return {.has_latest = true, .resumes = true, .hard_links = true};
  }

  std::vector<std::string> missing_sources() const override {
    return rsync::missing_sources(target());
  }

  // rsync makes the work directory and says why when it cannot: nothing to ask before.
  Result<void> survey(std::string_view /*name*/) override { return ready(); }

  Result<Cleared> clear_for(std::string_view name) override {
    // After a run from here that left nothing unfinished, there is nothing to clear; and where
    // that run found no btrfs, nothing to ask either. The clean note names this machine too: the
    // root was its own then, and the finalize checks again.
    const bool clean = take_clean();
    // Taken whatever follows: a note left behind would outlive what it says.
    const bool not_btrfs = target().snapshots == Snapshots::automatic && take_not_btrfs();
    if (target().snapshots == Snapshots::btrfs ||
        (target().snapshots == Snapshots::automatic && !(clean && not_btrfs))) {
      return prepare_cow(name);
    }
    m_mode = cow::Mode::hardlinks;
    if (clean) {
      return Cleared{};
    }
    SKARVEL_TRY_ASSIGN(auto resumed, clear_resume(name));
    return Cleared{.resumed = std::move(resumed)};
  }

  Result<Roots> roots() override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY_ASSIGN(const process::Exit exit, remote(ssh::roots_cmd(target())));
    if (exit.code != 0) {
      return failure_saying("ssh", exit);
    }
    settled();
    return Roots{.where = fmt::format("{}:{}", label(), target().dest),
                 .roots = ssh::read_roots(text::lossy_utf8(exit.out))};
  }

  // Asked with the clearing (or the finalize) that follows: no login of its own.
  Result<Owned> check_owner(const owner::Owner& me) override {
    m_me = me;
    return Owned::later;
  }

  Result<std::optional<owner::Owner>> read_owner() override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY_ASSIGN(const process::Exit exit, remote(ssh::owner_read_cmd(target())));
    if (exit.code != 0) {
      return failure_saying("ssh", exit);
    }
    settled();
    return ssh::read_owner_answer(text::lossy_utf8(exit.out));
  }

  Result<void> write_owner(const owner::Owner& me) override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY_ASSIGN(const process::Exit exit, remote(ssh::owner_write_cmd(target(), me)));
    if (exit.code != 0) {
      return failure_saying("ssh", exit)
          .context("could not write {}/{}", snapshot::snapshot_root(target()), owner::file_name);
    }
    settled();
    return {};
  }

  Result<void> begin(std::string_view /*name*/, std::optional<std::string>& /*resumed*/) override {
    return {};
  }

  Result<void> transfer(std::string_view name, const std::optional<std::string>& resumed,
                        DryRun dry_run) override {
    SKARVEL_TRY(ready());
    // A copy-on-write snapshot is written into in place: nothing to link to.
    SKARVEL_TRY_ASSIGN(
        const process::Exit exit,
        rsync_shown(m_mode == cow::Mode::btrfs && dry_run == DryRun::no
                        ? cow::into_subvolume(
                              rsync::build_args(target(), snapshot::incomplete_dir(target(), name),
                                                std::nullopt, dry_run, rsync::Via::ssh),
                              m_several_names ? cow::Names::several : cow::Names::single)
                        : rsync::backup_args(target(), name, resumed, dry_run, rsync::Via::ssh)));
    // rsync passes on ssh's 255, or, when it notices the closed pipe first, ends with its own
    // protocol error 12: either way ssh said why.
    m_out_of_reach = (exit.code == 255 || exit.code == 12) &&
                     ssh_master::unreachable(fmt::format("{}", fmt::join(exit.err_tail, "\n")));
    SKARVEL_TRY_ASSIGN(auto unreadable,
                       rsync::read_backup_exit(exit, sink(), target().on_unreadable == "keep"));
    settled();
    set_unreadable(std::move(unreadable));
    set_transferred(rsync::sent(exit));
    return {};
  }

  Result<std::optional<std::vector<std::string>>> publish(std::string_view name) override {
    SKARVEL_TRY_ASSIGN(auto listed, finalize(name));
    // It removed every work directory that was left.
    note_clean();
    m_latest = std::string(name);
    return listed;
  }

  Cleared clear_interrupted() override {
    const auto exit =
        ready()
            ? run_staying(ssh::probe(target(), guarded(ssh::cleanup_listing_cmd(target())), m_env))
            : Result<process::Exit>(Error("not ready"));
    // The prune stops at its listing, which gives this refusal.
    if (exit && m_me && exit->code == ssh::owner_status) {
      m_refused = refusal(*exit);
      return {};
    }
    if (!exit || exit->code != 0) {
      sink().report(events::Warning{"could not clean interrupted snapshot work dirs"});
      return {};
    }
    settled();
    note_clean();
    // The same login listed the root and read `latest` for the prune that follows, so the
    // destination is not asked again; what it could not read is asked for on its own.
    auto listed = ssh::read_cleanup_listing(text::lossy_utf8(exit->out));
    if (listed.latest && *listed.latest) {
      m_latest = std::move(*listed.latest);
    }
    return {.listed = std::move(listed.names)};
  }

  Result<std::vector<std::vector<std::string>>>
  deletion_batches(const std::vector<std::string>& names) override {
    SKARVEL_TRY(ready());
    if (m_refused) {
      return *m_refused;
    }
    return Store::deletion_batches(names);
  }

  // Each remote line of `purge` moves its snapshots into a hidden folder first, in the same
  // login.
  Result<void> hide(const std::vector<std::string>& /*batch*/) override {
    // A deletion cut short leaves its hidden folder behind: the destination is only clean again
    // once every batch is gone.
    m_clean_before_deletion = take_clean();
    return {};
  }

  Result<void> purge(const std::vector<std::string>& batch) override {
    // In lines: one remote line for thousands of snapshots would pass the kernel's limit.
    for (const auto& line :
         ssh::prune_cmds(target(), batch, snapshot::timestamp(), ssh::max_command_bytes,
                         {.before_move = cow::over_ssh::before_move(),
                         .before_removal = cow::over_ssh::before_removal()})) {
      if (process::stop_requested()) {
        return Error("interrupted");
      }
      // In the shell that the finalize or the clearing left waiting, when there is one.
      const auto exit = m_shell.running() ? Result<process::Exit>(in_shell(line))
                                          : run_ssh(ssh::probe(target(), line, m_env));
      if (!exit) {
        return process::start_reason(exit.error()).context("could not start ssh for deletion");
      }
      if (exit->code != 0) {
        return failure_saying("deletion", *exit);
      }
    }
    if (m_clean_before_deletion) {
      note_clean();
    }
    return {};
  }

  Result<std::uint64_t> compare(std::string_view name) override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY(reachable());
    return rsync::read_comparison(
        runner()(process::captured(
            "rsync", ssh_master::through_transport(rsync::verify_args(target(), name), shared()),
            m_env)),
        sink());
  }

  Result<void> copy_out(std::string_view name, const std::vector<std::string>& paths,
                        const fs::path& to, DryRun dry_run) override {
    SKARVEL_TRY_ASSIGN(
        const process::Exit exit,
        rsync_shown(rsync::restore_args(target(), name, paths, to, dry_run), dry_run));
    return rsync::read_restore_exit(exit, sink());
  }

  Result<std::optional<std::string>> link_above(std::string_view name,
                                                std::string_view path) override {
    const auto above = explore::parents(path);
    if (above.empty()) {
      return std::optional<std::string>{};
    }
    SKARVEL_TRY_ASSIGN(const process::Exit exit, remote(ssh::link_cmd(target(), name, path)));
    if (exit.code != 0) {
      return failure_saying("ssh", exit);
    }
    const std::string_view said = text::trim(exit.out);
    if (said.empty()) {
      return std::optional<std::string>{};
    }
    std::size_t k = 0;
    const auto [end, ec] = std::from_chars(said.data(), said.data() + said.size(), k);
    if (ec != std::errc() || end != said.data() + said.size() || k == 0 || k > above.size()) {
      return Error::make("could not read the answer of the destination: {}",
                         text::escape_name(said));
    }
    return std::optional<std::string>{above[k - 1]};
  }

  std::string landing(std::string_view source) const override { return rsync::landing(source); }

  Result<std::vector<explore::Entry>> entries(std::string_view name, std::string_view path,
                                              explore::Depth depth) override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY_ASSIGN(const process::Exit exit,
                       remote(ssh::list_cmd(target(), name, path, depth)));
    if (exit.code == ssh::missing_status) {
      return Error::make("no '{}' in snapshot {}", text::escape_name(path), name);
    }
    if (exit.code != 0) {
      return failure_saying("ssh", exit);
    }
    return rsync::parse_find(exit.out);
  }

  Result<std::vector<explore::Change>> changes(std::string_view old_name,
                                               std::string_view new_name) override {
    SKARVEL_TRY(ready());
    // Compared on the destination host, where both snapshots are: only the list comes back.
    SKARVEL_TRY_ASSIGN(const process::Exit exit,
                       remote(ssh::diff_cmd(target(), old_name, new_name)));
    if (exit.code != 0) {
      return failure_saying(exit.code == 255 ? "ssh" : "rsync", exit);
    }
    return rsync::parse_itemized(text::lossy_utf8(exit.out));
  }

  Result<explore::Usage> usage(const std::vector<std::string>& names) override {
    SKARVEL_TRY(ready());
    if (names.empty()) {
      return explore::Usage{};
    }
    SKARVEL_TRY_ASSIGN(
        const process::Exit exit,
        remote(cow::over_ssh::usage_cmd(target(), names, ssh::usage_cmd(target(), names))));
    if (exit.code != 0) {
      return failure_saying("ssh", exit);
    }
    // Subvolume snapshots share blocks, not inodes: btrfs tells what each holds alone.
    if (const std::string head = fmt::format("{}\n", cow::over_ssh::mark);
        exit.out.starts_with(head)) {
      return cow::read_du(std::string_view(exit.out).substr(head.size()), names);
    }
    return rsync::parse_usage(exit.out, names);
  }

  Result<std::vector<std::vector<explore::Entry>>>
  entries_of(const std::vector<std::string>& names) override {
    SKARVEL_TRY(ready());
    if (names.empty()) {
      return std::vector<std::vector<explore::Entry>>{};
    }
    // One login for all snapshots, not one each.
    SKARVEL_TRY_ASSIGN(const process::Exit exit, remote(ssh::list_all_cmd(target(), names)));
    if (exit.code != 0) {
      return failure_saying("ssh", exit);
    }
    SKARVEL_TRY_ASSIGN(const auto entries, rsync::parse_find(exit.out));
    return explore::by_snapshot(entries, names);
  }

  Result<void> mount(const fs::path& dir, const std::vector<std::string>& names) override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY(mount::require_tool("sshfs", "sshfs"));
    SKARVEL_TRY(mount::require_tool("fusermount3", "fuse3"));
    SKARVEL_TRY(mount::clear_dead_view(runner(), sink(), dir));
    const auto args = ssh::sshfs_args(target(), dir.string());
    mount::announce(sink(), names.size(), dir);
    sink().report(events::ToolStarted{with_program("sshfs", args)});
    return mount::run_foreground(runner(), sink(), process::inherited("sshfs", args, m_env),
                                 "sshfs", dir);
  }

  void clear_stale_probes() override {
    m_stale_probes = ssh::stale_probe_cleanup(target(), leftovers::running_instances());
  }

  Result<std::optional<std::string>> read_latest() override {
    // This command's finalize pointed it there, or its clearing read it, under the lock still
    // held.
    if (m_latest) {
      return m_latest;
    }
    SKARVEL_TRY(ready());
    auto exit = run_ssh(ssh::probe(target(), ssh::latest_cmd(target()), m_env));
    if (!exit) {
      return process::start_reason(exit.error()).context("could not start ssh");
    }
    if (exit->code != 0) {
      return failure_saying("ssh", *exit).context("could not read where latest points");
    }
    return snapshot::latest_name(text::lossy_utf8(exit->out));
  }

  Checks probe() override {
    if (auto prepared = ready(); !prepared) {
      return probe::findings({{probe::Level::fails, "nothing probed: " + prepared.error().head()}});
    }
    leftovers::clear_local();
    clear_stale_probes();
    const std::string leaf = probe::folder_name();
    bool started = false;
    const auto findings = probe_in(leaf, started);
    if (!started) {
      return probe::findings(findings);
    }
    // The test folder goes on every path. After a stop request the removal must not be stopped
    // in its turn: the request has done its work on the tool it was meant for.
    if (process::stop_requested()) {
      process::clear_stop();
    }
    const auto removed = run_ssh(ssh::probe(target(), ssh::probe_cleanup(target(), leaf), m_env));
    if (!removed || removed->code != 0) {
      sink().report(events::Warning{
          fmt::format("could not remove the test folder {} in {}", leaf, target().dest)});
    }
    return probe::findings(findings);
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
  // Runs a remote line with its output captured, through the shared connection; an error only
  // when ssh could not start.
  Result<process::Exit> remote(const std::string& line) {
    auto exit = run_ssh(ssh::probe(target(), line, m_env));
    if (!exit) {
      return process::start_reason(exit.error()).context("could not start ssh");
    }
    return std::move(*exit);
  }

  // `rsync::run_shown` through the shared connection, when there is one.
  Result<process::Exit> rsync_shown(const std::vector<std::string>& plain_args,
                                    DryRun listing = DryRun::no) {
    SKARVEL_TRY(reachable());
    auto exit =
        rsync::run_shown(runner(), sink(), ssh_master::through_transport(plain_args, shared()),
                         progress(), listing, m_env);
    if (exit) {
      keep_tool_output(*exit);
    }
    return exit;
  }

  // Renames the work directory of `name` to the snapshot, points `latest` at it, removes
  // leftover work directories and returns the listing it prints after that, when whole; ssh's
  // stderr is the user's, and a failure ends in its last line.
  Result<std::optional<std::vector<std::string>>> finalize(std::string_view name) {
    // A partial snapshot may hold copies its owner cannot read, which the next backup builds on.
    const auto mend = unreadable().empty() ? ssh::Mend::no : ssh::Mend::yes;
    const auto mode = m_mode.value_or(cow::Mode::hardlinks);
    const bool cow_steps = target().snapshots != Snapshots::hardlinks;
    const std::string plain = ssh::finalize_listing_cmd(target(), name, mend);
    std::string line = cow_steps ? cow::over_ssh::finalize_cmd(target(), name, plain, mode) : plain;
    // The finalize checks the owner file again and writes this machine's into a root without.
    if (m_me) {
      line = ssh::owner_claim(target(), *m_me, line);
    }
    const auto args = ssh::remote_command_args(target(), line);
    sink().report(events::ToolStarted{with_program("ssh", args), false});
    // ssh's stderr stays on our terminal; its stdout is the listing the prune that follows
    // plans on, so the destination is not asked again.
    process::Command command = process::inherited("ssh", args, m_env);
    command.out = process::Out::capture;
    auto exit = run_staying(std::move(command));
    if (!exit) {
      return process::start_reason(exit.error())
          .context("could not start ssh to finalize the snapshot");
    }
    if (m_me && exit->code == ssh::owner_status) {
      return refusal(*exit);
    }
    if (exit->code == ssh::exists_status) {
      return Error::make("snapshot {} already exists on the target — the clock went back or two "
                         "runs started within one second; nothing was replaced",
                         name);
    }
    if (exit->code == ssh::latest_status) {
      return process::with_cause(
          Error::make("snapshot {} is complete, but `latest` could not be pointed at it", name),
          rsync::reason(*exit));
    }
    if (exit->code != 0) {
      return process::with_cause(
          Error::make("could not finalize the snapshot (ssh exit {}) — it remains as "
                      ".incomplete-{} on the target and will not be listed",
                      exit->code, name),
          rsync::reason(*exit));
    }
    if (!cow_steps) {
      return ssh::read_finalize_listing(text::lossy_utf8(exit->out));
    }
    const auto parts = cow::over_ssh::split(text::lossy_utf8(exit->out));
    const auto found = cow::over_ssh::read(parts.marked);
    if (found.unsealed) {
      sink().report(events::Warning{
          fmt::format("could not make snapshot {} read-only: {}", name, *found.unsealed)});
    }
    if (mode == cow::Mode::hardlinks && found.fs && *found.fs != "btrfs") {
      mark_not_btrfs();
    }
    return ssh::read_finalize_listing(parts.rest);
  }

  // The clearing before a transfer for a target whose snapshots may be subvolumes, in one
  // remote line: the work of interrupted runs cleared as `clear_resume` does, the destination
  // tried and, where its snapshots are subvolumes, the work subvolume made. Decides how this
  // run makes its snapshot; refused for `snapshots = "btrfs"` where that cannot be.
  Result<Cleared> prepare_cow(std::string_view name) {
    m_mode = cow::Mode::hardlinks;
    const Snapshots setting = target().snapshots;
    const auto exit = run_ssh(
        ssh::probe(target(),
                   guarded(cow::over_ssh::prepare_cmd(
                       target(), name, ssh::resume_cmd(target(), name), probe::folder_name())),
                   m_env));
    if (!exit || exit->code == 255) {
      // rsync's own login tells why, as after the plain clearing.
      if (setting != Snapshots::btrfs) {
        return Cleared{};
      }
      if (!exit) {
        return process::start_reason(exit.error()).context("could not start ssh");
      }
      return failure_saying("ssh", *exit);
    }
    if (m_me && exit->code == ssh::owner_status) {
      return refusal(*exit);
    }
    if (exit->code != 0) {
      sink().report(events::Warning{"could not clean interrupted snapshot work dirs"});
    }
    const auto parts = cow::over_ssh::split(text::lossy_utf8(exit->out));
    std::optional<std::string> resumed = ssh::read_resumed(parts.rest);
    const auto found = cow::over_ssh::read(parts.marked);
    if (!cow::over_ssh::usable(found)) {
      const std::string where = found.where.empty() ? target().dest : found.where;
      SKARVEL_TRY(cow::decide(setting, found.allowed, where,
                              found.user.empty() ? target().user : found.user));
      return Cleared{.resumed = std::move(resumed)};
    }
    m_mode = cow::Mode::btrfs;
    m_several_names = found.several_names;
    if (!found.work) {
      return Error::make("{} in {}", found.work_error.value_or("could not make the work subvolume"),
                         snapshot::snapshot_root(target()));
    }
    // The kept work goes on only where it became this run's work subvolume.
    if (*found.work != "resumed") {
      resumed.reset();
    }
    return Cleared{.resumed = std::move(resumed)};
  }

  // The findings of the test folder `leaf`: rsync's version, hard links, ACLs and extended
  // attributes, free space. Stops at the first step that fails; `started` is false when ssh
  // could not even be started, so nothing was made on the server.
  std::vector<probe::Finding> probe_in(const std::string& leaf, bool& started) {
    const bool cow_steps = target().snapshots != Snapshots::hardlinks;
    const std::string line = cow_steps ? fmt::format("{}; {}", ssh::probe_script(target(), leaf),
                                                     cow::over_ssh::probe_part())
                                       : ssh::probe_script(target(), leaf);
    const auto exit = run_ssh(ssh::probe(target(), line, m_env));
    started = exit.has_value();
    if (!exit) {
      return {
          {probe::Level::fails, "nothing probed: " + process::start_reason(exit.error()).head()}};
    }
    if (exit->code != 0) {
      return {{probe::Level::fails, fmt::format("could not make a test folder in {}: {}",
                                                target().dest, first_error_line(exit->err))}};
    }
    const auto parts = cow::over_ssh::split(text::lossy_utf8(exit->out));
    const auto answer = ssh::read_probe(parts.rest, target(), leaf);
    if (!answer) {
      return {{probe::Level::fails, answer.error().message()}};
    }
    std::vector<probe::Finding> findings{rsync::version_finding(answer->rsync)};
    if (answer->link) {
      findings.push_back(probe::link_finding(*answer->link));
    }
    if (cow_steps) {
      const auto found = cow::over_ssh::read(parts.marked);
      for (auto& finding : cow::findings(target().snapshots, found.allowed,
                                         found.user.empty() ? target().user : found.user)) {
        findings.push_back(std::move(finding));
      }
    }
    if (answer->folds_case) {
      findings.push_back(probe::folded_case_finding());
    }
    if (!answer->rsync.empty() && !process::stop_requested()) {
      findings.push_back(
          rsync::test_metadata(shared_runner(), target(), answer->dir, rsync::Via::ssh, m_env));
    }
    if (answer->free_kib) {
      findings.push_back(probe::free_space_finding(*answer->free_kib * 1024, target().dest));
    }
    return findings;
  }

  bool check_connection(Checks& checks) {
    if (auto prepared = ready(); !prepared) {
      return check(checks, false, "SSH connection", prepared.error().head());
    }
    const auto exit = run_ssh(ssh::probe(target(), "echo connection-ok", m_env));
    if (exit && exit->code == 0) {
      settled();
    }
    if (!exit) {
      // The reason the system gave, not our own "could not start ssh" wrapped around it.
      return check(checks, false, "SSH connection", process::start_reason(exit.error()).head());
    }
    if (exit->code != 0) {
      return check(checks, false, "SSH connection", first_error_line(exit->err));
    }
    return check(checks, true, "SSH connection");
  }

  bool check_dest(Checks& checks) {
    const auto exit = run_ssh(ssh::probe(target(), ssh::dest_check_cmd(target()), m_env));
    if (!exit || exit->code != 0) {
      return check(checks, false, "dest check failed");
    }
    const std::string answer = trimmed(exit->out);
    const std::string& dest = target().dest;
    if (answer == "parent-writable") {
      return check(checks, true, "dest will be created", dest);
    }
    if (answer == "writable") {
      return check(checks, true, "dest writable", dest);
    }
    if (answer == "readonly") {
      return check(checks, false, "dest not writable", dest);
    }
    return check(checks, false, fmt::format("dest not accessible ({})", answer), dest);
  }

  // Before a transfer into the work directory of `name`, under the lock: removes what earlier
  // interrupted runs left, keeping their newest work directory, whose snapshot name is the
  // result. A full destination then cannot stay full of abandoned work, and the kept files are
  // not sent again. One login; when it fails, rsync's own login tells why, so only a failed
  // removal warns.
  Result<std::optional<std::string>> clear_resume(std::string_view name) {
    const auto exit =
        run_ssh(ssh::probe(target(), guarded(ssh::resume_cmd(target(), name)), m_env));
    if (!exit || exit->code == 255) {
      return std::optional<std::string>();
    }
    if (m_me && exit->code == ssh::owner_status) {
      return refusal(*exit);
    }
    if (exit->code != 0) {
      sink().report(events::Warning{"could not clean interrupted snapshot work dirs"});
    }
    return ssh::read_resumed(text::lossy_utf8(exit->out));
  }

  // The note beside the target's lock that the destination holds no work of interrupted runs:
  // taken (true when it was there) before anything that could leave such work starts, and
  // written after a step that removed all of it. Only real tools change the destination: a
  // scripted runner's steps leave no note and find none.
  bool take_clean() { return real_tools() && lock::take_clean(target(), clean_key()); }
  // The note that the last run here found the snapshot root on another file system than btrfs,
  // so that `auto` makes hard links after a clean run without asking; taken like the clean one.
  bool take_not_btrfs() {
    return real_tools() && lock::take_note(target(), "not-btrfs", clean_key());
  }
  void mark_not_btrfs() {
    if (real_tools()) {
      lock::mark_note(target(), "not-btrfs", clean_key());
    }
  }
  void note_clean() {
    if (real_tools()) {
      lock::mark_clean(target(), clean_key());
    }
  }
  // Where the snapshots are: the login (a user's relative `dest` is in their home), the port
  // and the root.
  std::string clean_key() const {
    return fmt::format("{}\n{}\n{}\n{}\n", target().ssh_dest(), target().port,
                       snapshot::snapshot_root(target()), m_me ? m_me->machine : "");
  }

  // `line` behind the check of the owner file, once `check_owner` asked for it.
  std::string guarded(const std::string& line) const {
    return m_me ? ssh::owner_guard(target(), m_me->machine, line) : line;
  }

  // The refusal of a line that `owner_guard` stopped, from the owner file it printed.
  Error refusal(const process::Exit& exit) const {
    const auto found = ssh::read_owner_answer(text::lossy_utf8(exit.out), true);
    return owner::foreign(target().name, snapshot::snapshot_root(target()),
                          found.value_or(owner::Owner{}));
  }

  // `run_ssh` of an ssh `command` whose remote line may be followed by deletions: with the
  // real tools its shell stays (`m_shell`) once the line succeeded, so the deletions of the
  // prune that follows take no session of their own. The exit is the line's: its status, what
  // it printed, and ssh's own when the session ended.
  Result<process::Exit> run_staying(process::Command command) {
    if (!real_tools() || command.argv.size() < 2) {
      return run_ssh(std::move(command));
    }
    close_shell();
    (void)shared();
    if (m_unreachable) {
      return *m_unreachable;
    }
    command.argv.back() = ssh::session_cmd(command.argv.back());
    SKARVEL_TRY_ASSIGN(m_shell, process::talk(for_tools(ssh_command(std::move(command)))));
    process::Exit exit;
    if (answer(exit)) {
      return exit;
    }
    return ended_shell(std::move(exit.out));
  }

  // Runs the remote `line` as the next step of `m_shell`: its status, and what it wrote on
  // either stream as `err`; the session's own end when it ended on the way.
  process::Exit in_shell(std::string_view line) {
    process::Exit exit;
    if (m_shell.send(ssh::session_step(line)) && answer(exit)) {
      exit.err = std::exchange(exit.out, {});
      return exit;
    }
    return ended_shell({});
  }

  // Reads the answer of the step `m_shell` runs into `exit` (its stdout lines in `out`, its
  // status as `code`) and keeps the session for the next step when the step succeeded; after a
  // failure the session ends, and what its stderr said (the failure's reason) is the exit's.
  // False when the session ended before the step did.
  bool answer(process::Exit& exit) {
    while (auto line = m_shell.line()) {
      if (const auto status = ssh::read_step_end(*line)) {
        exit.code = *status;
        if (*status != 0) {
          process::Exit ended = m_shell.finish();
          exit.err = std::move(ended.err);
          exit.err_tail = std::move(ended.err_tail);
        }
        return true;
      }
      exit.out += *line;
      exit.out += '\n';
    }
    return false;
  }

  // How the session ended, `out` what it printed before, its complaint as `err`.
  process::Exit ended_shell(std::string out) {
    process::Exit exit = m_shell.finish();
    exit.out = std::move(out) + exit.out;
    if (exit.err.empty()) {
      exit.err = fmt::format("{}", fmt::join(exit.err_tail, "\n"));
    }
    return exit;
  }

  // Ends the shell that waits for steps: it has none left.
  void close_shell() { (void)m_shell.finish(); }

  // Runs an ssh command through the shared connection (when there is one). On a host that the
  // connection could not reach, the step ends as the connection did, without another try.
  Result<process::Exit> run_ssh(process::Command command) {
    (void)shared();
    if (m_unreachable) {
      return *m_unreachable;
    }
    return runner()(ssh_command(std::move(command)));
  }

  // An ssh `command` as it goes out: through the shared connection (when there is one), after
  // the removal of stale probe folders when it is still to be done.
  process::Command ssh_command(process::Command command) {
    const auto& options = shared();
    // The removal of stale probe folders goes first, on its own: what it says or how it ends
    // is no part of the step.
    if (m_stale_probes && command.argv.size() > 1) {
      command.argv.back() =
          fmt::format("( {} ) >/dev/null 2>&1; {}", *m_stale_probes, command.argv.back());
      m_stale_probes.reset();
    }
    return ssh_master::through(std::move(command), options);
  }

  // The runner for code that builds its own ssh or rsync lines: both go through the shared
  // connection.
  process::Runner shared_runner() {
    return [this](const process::Command& command) -> Result<process::Exit> {
      if (command.argv.empty() || command.argv.front() != "rsync") {
        return run_ssh(command);
      }
      SKARVEL_TRY(reachable());
      process::Command through = command;
      const std::vector<std::string> args(command.argv.begin() + 1, command.argv.end());
      through.argv = {"rsync"};
      for (auto& arg : ssh_master::through_transport(args, shared())) {
        through.argv.push_back(std::move(arg));
      }
      return runner()(through);
    };
  }

  // The options that send ssh through the target's shared connection, which is started on the
  // first call; none when sharing is off, or when the master could not be started (the steps
  // then log in on their own, and `settled` says so once).
  const std::vector<std::string>& shared() {
    static const std::vector<std::string> none;
    if (!m_sharing_asked) {
      m_sharing_asked = true;
      // The master is a real process: a scripted runner's steps could not use it.
      if (target().ssh_multiplex && real_tools()) {
        open_master();
      }
    }
    return m_master ? m_master->options() : none;
  }

  void open_master() {
    const auto dir = paths::runtime_or_cache_dir();
    if (!dir) {
      m_unshared = "no private directory for its socket (XDG_RUNTIME_DIR, XDG_CACHE_HOME and "
                   "HOME are unset)";
      return;
    }
    std::optional<process::Exit> ended;
    auto master = ssh_master::Master::open(target(), *dir, m_env, ended);
    if (!master) {
      // A host that cannot be reached fails every step the same way: each login of its own
      // would only wait for it again.
      if (ended && ssh_master::unreachable(ended->err)) {
        m_unreachable = std::move(ended);
        return;
      }
      m_unshared = master.error().message();
      return;
    }
    m_master.emplace(std::move(*master));
  }

  // The failure of an rsync step on a host the shared connection could not reach, before the
  // step runs: ssh's own words, as a login of its own would have said them.
  Result<void> reachable() {
    (void)shared();
    if (m_unreachable) {
      return failure_saying("ssh", *m_unreachable);
    }
    return {};
  }

  // After a step that logged in on its own succeeded: says once why the connection is not
  // shared. A step that failed tells its own story, which is the master's too.
  void settled() {
    if (m_unshared) {
      sink().report(events::Warning{fmt::format(
          "could not share one SSH connection for this target ({}); each step logs in on its own",
          *m_unshared)});
      m_unshared.reset();
    }
  }

  ssh::Env m_env;
  // This machine, once a backup or a prune asked for the owner check.
  std::optional<owner::Owner> m_me;
  // The refusal of the prune's clearing: the root is another machine's.
  std::optional<Error> m_refused;
  std::optional<std::string> m_latest;
  std::optional<ssh_master::Master> m_master;
  bool m_sharing_asked = false;
  std::optional<std::string> m_unshared;
  // The remote line that removes stale probe folders, until a command takes it along.
  std::optional<std::string> m_stale_probes;
  // The master's exit when it could not reach the host.
  std::optional<process::Exit> m_unreachable;
  bool m_out_of_reach = false; // the transfer's own login could not reach the host
  // The remote shell of the last finalize or clearing, waiting for the deletions that follow.
  process::Session m_shell;
  // The destination held no work of interrupted runs before the deletion began.
  bool m_clean_before_deletion = false;
  // How this run's backup makes its snapshot, once decided.
  std::optional<cow::Mode> m_mode;
  // The work subvolume may hold a file of several names (from runs that kept hard links).
  bool m_several_names = false;
};

} // namespace

std::unique_ptr<Store> make_ssh_store(const Target& target, const process::Runner& runner,
                                      events::Sink& sink) {
  return std::make_unique<SshStore>(target, runner, sink);
}

} // namespace skarvel::store
