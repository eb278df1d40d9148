#pragma once

#include <optional>

namespace skarvel::ssh {

// The askpass hand-off, run before anything else in `main`: when SKARVEL_ASKPASS is present
// (any value) this process serves as an askpass program. It writes SKARVEL_SSH_SECRET (when
// present; invalid UTF-8 replaced) and a newline to stdout and returns 0, the exit status;
// write errors are ignored. Returns nothing when SKARVEL_ASKPASS is absent.
std::optional<int> maybe_run_as_askpass();

} // namespace skarvel::ssh
