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
#include "engine/owner.hpp"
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

// A snapshot root found under a destination's `dest` (`Store::roots`): the name of the target
// whose snapshots it holds, or nothing for an encrypted root that the target's passphrase (none
// given, or another one) does not open; its snapshots, newest first (none known for such a
// root), and the owner its owner file names.
struct Root {
  std::optional<std::string> name;
  bool encrypted = false;
  std::vector<std::string> snapshots;
  std::optional<owner::Owner> owner;
  bool operator==(const Root&) const = default;
};

// The snapshot roots found under `dest`, sorted by name (the unopened encrypted ones last), and
// where they were looked for ("user@host:/backups", "/media/usb", "remote:backups").
struct Roots {
  std::string where;
  std::vector<Root> roots;
};

// One destination of snapshots, as the commands use it: opened once per target per command,
// it holds the target's resolved secrets and everything its backend does there. Command
// bodies and the snapshot protocol (engine/snapshots) call this interface and never ask which
// backend they have.
class Store {
public:
  Store(const Target& target, process::Runner runner, events::Sink& sink)
      : m_target(target), m_runner(std::move(runner)), m_sink(sink) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual ~Store() = default;

  const Target& target() const { return m_target; }

  // Success, or the error that kept `prepare` from finishing (a store opened with
  // `Secrets::reported`): every operation that needs what `prepare` resolves checks it first.
  Result<void> ready() const;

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

  // The snapshot roots under the target's `dest`, whatever the target's own name: the folders
  // that hold snapshots or an owner file and, where the backend encrypts, one unopened root for
  // each encryption note that no root opened with the target's passphrase accounts for. A `dest`
  // that does not exist holds none. Changes nothing. Error: `dest` could not be listed.
  virtual Result<Roots> roots() = 0;

  // The primitives of the snapshot protocol (engine/snapshots), which calls them in its order
  // and owns the rules they serve: sources checked first, nothing listed before it is
  // complete, hide before purge, a dry run that changes nothing. A backend only does each step.

  // What the backend's snapshots are like.
  struct Capabilities {
    bool has_latest = false; // a `latest` link that `publish` points at the new snapshot
    bool resumes = false;    // a transfer goes on from the work of the newest interrupted run
    bool hard_links = false; // unchanged files are hard links into the previous snapshot
  };
  virtual Capabilities capabilities() const = 0;

  // The configured sources (as configured) that are missing on this machine, for a backend
  // whose tool would copy nothing of them without a word; none for the others.
  virtual std::vector<std::string> missing_sources() const { return {}; }

  // Reads what a backup into snapshot `name` needs to know of the destination (that it is
  // there, what it holds); changes nothing. Errors: a destination that cannot take it, a name
  // that is taken, a listing that failed.
  virtual Result<void> survey(std::string_view name) = 0;

  // What clearing the work of interrupted runs did: the snapshot whose work was kept for the
  // transfer to go on from, how many interrupted snapshots were removed (where the backend can
  // tell) and the complete snapshots, newest first, when the same step listed them.
  struct Cleared {
    std::optional<std::string> resumed;
    std::size_t removed = 0;
    std::optional<std::vector<std::string>> listed;
  };

  // Before a transfer into `name`, under the lock: removes the work of interrupted runs, keeping
  // the newest where the backend resumes; problems with that only warn. An error when the
  // destination could not be made ready for the backup first (a private folder, the encryption
  // check file) — nothing is removed then.
  virtual Result<Cleared> clear_for(std::string_view name) = 0;

  // Makes what the transfer into `name` writes to (a private work directory, a marker), so
  // that nothing of it is listed as a snapshot. `resumed` (from `clear_for`) is cleared when
  // the backend starts afresh after all (work it cannot go on from).
  virtual Result<void> begin(std::string_view name, std::optional<std::string>& resumed) = 0;

  // Sends the sources into the work of `name` (going on from `resumed`'s work when given) and
  // prints the tool's lines; keeps what it sent for `transferred`. A dry run shows what would
  // be sent and writes nothing. Errors name the step and the tool's failure.
  virtual Result<void> transfer(std::string_view name, const std::optional<std::string>& resumed,
                                DryRun dry_run) = 0;

  // Turns the work of `name` into the snapshot (and points `latest` at it where there is one).
  // The complete snapshots, newest first, when the backend learnt them on the way (it listed
  // the destination in the same step), else nothing. Errors leave the work unlisted.
  virtual Result<std::optional<std::vector<std::string>>> publish(std::string_view name) = 0;

  // Whose the snapshot root is, from its owner file (`owner::file_name`, through the encryption
  // where the target has one), asked before a backup or a prune writes anything there: the
  // error `owner::foreign` when another machine than `me` owns it, `unowned` for a root without
  // one (new, or from before there were owner files). A backend that logs in asks with the
  // first step that follows instead (clearing interrupted work, or the finalize where that is
  // all), which then fails with that error before it changes anything, and answers `later`; it
  // writes `me` into a root without an owner with the finalize. Changes nothing.
  enum class Owned { mine, unowned, later };
  virtual Result<Owned> check_owner(const owner::Owner& me);

  // The owner that the snapshot root's owner file names; nothing when there is none (or it names
  // no machine). Changes nothing. Error: the file could not be read.
  virtual Result<std::optional<owner::Owner>> read_owner() = 0;

  // Writes `me` as the owner file of the snapshot root (the root made when missing), replacing
  // the one there: the first backup into a root without one, and `adopt`.
  virtual Result<void> write_owner(const owner::Owner& me) = 0;

  // Removes all the work that interrupted runs left behind, for a prune; problems only warn.
  virtual Cleared clear_interrupted() = 0;

  // The named snapshots (from `list`) in the batches their deletion takes, in order: each batch
  // is hidden, the hiding made durable, then purged. Error: a name the backend refuses.
  virtual Result<std::vector<std::vector<std::string>>>
  deletion_batches(const std::vector<std::string>& names);

  // Gives each snapshot of `batch` a name no listing shows, so that a deletion cut short leaves
  // only interrupted work behind. A backend that deletes a batch in one go hides it as the
  // first part of `purge`, and does nothing here.
  virtual Result<void> hide(const std::vector<std::string>& batch) = 0;

  // Makes the hiding of the last batch durable before anything of it is removed.
  virtual Result<void> sync_hidden() { return {}; }

  // Removes what `hide` left of `batch`. Stops with "interrupted" between removals when a stop
  // was requested.
  virtual Result<void> purge(const std::vector<std::string>& batch) = 0;

  // The snapshot `latest` names, on a backend that keeps such a link (SSH, local): nothing when
  // there is no link (yet) or the backend has none. Retention keeps it whatever its date says.
  // An error when the link could not be read.
  virtual Result<std::optional<std::string>> read_latest();

  // Compares snapshot `name` with the current sources by content, reporting what differs. The
  // number of differences; errors when the comparison itself failed.
  virtual Result<std::uint64_t> compare(std::string_view name) = 0;

  // Copies snapshot `name` (or each of `paths` inside it, checked by `restore::check_path`)
  // into the local directory `to` (absolute), reporting each tool call before it runs. A path
  // below a link of the snapshot is refused first (`check_no_link_above`), then `copy_out`
  // copies.
  Result<void> restore(std::string_view name, const std::vector<std::string>& paths,
                       const std::filesystem::path& to, DryRun dry_run);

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

  // The copy of `restore`, once the store is ready and no path goes through a link.
  virtual Result<void> copy_out(std::string_view name, const std::vector<std::string>& paths,
                                const std::filesystem::path& to, DryRun dry_run) = 0;

  // Refuses a restore of `paths` from snapshot `name` of which one lies below a link, which
  // would copy what the link points to now, outside the snapshot. Error: "'{path}' goes through
  // the link '{component}' in snapshot {name} — restore the link itself, or the folder it
  // points to".
  Result<void> check_no_link_above(std::string_view name, const std::vector<std::string>& paths);

  const process::Runner& runner() const { return m_runner; }
  events::Sink& sink() const { return m_sink; }
  // True when `runner` starts the real tools (muted or lined for the sink, as it may be): a
  // process started beside it, or one we talk with, is one its steps can use.
  bool real_tools() const { return m_real_tools; }
  // `command` with its output going where the sink wants the tools' output, as `runner` sends
  // it: for a process the store starts itself.
  process::Command for_tools(process::Command command) const;

  // Adds the check of `subject` to `checks` and returns `passed`.
  static bool check(Checks& checks, bool passed, std::string subject, std::string detail = {});
  // One check per configured source: it exists here (symbolic links followed). Then, for
  // each, the finding "{n} file(s) in {source} cannot be read by {user}: {first three}, …" (a
  // "⚠") when files or folders in it cannot be read by this user, looking for at most 10 s over
  // all sources (" (stopped looking after 10 s)" then). Unreadable sources do not fail the
  // check. True when all of them exist.
  bool check_sources(Checks& checks) const;

private:
  friend Result<std::unique_ptr<Store>> open(const Target&, const process::Runner&, events::Sink&,
                                             Secrets, secrets::TargetSecrets*);

  const Target& m_target;
  std::optional<Error> m_unprepared;
  bool m_real_tools = false;
  process::Runner m_runner;
  events::Sink& m_sink;

public:
  // Whether a backup's transfer and `restore` show the tool's own progress meter (hidden unless
  // set; the command asks for it only when our standard output is a terminal).
  void set_progress(transfer::Progress progress) { m_progress = progress; }

  // What the last backup's transfer sent, as the tool reported it: nothing before a backup, after
  // one that failed, or when the tool's report could not be read.
  const std::optional<transfer::Figures>& transferred() const { return m_transferred; }

  // The last lines the transfer tool of the last `backup` or `restore` wrote on its standard
  // error, oldest first (what a failure's report adds to its reason); empty before one ran.
  const std::vector<std::string>& tool_output() const { return m_tool_output; }
  // The source files and folders the last backup's transfer could not read, in the tool's
  // order, where the target keeps the snapshot of the rest (`on_unreadable = "keep"`): empty
  // otherwise.
  const std::vector<std::string>& unreadable() const { return m_unreadable; }

  // After a step failed: true when it failed because the destination is not there at all (a
  // drive that is not mounted, a host that cannot be reached), not because something failed
  // on it.
  virtual bool destination_absent() const { return false; }

protected:
  transfer::Progress progress() const { return m_progress; }
  void set_transferred(std::optional<transfer::Figures> figures) { m_transferred = figures; }
  void keep_tool_output(const process::Exit& exit) { m_tool_output = exit.err_tail; }
  void set_unreadable(std::vector<std::string> paths) { m_unreadable = std::move(paths); }

private:
  transfer::Progress m_progress = transfer::Progress::hidden;
  std::optional<transfer::Figures> m_transferred;
  std::vector<std::string> m_tool_output;
  std::vector<std::string> m_unreadable;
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
