#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/process.hpp"
#include "tests/support/run_env.hpp"

namespace skarvel::test {

// The rclone subcommands in the order they were started, read from an strace log of
// successful execve calls ("?" for an rclone started without one).
std::vector<std::string> rclone_starts(const std::filesystem::path& trace);

// How many times a program whose file is named `program` was started, read from an strace log
// of successful execve calls (the traced program's own start counts when its name matches).
std::size_t starts_of(const std::filesystem::path& trace, std::string_view program);

// Runs `skarvel -c {config} {args}` of `env` (with `extra` added) under strace, which stops it
// and its children at execve alone, writing its log to `trace`; the exit and the rclone
// subcommands it started. Under heavy load strace now and then loses track of a tracee
// ("strace: …" on stderr), which says nothing about the program: such a run is made once more.
std::pair<process::Exit, std::vector<std::string>>
traced_skarvel(const RunEnv& env, const std::vector<std::string>& args,
               const std::filesystem::path& trace, const EnvPairs& extra = {});

} // namespace skarvel::test
