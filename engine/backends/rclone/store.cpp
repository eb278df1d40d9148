#include "engine/backends/rclone/store.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/backends.hpp"
#include "engine/backends/rclone/backend.hpp"
#include "engine/backends/rclone/explore.hpp"
#include "engine/backends/rclone/features_cache.hpp"
#include "engine/backends/rclone/key_check.hpp"
#include "engine/backends/rclone/probe.hpp"
#include "engine/backends/rclone/rclone.hpp"
#include "engine/backends/rclone/restore.hpp"
#include "engine/backends/s3/s3.hpp"
#include "engine/explore.hpp"
#include "engine/io.hpp"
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

constexpr std::string_view rclone_hint = "apt install rclone, or https://rclone.org";

// The configuration files of the user's that rclone may read: $RCLONE_CONFIG when it is set,
// else one beside an rclone on PATH, the XDG one (or ~/.config/rclone/rclone.conf) and the old
// ~/.rclone.conf.
std::vector<fs::path> rclone_config_candidates() {
  if (const auto named = paths::env_value("RCLONE_CONFIG")) {
    return {fs::path(*named)};
  }
  std::vector<fs::path> candidates;
  for (const auto& dir : paths::path_dirs()) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "rclone", ec)) {
      candidates.push_back(dir / "rclone.conf");
    }
  }
  if (const auto xdg = paths::env_value("XDG_CONFIG_HOME")) {
    candidates.push_back(fs::path(*xdg) / "rclone/rclone.conf");
  }
  if (const auto home = paths::env_value("HOME")) {
    candidates.push_back(fs::path(*home) / ".config/rclone/rclone.conf");
    candidates.push_back(fs::path(*home) / ".rclone.conf");
  }
  return candidates;
}

// True when rclone would find a configuration file of the user's.
bool user_has_rclone_config() {
  if (paths::env_value("RCLONE_CONFIG")) {
    return true;
  }
  return std::ranges::any_of(rclone_config_candidates(), [](const fs::path& candidate) {
    std::error_code ec;
    return fs::exists(candidate, ec);
  });
}

// Without a configuration file of the user's, rclone says so on every start ("Config file …
// not found - using defaults"): thousands of lines in a large prune. It is then given an
// empty private one of ours, which changes nothing else; a user's own file is never hidden.
// Nothing when there is no private directory to put it in.
std::optional<std::pair<std::string, std::string>> quiet_config() {
  if (user_has_rclone_config()) {
    return std::nullopt;
  }
  const auto dir = paths::runtime_or_cache_dir();
  if (!dir) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  const fs::path file = *dir / "rclone-empty.conf";
  if (ec || !io::write_private(file, "")) {
    return std::nullopt;
  }
  return std::pair<std::string, std::string>{"RCLONE_CONFIG", file.string()};
}

Error start_error(const Error& error) {
  return process::start_reason(error).context("could not start rclone");
}

// A copy (or copyto): the calls that transfer files, report on it and may show a meter.
bool is_copy(const std::vector<std::string>& args) {
  return !args.empty() && (args.front() == "copy" || args.front() == "copyto");
}

class RcloneStore final : public Store {
public:
  using Store::Store;

  std::string label() const override { return backends::of(target().backend).label(target()); }

  Checks verify() override {
    Checks checks;
    check_sources(checks);
    const auto version = runner()(process::captured("rclone", rclone::version_args()));
    if (!version || version->code != 0) {
      check(checks, false, fmt::format("rclone not installed ({})", rclone_hint));
      return checks;
    }
    check(checks, true, "rclone backend → " + rclone::base(target()));
    check_remote(checks);
    return checks;
  }

  Result<std::vector<std::string>> list() override {
    SKARVEL_TRY_ASSIGN(const auto content, listing());
    std::vector<std::string_view> folders(content.snapshots.begin(), content.snapshots.end());
    return snapshot::newest_first(folders);
  }

  Capabilities capabilities() const override { return {}; }

  // The server could not be reached when the destination was listed (see `note_reach`).
  bool destination_absent() const override { return m_absent; }

  Result<void> survey(std::string_view name) override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY_ASSIGN(m_content, listing());
    const bool has_previous =
        std::ranges::any_of(m_content->snapshots, [](const std::string& folder) {
          return snapshot::is_timestamp(folder);
        });
    m_copy_dest =
        has_previous && rclone::may_copy_on_server(target()) && rclone::copy_dest_safe(features());
    // Refuses a name that is taken before anything is written.
    SKARVEL_TRY(
        rclone::run_cmds(target(), std::string(name), *m_content, m_copy_dest, DryRun::yes));
    return {};
  }

  Result<Cleared> clear_for(std::string_view name) override {
    SKARVEL_TRY(make_local_folder_private());
    SKARVEL_TRY(write_key_check());
    if (!m_content) {
      return Cleared{};
    }
    // Under the lock this run holds: a target without a retention policy would otherwise stay
    // full of the work of interrupted runs for good.
    return Cleared{.removed = remove_stale(*m_content, name).size()};
  }

  Result<void> begin(std::string_view name, std::optional<std::string>& /*resumed*/) override {
    SKARVEL_TRY(run_call({"rclone", rclone::marker_create_args(target(), name)}));
    return {};
  }

  Result<void> transfer(std::string_view name, const std::optional<std::string>& /*resumed*/,
                        DryRun dry_run) override {
    SKARVEL_TRY(ready());
    if (!m_content) {
      return Error("the destination was not listed before the transfer");
    }
    SKARVEL_TRY_ASSIGN(const auto calls, rclone::run_cmds(target(), std::string(name), *m_content,
                                                          m_copy_dest, dry_run));
    transfer::Figures sent;
    bool counted = true;
    std::vector<std::string> unreadable;
    for (const auto& planned : calls) {
      // The marker calls are the steps around: `begin` and `publish`.
      if (!is_copy(planned.args)) {
        continue;
      }
      SKARVEL_TRY_ASSIGN(const process::Exit exit, run_copy(planned, unreadable));
      const auto figures =
          transfer::read_rclone_stats(fmt::format("{}", fmt::join(exit.err_tail, "\n")));
      counted = counted && figures.has_value();
      sent += figures ? server_copies_apart(planned.args, *figures, exit.err_collected)
                      : transfer::Figures{};
    }
    set_transferred(counted ? std::optional(sent) : std::nullopt);
    set_unreadable(std::move(unreadable));
    return {};
  }

  Result<std::optional<std::vector<std::string>>> publish(std::string_view name) override {
    SKARVEL_TRY(run_call({"rclone", rclone::marker_delete_args(target(), name)}));
    if (!m_content) {
      return std::optional<std::vector<std::string>>{};
    }
    std::vector<std::string_view> folders(m_content->snapshots.begin(), m_content->snapshots.end());
    folders.emplace_back(name);
    return std::optional(snapshot::newest_first(folders));
  }

  // Two levels of `dest` in one listing, and again through the encryption where the target
  // has a passphrase; the encryption notes in `dest` count the encrypted roots.
  Result<Roots> roots() override {
    SKARVEL_TRY(ready());
    const std::string dest = rclone::dest_remote(target());
    Roots found{.where = key_check::destination(target()), .roots = {}};
    SKARVEL_TRY_ASSIGN(const std::string plain,
                       list_plain({"lsf", "-R", "--max-depth", "2", dest}));
    std::set<std::string> notes;
    for (const auto raw : text::lines(plain)) {
      const std::string_view line = text::trim(raw);
      if (line.starts_with(key_check::note_prefix)) {
        notes.emplace(line);
      }
    }
    SKARVEL_TRY_ASSIGN(found.roots, roots_in(plain, dest, false));
    if (rclone::is_encrypted(target())) {
      SKARVEL_TRY_ASSIGN(const std::string opened,
                         list_plain({"lsf", "-R", "--max-depth", "2", "kcrypt:"}));
      SKARVEL_TRY_ASSIGN(auto encrypted, roots_in(opened, "kcrypt:", true));
      for (auto& root : encrypted) {
        Target named;
        named.name = *root.name;
        notes.erase(key_check::note_file(named));
        found.roots.push_back(std::move(root));
      }
    }
    std::ranges::sort(found.roots, {}, &Root::name);
    for (std::size_t k = 0; k < notes.size(); ++k) {
      found.roots.push_back({.name = std::nullopt, .encrypted = true});
    }
    return found;
  }

  // The listing of the root tells whether there is an owner file: it is read only then. A
  // prune keeps that listing for the clearing that follows, so the root is not listed twice.
  Result<std::optional<owner::Owner>> read_owner() override {
    SKARVEL_TRY(ready());
    if (!m_content) {
      SKARVEL_TRY_ASSIGN(m_content, listing());
      m_listed_for_owner = true;
    }
    if (!m_content->owned) {
      return std::optional<owner::Owner>();
    }
    const std::string path = owner_path();
    SKARVEL_TRY_ASSIGN(const process::Exit exit, captured({"cat", path}));
    if (exit.code == rclone::directory_not_found || exit.code == file_not_found) {
      return std::optional<owner::Owner>();
    }
    if (exit.code != 0) {
      return Error::make("could not read {}: {}", path, listing_failure(exit));
    }
    return owner::parse(
        text::lossy_utf8(std::string_view(exit.out).substr(0, owner::max_file_bytes)));
  }

  Result<void> write_owner(const owner::Owner& me) override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY(make_local_folder_private());
    const std::string path = owner_path();
    process::Command command = process::captured("rclone", {"rcat", path}, m_env);
    command.in = process::In::data;
    command.input = owner::render(me);
    auto exit = runner()(command);
    if (!exit) {
      return start_error(exit.error());
    }
    if (exit->code != 0) {
      return Error::make("could not write {}: {}", path, listing_failure(*exit));
    }
    return {};
  }

  Cleared clear_interrupted() override {
    if (m_listed_for_owner && m_content) {
      m_listed_for_owner = false;
      return {.removed = remove_stale(*m_content, "").size()};
    }
    return {.removed = clean_up("").size()};
  }

  Result<std::vector<std::vector<std::string>>>
  deletion_batches(const std::vector<std::string>& names) override {
    SKARVEL_TRY(ready());
    // Snapshot names go in batches, one rclone call each (one per snapshot where the remote
    // removes a folder in one call); anything else is deleted on its own.
    std::vector<std::vector<std::string>> batches;
    bool open = false;
    for (const auto& name : names) {
      if (!snapshot::is_timestamp(name)) {
        batches.push_back({name});
        open = false;
        continue;
      }
      if (!open || batches.back().size() == rclone::delete_batch) {
        batches.emplace_back();
        open = true;
      }
      batches.back().push_back(name);
    }
    return batches;
  }

  // Marked, so that a deletion cut short leaves interrupted snapshots, which no listing shows
  // and the next cleanup removes; the markers go once their folders are gone.
  Result<void> hide(const std::vector<std::string>& batch) override {
    if (alone(batch)) {
      return run_inherited(rclone::marker_create_args(target(), batch.front()), "rclone");
    }
    if (!m_purges) {
      // Only a named remote is asked; the others are deleted in batches whatever they say.
      m_purges = rclone::may_copy_on_server(target()) && rclone::purges_each(target(), features());
    }
    return mark(batch);
  }

  // Named as the step it is, whatever the call: the failure reads as it always has.
  Result<void> purge(const std::vector<std::string>& batch) override {
    if (alone(batch)) {
      SKARVEL_TRY(purge_one(batch.front()));
      return run_inherited(rclone::marker_delete_args(target(), batch.front()), "rclone");
    }
    if (m_purges.value_or(false)) {
      for (const auto& name : batch) {
        if (process::stop_requested()) {
          return Error("interrupted");
        }
        SKARVEL_TRY(purge_one(name));
      }
    } else {
      SKARVEL_TRY(run_inherited(rclone::delete_args(target(), batch), "rclone purge"));
    }
    return run_inherited(rclone::markers_delete_args(target(), batch), "rclone");
  }

  Result<std::uint64_t> compare(std::string_view name) override {
    SKARVEL_TRY(ready());
    const std::string snapshot_path = rclone::snapshot_path(target(), name);
    // Asked once, and only when a folder is compared.
    std::optional<rclone::CheckMode> mode;
    std::uint64_t differences = 0;
    for (const auto& source : target().sources) {
      const std::string folder = landing(source);
      const fs::path expanded = paths::expand_tilde(fs::path(source));
      std::error_code ec;
      if (!fs::is_directory(expanded, ec)) {
        sink().report(events::Skipped{text::lossy_utf8(expanded.native()),
                                      "rclone verify supports directory sources"});
        continue;
      }
      if (!mode) {
        mode = rclone::check_mode(target(), storage_features());
      }
      SKARVEL_TRY_ASSIGN(
          const std::uint64_t count,
          check_folder(expanded, fmt::format("{}/{}", snapshot_path, folder), *mode));
      differences += count;
      if (count > 0) {
        sink().report(events::Differences{folder, count});
      }
    }
    return differences;
  }

  Result<void> copy_out(std::string_view name, const std::vector<std::string>& paths,
                        const fs::path& to, DryRun dry_run) override {
    std::vector<std::vector<std::string>> calls;
    if (paths.empty()) {
      calls.push_back(rclone::restore_args(target(), name, "", restore::Kind::folder, to, dry_run));
    }
    for (const auto& path : paths) {
      SKARVEL_TRY_ASSIGN(const restore::Kind kind, kind_of(name, path));
      calls.push_back(rclone::restore_args(target(), name, path, kind, to, dry_run));
    }
    for (const auto& planned : calls) {
      if (dry_run == DryRun::yes) {
        SKARVEL_TRY(run_listing(planned));
        continue;
      }
      const rclone::Invocation call = with_progress({"rclone", planned});
      SKARVEL_TRY(run_inherited(call.args, "rclone", true));
    }
    return {};
  }

  Result<std::optional<std::string>> link_above(std::string_view name,
                                                std::string_view path) override {
    // One folder at a time from the snapshot's top, each listed only once the one above it
    // was seen to be a folder: rclone would follow a link on the way.
    std::string folder = rclone::snapshot_path(target(), name);
    for (const auto& parent : explore::parents(path)) {
      const std::string_view leaf = std::string_view(parent).substr(parent.rfind('/') + 1);
      SKARVEL_TRY_ASSIGN(const process::Exit exit, captured(rclone::links_args(folder)));
      if (exit.code != 0) {
        return Error::make("could not list {}: {}", folder, listing_failure(exit));
      }
      SKARVEL_TRY_ASSIGN(const auto entries, rclone::parse_lsjson(exit.out));
      const rclone::Found found = rclone::find_in(entries, leaf);
      if (found == rclone::Found::link) {
        return std::optional<std::string>{parent};
      }
      if (found != rclone::Found::folder) {
        break;
      }
      folder += '/';
      folder += rclone::spelled(leaf);
    }
    return std::optional<std::string>{};
  }

  std::string landing(std::string_view source) const override { return rclone::basename(source); }

  Result<std::vector<explore::Entry>> entries(std::string_view name, std::string_view path,
                                              explore::Depth depth) override {
    SKARVEL_TRY(ready());
    std::string remote = rclone::snapshot_path(target(), name);
    if (!path.empty()) {
      SKARVEL_TRY_ASSIGN(const auto link, link_above(name, path));
      if (link) {
        return Error::make("no '{}' in snapshot {}", text::escape_name(path), name);
      }
      SKARVEL_TRY_ASSIGN(const process::Exit stat,
                         captured(rclone::stat_args(target(), name, path)));
      SKARVEL_TRY_ASSIGN(const restore::Kind kind, rclone::read_stat(stat, name, path));
      if (kind == restore::Kind::file) {
        return rclone::parse_lsjson(stat.out);
      }
      remote += fmt::format("/{}", rclone::spelled(path));
    }
    SKARVEL_TRY_ASSIGN(const process::Exit exit, captured(rclone::lsjson_args(remote, depth)));
    if (exit.code != 0) {
      return Error::make("could not list {}: {}", remote, listing_failure(exit));
    }
    return rclone::parse_lsjson(exit.out);
  }

  Result<std::vector<explore::Change>> changes(std::string_view old_name,
                                               std::string_view new_name) override {
    SKARVEL_TRY(ready());
    const std::string old_path = rclone::snapshot_path(target(), old_name);
    const std::string new_path = rclone::snapshot_path(target(), new_name);
    const auto& remote = features();
    const bool hashes = remote && !remote->hashes.empty();
    bool times = remote && remote->keeps_mod_times;
    // A remote with neither hashes nor times can show a same-size change only by reading the
    // files; every other one compares what it lists.
    SKARVEL_TRY_ASSIGN(process::Exit exit,
                       captured(rclone::compare_args(old_path, new_path, !hashes && !times)));
    // A storage that lists a hash but hands out none left rclone with sizes alone, so the files
    // are read after all. One that hands out no hash at all is not what its features say, and
    // its times are not the files' own either: rclone's WebDAV server told it is ownCloud keeps
    // the upload times, so every file uploaded again would count as changed.
    if (hashes && rclone::hashes_unchecked(exit.err)) {
      times = times && !rclone::no_hash_checked(exit.err);
      SKARVEL_TRY_ASSIGN(exit, captured(rclone::compare_args(old_path, new_path, true)));
    }
    SKARVEL_TRY_ASSIGN(auto found, rclone::parse_combined(text::lossy_utf8(exit.out)));
    // rclone check ends with 1 when it found differences; only without any it failed.
    if (exit.code != 0 && found.empty()) {
      return process::with_cause(process::failure("rclone check", exit),
                                 rclone::last_error(exit.err));
    }
    if (!times) {
      return found;
    }
    // rclone check looks at sizes and hashes only; a new modification time is a change too.
    SKARVEL_TRY_ASSIGN(const auto old_entries, entries(old_name, "", explore::Depth::all));
    SKARVEL_TRY_ASSIGN(const auto new_entries, entries(new_name, "", explore::Depth::all));
    return explore::merged(std::move(found), explore::time_changes(old_entries, new_entries));
  }

  Result<explore::Usage> usage(const std::vector<std::string>& names) override {
    SKARVEL_TRY(ready());
    explore::Usage usage;
    usage.stored_whole = true;
    for (const auto& name : names) {
      const std::string remote = rclone::snapshot_path(target(), name);
      SKARVEL_TRY_ASSIGN(const process::Exit exit, captured(rclone::size_args(remote)));
      if (exit.code != 0) {
        return Error::make("could not measure {}: {}", remote, listing_failure(exit));
      }
      SKARVEL_TRY_ASSIGN(const std::uint64_t bytes, rclone::parse_size(exit.out));
      usage.snapshots.push_back({name, bytes, bytes});
      usage.total += bytes;
    }
    return usage;
  }

  Result<std::vector<std::vector<explore::Entry>>>
  entries_of(const std::vector<std::string>& names) override {
    SKARVEL_TRY(ready());
    if (names.empty()) {
      return std::vector<std::vector<explore::Entry>>{};
    }
    // One listing of the root for all snapshots, not one each.
    const std::string remote = rclone::root(target());
    SKARVEL_TRY_ASSIGN(const process::Exit exit,
                       captured(rclone::lsjson_args(remote, explore::Depth::all)));
    if (exit.code != 0) {
      return Error::make("could not list {}: {}", remote, listing_failure(exit));
    }
    SKARVEL_TRY_ASSIGN(const auto entries, rclone::parse_lsjson(exit.out));
    return explore::by_snapshot(entries, names);
  }

  Result<void> mount(const fs::path& dir, const std::vector<std::string>& names) override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY(mount::require_tool("fusermount3", "fuse3"));
    SKARVEL_TRY(mount::clear_dead_view(runner(), sink(), dir));
    const auto args = rclone::mount_args(rclone::root(target()), dir.string(), names);
    mount::announce(sink(), names.size(), dir);
    sink().report(events::ToolStarted{with_program("rclone", args)});
    return mount::run_foreground(runner(), sink(), process::inherited("rclone", args, m_env),
                                 "rclone mount", dir);
  }

  // Nothing is written: what the remote reports tells it all.
  Checks probe() override {
    if (auto prepared = ready(); !prepared) {
      return probe::findings({{probe::Level::fails, "nothing probed: " + prepared.error().head()}});
    }
    auto findings = rclone::probe_findings(target(), features(), storage_features());
    const std::string where = rclone::dest_remote(target());
    const auto about = runner()(process::captured("rclone", {"about", "--json", where}, m_env));
    const auto free = about && about->code == 0 ? rclone::parse_about_free(about->out)
                                                : std::optional<std::uint64_t>();
    if (free) {
      findings.push_back(probe::free_space_finding(*free, where));
    }
    auto checks = probe::findings(findings);
    if (!free) {
      checks.emplace_back(
          events::Finding{events::Level::info, "free space: not reported by the remote"});
    }
    return checks;
  }

protected:
  Result<void> prepare(secrets::TargetSecrets& held) override {
    const Target& t = target();
    // `verify` names a secret that cannot be read on a line of its own; the remote check then
    // says only that it needs it.
    const auto take = [&](std::string_view field, std::string_view what) {
      const Result<std::string>& value = held.get(field);
      if (!value) {
        m_unread_secret = what;
      }
      return value;
    };
    rclone::Obscured obscured;
    if (t.backend == Backend::ftp) {
      // rclone refuses to start an FTP remote without a password variable, so a server
      // without a password (anonymous FTP) gets the obscured empty password rather than none.
      std::string password;
      if (secrets::is_set(t.password)) {
        SKARVEL_TRY_ASSIGN(password, take("password", "password"));
      }
      auto done = obscure(password);
      if (!done) {
        return Error("could not obscure the FTP password — is rclone installed and working?");
      }
      obscured.ftp_password = std::move(*done);
    }
    if (t.backend == Backend::s3) {
      SKARVEL_TRY_ASSIGN(obscured.s3_secret_key, take("password", "secret access key"));
    }
    if (rclone::is_encrypted(t)) {
      SKARVEL_TRY_ASSIGN(const std::string passphrase,
                         take("crypt_password", "encryption passphrase"));
      if (passphrase.empty()) {
        return Error::make("target '{}': the encryption passphrase is empty", t.name);
      }
      auto done = obscure(passphrase);
      if (!done) {
        return Error(
            "could not obscure the encryption passphrase — is rclone installed and working?");
      }
      obscured.crypt_password = std::move(*done);
      if (secrets::is_set(t.crypt_salt)) {
        SKARVEL_TRY_ASSIGN(const std::string salt, take("crypt_salt", "encryption salt"));
        // An empty salt is rclone's own default, as if none were set.
        if (!salt.empty()) {
          auto salted = obscure(salt);
          if (!salted) {
            return Error(
                "could not obscure the encryption salt — is rclone installed and working?");
          }
          obscured.crypt_salt = std::move(*salted);
        }
      }
    }
    m_env = rclone::env(t, obscured);
    if (t.backend == Backend::s3) {
      std::ranges::move(
          s3::ca_env(paths::env_value("AWS_CA_BUNDLE"), paths::env_value("RCLONE_CA_CERT")),
          std::back_inserter(m_env));
    }
    if (auto quiet = quiet_config()) {
      m_env.push_back(std::move(*quiet));
      m_quiet_config = true;
    }
    return {};
  }

private:
  // `rclone obscure -` with the secret on stdin; nothing when the tool failed.
  std::optional<std::string> obscure(std::string_view plaintext) const {
    process::Command command = process::captured("rclone", rclone::obscure_args());
    command.in = process::In::data;
    command.input = std::string(plaintext);
    command.err = process::Out::discard;
    const auto exit = runner()(command);
    if (!exit || exit->code != 0) {
      return std::nullopt;
    }
    std::string obscured(text::trim(text::lossy_utf8(exit->out)));
    if (obscured.empty()) {
      return std::nullopt;
    }
    return obscured;
  }

  // Runs rclone with its output captured; an error only when it could not start.
  Result<process::Exit> captured(const std::vector<std::string>& args) const {
    auto exit = runner()(process::captured("rclone", args, m_env));
    if (!exit) {
      return start_error(exit.error());
    }
    return std::move(*exit);
  }

  // Runs rclone on our own terminal; `what` names it in the failure, which ends in what rclone
  // said last.
  Result<void> run_inherited(const std::vector<std::string>& args, std::string_view what,
                             bool announced = false) {
    SKARVEL_TRY(run_shown(args, what, announced));
    return {};
  }

  // Prints "$ rclone {args}" and runs the dry run of a transfer with rclone's lines (each naming a
  // file it would copy) taken in and shown on standard error as `text::escape_name` shows them once
  // rclone's own spelling is undone, in the spelling the commands use for every name; nothing of
  // them where the tools are not heard.
  Result<void> run_listing(std::vector<std::string> args) {
    // Its closing statistics, aligned with tabs, would read badly in that spelling, and say
    // nothing that a dry run did.
    args.insert(std::ranges::find(args, "--"), "--stats=0");
    sink().report(events::ToolStarted{with_program("rclone", args)});
    process::Command command = process::inherited("rclone", args, m_env);
    command.err = process::Out::capture;
    auto exit = runner()(command);
    if (!exit) {
      return start_error(exit.error());
    }
    if (sink().tools() != events::Tools::tail) {
      for (const std::string_view line : text::lines(exit->err)) {
        sink().report(
            events::ToolOutput{events::Stream::err, text::escape_name(rclone::raw_name(line))});
      }
    }
    if (exit->code != 0) {
      return process::with_cause(process::failure("rclone", *exit), rclone::last_error(exit->err));
    }
    return {};
  }

  // The figures of one copy with its server-side copies apart: rclone counts them as transfers,
  // so their number and the sizes of their local files (the copy's source, of which a
  // server-side copy is the same size) come off what it says it sent.
  static transfer::Figures server_copies_apart(const std::vector<std::string>& args,
                                               const transfer::Figures& figures,
                                               const std::vector<std::string>& lines) {
    const bool single_file = args.front() == "copyto";
    const fs::path local(args.size() >= 2 ? args[args.size() - 2] : std::string());
    std::uint64_t copied = 0;
    std::uint64_t bytes = 0;
    for (const std::string& line : lines) {
      const auto name = transfer::server_copied(line);
      if (!name) {
        continue;
      }
      ++copied;
      std::error_code ec;
      const fs::path file = single_file ? local : local / rclone::raw_name(*name);
      if (const auto size = fs::file_size(file, ec); !ec) {
        bytes += size;
      }
    }
    return transfer::with_server_copies(figures, copied, bytes);
  }

  // `run_inherited`, keeping enough of rclone's last lines to read its closing statistics and
  // each of its lines about a server-side copy. The call is `announced` to the user ("$ rclone
  // …") or only started.
  Result<process::Exit> run_shown(const std::vector<std::string>& args, std::string_view what,
                                  bool announced = false) {
    SKARVEL_TRY_ASSIGN(process::Exit exit, run_tool(args, announced));
    if (exit.code != 0) {
      return failure_of(what, exit);
    }
    return exit;
  }

  // `what` failed, in rclone's last words.
  static Error failure_of(std::string_view what, const process::Exit& exit) {
    return process::with_cause(
        process::failure(what, exit),
        rclone::last_error(fmt::format("{}", fmt::join(exit.err_tail, "\n"))));
  }

  // A copy of a backup, as `run_call` runs it. With `on_unreadable = "keep"`, one whose only
  // faults are files and folders of its source that could not be read is a copy of the rest:
  // they are added to `unreadable`.
  Result<process::Exit> run_copy(const rclone::Invocation& planned,
                                 std::vector<std::string>& unreadable) {
    const rclone::Invocation call = with_progress(planned);
    SKARVEL_TRY_ASSIGN(process::Exit exit, run_tool(call.args, true));
    if (exit.code == 0) {
      return exit;
    }
    // The local operand stands before the destination, at the end.
    if (target().on_unreadable == "keep" && exit.signal == 0 && planned.args.size() >= 2) {
      const std::string& source = planned.args[planned.args.size() - 2];
      if (auto unread = rclone::only_unreadable(exit.err_collected, exit.err_tail, source)) {
        for (auto& path : *unread) {
          if (std::ranges::find(unreadable, path) == unreadable.end()) {
            unreadable.push_back(std::move(path));
          }
        }
        return exit;
      }
    }
    return failure_of("rclone", exit);
  }

  // `run_shown` without judging the exit.
  Result<process::Exit> run_tool(const std::vector<std::string>& args, bool announced) {
    sink().report(events::ToolStarted{with_program("rclone", args), announced});
    process::Command command = process::inherited("rclone", args, m_env);
    command.kept_lines = transfer::report_lines;
    command.collect_err = {std::string(transfer::server_copy_line),
                           std::string(rclone::denied_line)};
    // rclone redraws its meter in place only on a terminal of its own, and draws a new one
    // below the last every half second on a pipe. The meter is only asked for while our
    // standard output is a terminal, so no closed pipe can reach rclone there; what it says
    // on stderr (its statistics, its reason for failing) still comes through us.
    const auto options_end = std::ranges::find(args, "--");
    if (std::find(args.begin(), options_end, "--progress") != options_end) {
      command.out = process::Out::inherit;
    }
    auto exit = runner()(command);
    if (!exit) {
      return start_error(exit.error());
    }
    keep_tool_output(*exit);
    return std::move(*exit);
  }

  // Reports the start of a call of a backup (with rclone's progress meter on a copy when it is
  // asked for) and runs it.
  Result<process::Exit> run_call(const rclone::Invocation& planned) {
    const rclone::Invocation call = with_progress(planned);
    return run_shown(call.args, "rclone", true);
  }

  // A copy with rclone's progress meter when it is asked for; every other call as it is.
  rclone::Invocation with_progress(rclone::Invocation call) const {
    if (is_copy(call.args) && progress() == transfer::Progress::shown) {
      call.args = transfer::rclone_progress(std::move(call.args));
    }
    return call;
  }

  // Lists the root once: rclone's exit as it came. An s3 store's first listing finds out
  // quickly whether the endpoint can be reached at all (see s3::first_contact_args).
  Result<process::Exit> list_root() {
    SKARVEL_TRY(ready());
    const auto list = [&](const std::vector<std::string>& args) -> Result<process::Exit> {
      auto exit = runner()(process::captured("rclone", args, m_env));
      if (!exit) {
        return start_error(exit.error());
      }
      return std::move(*exit);
    };
    if (target().backend == Backend::s3 && !m_contacted) {
      m_contacted = true;
      SKARVEL_TRY_ASSIGN(process::Exit first,
                         list(s3::first_contact_args(rclone::list_args(target()))));
      if (first.code == 0 || first.code == rclone::directory_not_found ||
          s3::not_connected(first.err)) {
        note_reach(first);
        return first;
      }
    }
    SKARVEL_TRY_ASSIGN(process::Exit exit, list(rclone::list_args(target())));
    note_reach(exit);
    return exit;
  }

  // A listing is the first contact of every backup: one that could not reach the server at
  // all tells that the destination is absent; one that got an answer, that it is there.
  void note_reach(const process::Exit& exit) {
    m_absent = exit.code != 0 && rclone::unreachable(exit.err);
  }

  // Why a listing failed: what rclone said last, or how it ended when it said nothing.
  static std::string listing_failure(const process::Exit& exit) {
    std::string said = rclone::last_error(exit.err);
    return said.empty() ? process::failure("rclone", exit).message() : said;
  }

  // The content of the root. A root that does not exist yet (nothing was ever written there)
  // is empty; every other failure is an error naming the root and rclone's reason.
  Result<rclone::Listing> listing() {
    SKARVEL_TRY_ASSIGN(const process::Exit exit, list_root());
    if (exit.code == rclone::directory_not_found) {
      SKARVEL_TRY(check_key(false, ""));
      return rclone::Listing{};
    }
    if (exit.code != 0) {
      return Error::make("could not list {}: {}", rclone::root(target()), listing_failure(exit));
    }
    SKARVEL_TRY(check_key(true, text::lossy_utf8(exit.out)));
    return rclone::parse_listing(text::lossy_utf8(exit.out));
  }

  // Whether the snapshots at the destination are this target's to touch with the encryption
  // it has now (see key_check), from the listing of its root: asked once per store. A root
  // that shows its check file (encrypted) or a snapshot (unencrypted) settles it; otherwise the
  // destination folder is listed once (and, only when it holds a folder of the target's name
  // and the target is encrypted, that folder too).
  Result<void> check_key(bool found, std::string_view root_listing) {
    if (m_key_checked) {
      return {};
    }
    if (!rclone::is_encrypted(target())) {
      if (key_check::plain_needs_look(found, root_listing)) {
        SKARVEL_TRY_ASSIGN(const std::string dest, list_plain(key_check::dest_list_args(target())));
        SKARVEL_TRY(
            refused_as(key_check::Refusal::switched_off, key_check::judge_plain(target(), dest)));
      }
      m_key_checked = true;
      return {};
    }
    const auto state = key_check::from_root(found, root_listing);
    if (state == key_check::State::unknown) {
      SKARVEL_TRY_ASSIGN(const std::string dest, list_plain(key_check::dest_list_args(target())));
      SKARVEL_TRY_ASSIGN(
          const bool named_folder,
          refused_as(key_check::Refusal::unopened, key_check::judge_unopened(target(), dest)));
      if (named_folder) {
        SKARVEL_TRY_ASSIGN(const std::string plain,
                           list_plain(key_check::plain_list_args(target())));
        SKARVEL_TRY(refused_as(key_check::Refusal::switched_on,
                               key_check::judge_switched_on(target(), plain)));
      }
    }
    // Without a check file the note is written whether it is there or not (the same bytes);
    // with one, a backup looks for the note first.
    m_note = state == key_check::State::opens ? Note::unlooked : Note::missing;
    m_write_check = state != key_check::State::opens;
    m_key_checked = true;
    return {};
  }

  // `judged`, noting `refusal` when it is the judge's error (not a listing's).
  template <typename T> Result<T> refused_as(key_check::Refusal refusal, Result<T> judged) {
    if (!judged) {
      m_refusal = refusal;
    }
    return judged;
  }

  // The output of `lsf` with `args`; "" for a folder that is not there.
  Result<std::string> list_plain(const std::vector<std::string>& args) {
    auto exit = runner()(process::captured("rclone", args, m_env));
    if (!exit) {
      return start_error(exit.error());
    }
    note_reach(*exit);
    if (exit->code == rclone::directory_not_found) {
      return std::string();
    }
    if (exit->code != 0) {
      return Error::make("could not list {}: {}", args.back(), listing_failure(*exit));
    }
    return text::lossy_utf8(exit->out);
  }

  // On a local path rclone writes every folder 0755 and every file 0644, whatever the sources'
  // modes, so the target's folder (and each level of `dest` still missing) is made 0700 before
  // rclone writes into it: nothing in it is then open to other users. Folders that exist keep
  // their modes. An encrypted target's own folder gets its encrypted name from rclone, and one
  // made here in the clear would show the target's name: there only `dest` is made.
  Result<void> make_local_folder_private() const {
    const Target& t = target();
    if (t.backend != Backend::rclone || !text::trim(t.host).empty()) {
      return {};
    }
    const fs::path folder(rclone::base(t));
    return io::make_private_dirs(rclone::is_encrypted(t) ? folder.parent_path() : folder);
  }

  // Writes what the listing found missing: the note, then the check file (a new target, or
  // one from before there were check files, whose snapshots the key opens), or the note alone
  // where the key opens the check file but the note is gone.
  Result<void> write_key_check() {
    if (m_note == Note::unlooked) {
      SKARVEL_TRY_ASSIGN(const std::string dest, list_plain(key_check::dest_list_args(target())));
      m_note = key_check::has_note(target(), dest) ? Note::present : Note::missing;
    }
    if (m_note == Note::missing) {
      SKARVEL_TRY(write_key_file(key_check::note_write(target())));
      m_note = Note::present;
    }
    if (m_write_check) {
      SKARVEL_TRY(write_key_file(key_check::check_write(target())));
      m_write_check = false;
    }
    return {};
  }

  // The roots in a two-level listing of `remote`: the folders that hold folders named like
  // snapshots, or an owner file, which is read.
  Result<std::vector<Root>> roots_in(std::string_view listing, std::string_view remote,
                                     bool encrypted) {
    std::map<std::string, std::vector<std::string_view>> folders;
    std::set<std::string> owned;
    for (const auto raw : text::lines(listing)) {
      const std::string_view line = text::trim(raw);
      const std::size_t slash = line.find('/');
      if (slash == std::string_view::npos || slash == 0) {
        continue;
      }
      const std::string top(line.substr(0, slash));
      const std::string_view inner = line.substr(slash + 1);
      auto& inside = folders[top];
      if (inner.ends_with('/') && inner.find('/') == inner.size() - 1) {
        inside.push_back(inner.substr(0, inner.size() - 1));
      } else if (inner == owner::file_name) {
        owned.insert(top);
      }
    }
    std::vector<Root> roots;
    for (const auto& [name, inside] : folders) {
      Root root{.name = name, .encrypted = encrypted, .snapshots = snapshot::newest_first(inside)};
      if (owned.contains(name)) {
        const std::string path = fmt::format("{}{}{}/{}", remote, remote.ends_with(':') ? "" : "/",
                                             name, owner::file_name);
        SKARVEL_TRY_ASSIGN(const process::Exit exit, captured({"cat", path}));
        if (exit.code == 0) {
          root.owner = owner::parse(
              text::lossy_utf8(std::string_view(exit.out).substr(0, owner::max_file_bytes)));
        }
      }
      if (!root.snapshots.empty() || root.owner) {
        roots.push_back(std::move(root));
      }
    }
    return roots;
  }

  // rclone's exit status for a file that is not there.
  static constexpr int file_not_found = 4;

  std::string owner_path() const {
    return fmt::format("{}/{}", rclone::root(target()), owner::file_name);
  }

  Result<void> write_key_file(const key_check::Write& write) {
    process::Command command = process::captured("rclone", write.args, m_env);
    command.in = process::In::data;
    command.input = std::string(write.input);
    auto exit = runner()(command);
    if (!exit) {
      return start_error(exit.error());
    }
    if (exit->code != 0) {
      return Error::make("could not write the encryption check file {}: {}", write.args.back(),
                         listing_failure(*exit));
    }
    return {};
  }

  // The read-only listing of `verify`: one line for whether the remote answers.
  void check_remote(Checks& checks) {
    if (m_unread_secret) {
      checks.emplace_back(events::Finding{
          events::Level::info, fmt::format("remote: not tried without the {}", *m_unread_secret)});
      return;
    }
    const auto exit = list_root();
    if (!exit) {
      check(checks, false, "remote", exit.error().message());
      return;
    }
    if (exit->code != 0 && exit->code != rclone::directory_not_found) {
      check(checks, false, "remote", listing_failure(*exit));
      return;
    }
    const bool found = exit->code == 0;
    // The snapshots stored there are asked about as a backup asks, so that the key a backup
    // would refuse fails here too.
    if (auto keyed = check_key(found, text::lossy_utf8(exit->out)); !keyed) {
      if (m_refusal) {
        check(checks, false, key_check::verify_line(target(), *m_refusal));
      } else {
        check(checks, false, "remote", keyed.error().message());
      }
      return;
    }
    check(checks, true, found ? "remote reachable" : "remote reachable (no snapshots yet)");
  }

  // Removes every interrupted snapshot but `keep` (folder first, then marker) and returns the
  // names removed; problems only warn, a failed listing is silent.
  std::vector<std::string> clean_up(std::string_view keep) {
    const auto content = listing();
    if (!content) {
      return {};
    }
    return remove_stale(*content, keep);
  }

  // `clean_up` over a listing already made.
  std::vector<std::string> remove_stale(const rclone::Listing& content, std::string_view keep) {
    std::vector<std::string> removed;
    for (const auto& stale : content.stale) {
      if (stale.name == keep || !snapshot::is_timestamp(stale.name)) {
        continue;
      }
      if (stale.has_folder) {
        if (auto purged = purge_one(stale.name); !purged) {
          sink().report(events::Warning{fmt::format("could not remove interrupted snapshot {}: {}",
                                                    stale.name, purged.error())});
          continue;
        }
      }
      if (!run_inherited(rclone::marker_delete_args(target(), stale.name), "rclone")) {
        sink().report(
            events::Warning{fmt::format("could not remove marker {}.incomplete", stale.name)});
        continue;
      }
      removed.push_back(stale.name);
    }
    return removed;
  }

  // A batch of one name that is not a snapshot's, deleted as an unfinished snapshot: its marker
  // first, so that a purge cut short (a crash, a lost connection) leaves an interrupted
  // snapshot that no listing shows and the next cleanup removes; the marker goes last.
  static bool alone(const std::vector<std::string>& batch) {
    return batch.size() == 1 && !snapshot::is_timestamp(batch.front());
  }

  // Writes the markers of `names` in one call, from empty files in a private folder of ours.
  Result<void> mark(const std::vector<std::string>& names) {
    SKARVEL_TRY_ASSIGN(const paths::Scratch scratch, paths::Scratch::make("markers"));
    for (const auto& name : names) {
      SKARVEL_TRY(io::write_private(scratch.path() / (name + ".incomplete"), ""));
    }
    return run_inherited(rclone::markers_create_args(target(), scratch.path().string()), "rclone");
  }

  Result<void> purge_one(std::string_view name) {
    return run_inherited(rclone::prune_args(target(), name), "rclone purge");
  }

  Result<restore::Kind> kind_of(std::string_view name, std::string_view path) {
    auto exit =
        runner()(process::captured("rclone", rclone::stat_args(target(), name, path), m_env));
    if (!exit) {
      return start_error(exit.error());
    }
    return rclone::read_stat(*exit, name, path);
  }

  // Compares the local folder with the snapshot folder `remote`. When rclone could not check
  // the hashes it listed, the comparison runs again reading every file back.
  Result<std::uint64_t> check_folder(const fs::path& local, std::string_view remote,
                                     rclone::CheckMode mode) {
    const auto run = [&](rclone::CheckMode how) -> Result<process::Exit> {
      auto exit = runner()(
          process::captured("rclone", rclone::check_args(target(), local, remote, how), m_env));
      if (!exit) {
        return process::start_reason(exit.error()).context("could not run rclone");
      }
      return std::move(*exit);
    };
    SKARVEL_TRY_ASSIGN(process::Exit exit, run(mode));
    // A storage that lists a hash but hands out none leaves rclone with sizes only, so a
    // same-size change would pass as verified; only reading the files back settles it.
    if (mode != rclone::CheckMode::download && rclone::hashes_unchecked(exit.err)) {
      SKARVEL_TRY_ASSIGN(exit, run(rclone::CheckMode::download));
    }
    return rclone::read_check(exit);
  }

  // What `remote` reports: from the cache beside the history while its answer is fresh and
  // was given by this rclone for this setup of the remote, else asked (and kept when read).
  std::optional<rclone::Features> features_of(const std::string& remote) {
    const auto key = cache_key(remote);
    if (key) {
      if (auto cached = features_cache::load(*key)) {
        return cached;
      }
    }
    const auto exit = runner()(process::captured("rclone", {"backend", "features", remote}, m_env));
    if (!exit || exit->code != 0) {
      return std::nullopt;
    }
    auto features = rclone::parse_features(exit->out);
    if (key && features) {
      features_cache::save(*key, *features);
    }
    return features;
  }

  // The cache key of `remote`; nothing without a cache folder or an rclone on PATH. The empty
  // configuration file of ours is rewritten on every start and counts as no file.
  std::optional<features_cache::Key> cache_key(const std::string& remote) const {
    if (!features_cache::folder()) {
      return std::nullopt;
    }
    auto rclone = features_cache::rclone_identity();
    if (!rclone) {
      return std::nullopt;
    }
    auto env = features_cache::inherited_rclone_env();
    for (const auto& pair : m_env) {
      if (!m_quiet_config || pair.first != "RCLONE_CONFIG") {
        env.push_back(pair);
      }
    }
    std::vector<std::string> files;
    if (!m_quiet_config) {
      for (const auto& file : rclone_config_candidates()) {
        files.push_back(file.string());
      }
    }
    return features_cache::Key{remote, std::move(*rclone), features_cache::setup_of(env, files)};
  }

  // What the target's remote reports, asked once per store.
  const std::optional<rclone::Features>& features() {
    if (!m_features) {
      m_features = features_of(rclone::features_remote(target()));
    }
    return *m_features;
  }

  // What the remote that holds the stored bytes reports, asked once per store.
  const std::optional<rclone::Features>& storage_features() {
    // Without encryption the two are one remote, asked once.
    if (rclone::storage_remote(target()) == rclone::features_remote(target())) {
      return features();
    }
    if (!m_storage_features) {
      m_storage_features = features_of(rclone::storage_remote(target()));
    }
    return *m_storage_features;
  }

  rclone::Env m_env;
  // What of the target's secrets `prepare` could not read ("password", …), for `verify`.
  std::optional<std::string_view> m_unread_secret;
  // What `survey` found at the destination for the backup that follows.
  std::optional<rclone::Listing> m_content;
  bool m_copy_dest = false;
  // Whether the remote removes a snapshot folder in one call, asked at the first deletion.
  std::optional<bool> m_purges;
  bool m_key_checked = false;
  // The first listing of an s3 store was made.
  bool m_contacted = false;
  // The last listing could not reach the server.
  bool m_absent = false;
  // Why the key check refused the destination, when it did.
  std::optional<key_check::Refusal> m_refusal;
  // `m_content` was listed to find the owner file, before a prune's clearing.
  bool m_listed_for_owner = false;
  // Whether the note is in the destination folder, as far as a backup needs to know.
  enum class Note { present, missing, unlooked };
  Note m_note = Note::present;
  bool m_write_check = false;
  // `m_env` names our own empty rclone configuration file.
  bool m_quiet_config = false;
  std::optional<std::optional<rclone::Features>> m_features;
  std::optional<std::optional<rclone::Features>> m_storage_features;
};

} // namespace

std::unique_ptr<Store> make_rclone_store(const Target& target, const process::Runner& runner,
                                         events::Sink& sink) {
  return std::make_unique<RcloneStore>(target, runner, sink);
}

} // namespace skarvel::store
