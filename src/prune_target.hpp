#pragma once

#include <string>
#include <string_view>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/events.hpp"
#include "engine/snapshot.hpp"
#include "engine/store.hpp"

namespace skarvel {

// True when the target has a retention policy: a `retention` record with a count above 0.
bool has_retention(const Target& target);

// Applies the retention policy of the store's target, reporting its plan and deletion on
// `sink`. Silent success for a target without a policy. Unless a dry run, first clears work
// left by interrupted runs, then lists the snapshots, plans, and deletes; after deleting it
// appends the "prune" history entry ("deleted {}, kept {}") next to `config_path`. A dry run
// reports the plan and deletes nothing. Errors: the listing's, the deletion's, and
// "interrupted" when SIGINT/SIGTERM came under an interrupt guard. Failures are not recorded
// here: callers do that.
Result<void> prune_target(const std::string& config_path, store::Store& store, DryRun dry_run,
                          events::Sink& sink);

// `prune_target` right after a backup through the same store: the backup has already removed
// the work of interrupted runs, so there is no cleanup, and the plan works on the listing the
// backup learnt (`Store::listed_by_backup`) when the store has one, else on a new listing.
// Events, history and errors as for `prune_target`.
Result<void> prune_after_backup(const std::string& config_path, store::Store& store, DryRun dry_run,
                                events::Sink& sink);

// `prune_after_backup` keeping `made`, the snapshot the run just made, whatever the policy says.
Result<void> prune_after_backup(const std::string& config_path, store::Store& store, DryRun dry_run,
                                events::Sink& sink, std::string_view made);

// `prune_target` after a backup: `made` (the snapshot the run just made, "" for none) is kept
// whatever the policy says. Both forms also keep the snapshot `latest` names (asked of the store
// only when something would be deleted) and every snapshot dated more than a day after this
// machine's clock, with a warning for each: "snapshot {name} is dated in the future — …".
Result<void> prune_target(const std::string& config_path, store::Store& store, DryRun dry_run,
                          events::Sink& sink, std::string_view made);

} // namespace skarvel
