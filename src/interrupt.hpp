#pragma once

#include <csignal>

#include "engine/error.hpp"

namespace skarvel::interrupt {

// Takes over SIGINT and SIGTERM while it lives; `run` and `prune` hold one. The first signal
// is remembered and handed to the running tool (and to any tool started before the command
// notices) and to the companions beside it (a shared SSH connection), so the tool stops and
// the command can wind the current target down. A second
// signal ends the process at once, by that signal. A signal that was ignored when the guard
// was made (a job started with nohup) stays ignored. Dropping the guard restores the old
// handling. Guards do not nest.
class Guard {
public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

private:
  struct sigaction m_old_int {};
  struct sigaction m_old_term {};
  bool m_int_installed = false;
  bool m_term_installed = false;
};

// True once the first SIGINT or SIGTERM arrived under the current guard.
bool requested();

// After the command has noticed an interruption: tools started from now on run to their end
// again (bringing the VPN down, the failure ping of the interrupted target).
void wind_down();

// "interrupted": the detail recorded for the interrupted target and the command's error.
Error error();

// `error()` when an interruption was requested, else success: for the points between steps.
Result<void> checkpoint();

} // namespace skarvel::interrupt
