#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/events.hpp"
#include "engine/explore.hpp"
#include "engine/process.hpp"
#include "engine/secrets.hpp"
#include "engine/snapshot.hpp"
#include "engine/transfer.hpp"

namespace skarvel::store {

// Whether a secret that cannot be resolved stops `open` (every command that acts on the
// destination), or is kept in the store and reported where it is needed (`verify`, which
// shows each check on its own line).
enum class Secrets { required, reported };

using events::Checks;

// True when every check of `checks` passed and no finding failed ("⚠" does not count).
bool passed(const Checks& checks);

// Reports each of `checks` on `sink`, in order; `passed(checks)`.
bool report(events::Sink& sink, const Checks& checks);

// The argument vector of `program` run with `args`, as `ToolStarted` tells it.
std::vector<std::string> with_program(std::string program, const std::vector<std::string>& args);

// One destination of snapshots, as the commands use it: opened once per target per command,
// it holds the target's resolved secrets and everything its backend does there. Command
// bodies and pruning call this interface and never ask which backend they have.
class Store {
public:
  Store(const Target& target, process::Runner runner, events::Sink& sink)
      : m_target(target), m_runner(std::move(runner)), m_sink(sink) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual ~Store() = default;

  const Target& target() const { return m_target; }

  // The destination as headers show it: "user@host", "rclone {base}", "ftp user@host:dest",
  // "local {dest}/{name}".
  virtual std::string label() const = 0;

  // The destination's checks of `verify`, after the secret lines (the sources among them), in
  // order; `passed` tells whether every one passed.
  virtual Checks verify() = 0;

  // The complete snapshots, newest first: work directories, interrupted snapshots, `latest`
  // and anything not named like a snapshot are left out. A destination that holds nothing yet
  // is the empty list; a listing that failed is an error, never an empty list.
  virtual Result<std::vector<std::string>> list() = 0;

  // Backs the sources up into a new snapshot `name` and reports its progress, the tool's lines
  // included; nothing is listed as a snapshot before it is complete. A dry run shows what
  // would be sent and creates nothing. Errors name the step and the tool's failure.
  virtual Result<void> backup(std::string_view name, DryRun dry_run) = 0;

  // Removes the work that interrupted runs left behind; problems only warn. The number of
  // interrupted snapshots removed, where the backend can tell (else 0).
  virtual std::size_t clean_interrupted() = 0;

  // Deletes the named snapshots (names from `list`), in order. Stops at the first failure, or
  // with "interrupted" between deletions when a stop was requested.
  virtual Result<void> remove(const std::vector<std::string>& names) = 0;

  // Compares snapshot `name` with the current sources by content, reporting what differs. The
  // number of differences; errors when the comparison itself failed.
  virtual Result<std::uint64_t> compare(std::string_view name) = 0;

  // Copies snapshot `name` (or each of `paths` inside it, checked by `restore::check_path`)
  // into the local directory `to` (absolute), reporting each tool call before it runs.
  virtual Result<void> restore(std::string_view name, const std::vector<std::string>& paths,
                               const std::filesystem::path& to, DryRun dry_run) = 0;

  // Where the files of `source` (as configured) land inside a snapshot: a relative folder
  // ("Documents"), or "" for the snapshot's top.
  virtual std::string landing(std::string_view source) const = 0;

  // The entries of snapshot `name` (from `list`) below `path` (checked by
  // `restore::check_path`; "" for the top), one level or all, sorted by path; a `path` that
  // names a file gives that file alone. Changes nothing on the destination. Error: "no
  // '{path}' in snapshot {name}" when the snapshot does not hold it.
  virtual Result<std::vector<explore::Entry>> entries(std::string_view name, std::string_view path,
                                                      explore::Depth depth) = 0;

  // What differs between the snapshots `old_name` and `new_name` (from `list`), compared on
  // the destination where the backend can: files added, removed and changed (content, size or
  // modification time; mode too where the backend keeps it), sorted by path.
  virtual Result<std::vector<explore::Change>> changes(std::string_view old_name,
                                                       std::string_view new_name) = 0;

  // The space the named snapshots (from `list`) take, in that order, and their total on the
  // destination.
  virtual Result<explore::Usage> usage(const std::vector<std::string>& names) = 0;

  // Shows the named snapshots (from `list`) read-only under the existing directory `dir`
  // (absolute), one folder each, and keeps them there until the view is unmounted or a stop is
  // requested; nothing is left mounted when it returns. A backend whose snapshots are folders
  // of this machine says where they are and mounts nothing.
  virtual Result<void> mount(const std::filesystem::path& dir,
                             const std::vector<std::string>& names) = 0;

  // All entries of each snapshot of `names` (from `list`), in that order, as `entries` of its
  // top gives them: what `find` searches. The backends that can ask once for all of them do.
  virtual Result<std::vector<std::vector<explore::Entry>>>
  entries_of(const std::vector<std::string>& names);

  // The tests of `verify --probe`, after the checks of `verify`: what the destination can do
  // that backups rely on, one finding each (`probe::findings`). A test folder it makes there
  // (named `probe::folder_prefix`…, never a snapshot or a work directory) is removed on every
  // path, a stop request included. `passed` is false when a finding fails every backup.
  virtual Checks probe() = 0;

  // Removes the test folders that probes of processes no longer running left at the
  // destination (`probe::folder_prefix`…), where the backend makes them; problems are passed
  // over. On a backend that logs in, it goes with the next command sent there, so it costs no
  // login of its own.
  virtual void clear_stale_probes() {}

  // The snapshot `latest` names, on a backend that keeps such a link (SSH, local): nothing when
  // there is no link (yet) or the backend has none. Retention keeps it whatever its date says.
  // An error when the link could not be read.
  virtual Result<std::optional<std::string>> latest();

protected:
  // Resolves what the store needs before its first operation (secrets, environments), taking
  // each secret from `secrets`.
  virtual Result<void> prepare(secrets::TargetSecrets& held) = 0;

  // The first component above the last one of `path` (checked by `restore::check_path`) inside
  // snapshot `name` that is a symbolic link, as a path from the snapshot's top ("h/cur" for
  // "h/cur/report.txt"), each looked at without following a link; nothing when there is none,
  // also when a component is missing (the lookup that follows says so). An error when the
  // destination could not be asked.
  virtual Result<std::optional<std::string>> link_above(std::string_view name,
                                                        std::string_view path) = 0;

  // Refuses a restore of `paths` from snapshot `name` of which one lies below a link, which
  // would copy what the link points to now, outside the snapshot. Error: "'{path}' goes through
  // the link '{component}' in snapshot {name} — restore the link itself, or the folder it
  // points to".
  Result<void> check_no_link_above(std::string_view name, const std::vector<std::string>& paths);

  const process::Runner& runner() const { return m_runner; }
  events::Sink& sink() const { return m_sink; }

  // Success, or the error that kept `prepare` from finishing (a store opened with
  // `Secrets::reported`): every operation that needs what `prepare` resolves checks it first.
  Result<void> ready() const;

  // Adds the check of `subject` to `checks` and returns `passed`.
  static bool check(Checks& checks, bool passed, std::string subject, std::string detail = {});
  // One check per configured source: it exists here (symbolic links followed). True when all
  // of them do.
  bool check_sources(Checks& checks) const;

private:
  friend Result<std::unique_ptr<Store>> open(const Target&, const process::Runner&, events::Sink&,
                                             Secrets, secrets::TargetSecrets*);

  const Target& m_target;
  std::optional<Error> m_unprepared;
  process::Runner m_runner;
  events::Sink& m_sink;

public:
  // Whether `backup` and `restore` show the tool's own progress meter (hidden unless set; the
  // command asks for it only when our standard output is a terminal).
  void set_progress(transfer::Progress progress) { m_progress = progress; }

  // What the last `backup` transferred, as the tool reported it: nothing before a backup, after
  // one that failed, or when the tool's report could not be read.
  const std::optional<transfer::Figures>& transferred() const { return m_transferred; }

protected:
  transfer::Progress progress() const { return m_progress; }
  void set_transferred(std::optional<transfer::Figures> figures) { m_transferred = figures; }

private:
  transfer::Progress m_progress = transfer::Progress::hidden;
  std::optional<transfer::Figures> m_transferred;

public:
  // The complete snapshots, newest first, as the last `backup` or `clean_interrupted` through
  // this store left them, when it learnt them on its way (it listed the destination anyway) and
  // removed the work of interrupted runs: what `list` would say now, without asking the
  // destination again. Nothing when the store does not know (neither yet, a dry run, a backend
  // that does not learn them).
  virtual std::optional<std::vector<std::string>> listed_by_backup() const { return std::nullopt; }
};

// Opens the target's store: the only place that asks which backend a target has. With
// `Secrets::required` the error of a secret that cannot be resolved (or handed to the tool) is
// the result; with `Secrets::reported` the store is returned and reports it itself. Secrets come
// from `shared` when the command resolved them already (read once for both), else they are
// resolved here.
Result<std::unique_ptr<Store>> open(const Target& target, const process::Runner& runner,
                                    events::Sink& sink, Secrets policy = Secrets::required,
                                    secrets::TargetSecrets* shared = nullptr);

// For a command that holds the target's lock: removes what killed commands left behind, in
// this user's folders for short-lived files (`leftovers::clear_local`) and, unless a dry run,
// at the destination (`Store::clear_stale_probes`).
void clear_leftovers(Store& store, DryRun dry_run);

// The label of the target's store (see `Store::label`), without resolving anything.
std::string label(const Target& target);

} // namespace skarvel::store
