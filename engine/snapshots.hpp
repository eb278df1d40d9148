#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/events.hpp"
#include "engine/owner.hpp"
#include "engine/snapshot.hpp"
#include "engine/store.hpp"

namespace skarvel::snapshots {

// The snapshot protocol, written once for every backend: the order of a store's primitives and
// the rules they serve. A snapshot is listed only once it is complete; a deletion hides what it
// deletes before it purges it; a dry run calls no primitive that changes the destination.
// What happens is reported on the sink; errors are values, the step named.

// What a backup left known: the snapshot it made (or, on a dry run, would have made) and the
// complete snapshots, newest first, when the step that published it listed them on the way
// (nothing on a dry run, or where the backend does not learn them).
struct Made {
  std::string name;
  std::optional<std::vector<std::string>> listed;
  // The sources the snapshot lacks because they could not be read (`Store::unreadable`).
  std::vector<std::string> unreadable;
};

// Backs the sources of the store's target up into the new snapshot `name`: refuses missing
// sources ("Source not found on this machine: {sources}."), surveys the destination, refuses a
// snapshot root that another machine owns (`Store::check_owner`) and writes this machine's
// owner file into one that has none (not on a dry run, which writes nothing), clears
// the work of interrupted runs (`InterruptedRemoved` with `Phase::backup` when the backend
// counted some) and, once the work is begun, goes on from the newest (`Resumed`); then
// transfers and publishes (`SnapshotMade`). A dry run only surveys and transfers what would be
// sent (`NoSnapshot`). The first step that fails ends it with its error; nothing is listed then.
Result<Made> backup(store::Store& store, std::string_view name, DryRun dry_run, events::Sink& sink);

// Deletes the named snapshots (names from `list`), in the backend's batches: every snapshot of
// a batch is hidden, the hiding synced, then the batch purged (`SnapshotDeleted` for each).
// Stops at the first failure, or with "interrupted" between steps once a stop was requested
// (`process::stop_requested`).
Result<void> remove(store::Store& store, const std::vector<std::string>& names, events::Sink& sink);

// Refuses a retention table with a key it does not know: "target '{name}': unknown key
// '{key}' in [target.retention] — nothing is pruned until it is fixed (did you mean '{key}'?)",
// the question only where a known key is close. Both `prune`s refuse the same way first.
Result<void> retention_understood(const Target& target);

// True when the target has a retention policy: a `retention` record with a count above 0.
bool has_retention(const Target& target);

// Applies the retention policy of the store's target (nothing for a target without one, after
// `retention_understood`): unless a dry run, refuses a snapshot root that another machine owns
// (`Store::check_owner`) and
// clears the work of interrupted runs unless a dry run (`InterruptedRemoved` with
// `Phase::prune`), lists, plans (`PrunePlanned`) and, unless a dry run or nothing goes, deletes
// (`remove`, then `Pruned`) and appends the "prune" history entry ("deleted {}, kept {}") beside
// `config_path` (a history that cannot be written is a `Warning`). Kept whatever the policy
// says: the snapshot `latest` names (asked only when something would be deleted) and every
// snapshot dated more than a day after this machine's clock, each with a `Warning` "snapshot
// {name} is dated in the future — …". Errors: the listing's, the deletion's, and "interrupted"
// between steps once a stop was requested. Failures are not recorded here: callers do that.
Result<void> prune(const std::filesystem::path& config_path, store::Store& store, DryRun dry_run,
                   events::Sink& sink);

// `prune` right after `made` through the same store: the backup cleared the work of
// interrupted runs already, so there is no clearing; the plan works on the listing the backup
// learnt when there is one (else a new listing), and keeps `made.name` whatever the policy says.
Result<void> prune(const std::filesystem::path& config_path, store::Store& store, DryRun dry_run,
                   events::Sink& sink, const Made& made);

// What `adopt` would change at the store's snapshot root: this machine, the owner the root
// names now (nothing when it has none), its snapshots (newest first) and whether it is this
// machine's already. Changes nothing. Errors: the owner file's or the listing's.
struct AdoptState {
  owner::Owner me;
  std::optional<owner::Owner> found;
  std::vector<std::string> snapshots;
  bool mine = false;
};
Result<AdoptState> adopt_state(store::Store& store);

} // namespace skarvel::snapshots
