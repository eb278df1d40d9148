#pragma once

#include <string>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"

namespace skarvel {

// True when the target has a retention policy: a `retention` record with a count above 0.
bool has_retention(const Target& target);

// Applies the target's retention policy; prints its own "  prune: …" lines. Silent success for
// a target without a policy. Unless a dry run, first clears work left by interrupted runs (a
// problem there only warns), then lists the snapshots, plans, and deletes over ssh or with
// rclone; after deleting it appends the "prune" history entry ("deleted {}, kept {}") next to
// `config_path`. A dry run prints the plan and deletes nothing. Errors: the listing error; the
// askpass error; "could not start ssh for deletion" over the system's reason; "deletion failed
// (exit {code}): {stderr}"; the first rclone purge error; "interrupted" when SIGINT/SIGTERM
// came under an interrupt guard. Failures are not recorded here: callers do that.
Result<void> prune_target(const std::string& config_path, const Target& target, DryRun dry_run,
                          const process::Runner& runner = process::default_runner());

} // namespace skarvel
