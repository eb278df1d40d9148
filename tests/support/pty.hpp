#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/process.hpp"

namespace skarvel::test {

// Runs the built skarvel with `args` in `cwd` on a pseudo-terminal of its own: its standard
// input, output and error are the terminal, as in an interactive shell. `env` is added to (or
// replaces in) this process's environment. The exit, with everything written to the terminal
// in `out` (the terminal's CR LF line ends turned back into LF); `err` stays empty. Throws when
// the terminal or the process could not be set up.
process::Exit run_on_pty(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::filesystem::path& cwd);

} // namespace skarvel::test
