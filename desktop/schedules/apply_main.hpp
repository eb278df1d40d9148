#pragma once

namespace skarvel::schedules {

// The whole of `skarvel-desktop --apply-schedules [-c FILE]`, without a window: finds the
// configuration as the command line does (-c, ./skarvel.toml, $SKARVEL_CONFIG, XDG), loads it
// (its warnings on stderr), finds the skarvel program (the one installed beside this program,
// else the first on PATH), applies the schedules and prints each step on stdout. Returns the
// exit status: 0 done, 1 with "error: {reason}" on stderr, 2 for a command line it rejects.
int apply_schedules(int argc, char** argv);

} // namespace skarvel::schedules
