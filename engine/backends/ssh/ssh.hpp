#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"

namespace skarvel::ssh {

// Extra environment pairs for a child process, in order.
using Env = std::vector<std::pair<std::string, std::string>>;

// The file name of the askpass script, and its exact content: it prints SKARVEL_SSH_SECRET of
// the process that runs it and holds no secret itself.
inline constexpr std::string_view askpass_script_name = "askpass.sh";
inline constexpr std::string_view askpass_script =
    "#!/bin/sh\nprintf '%s\\n' \"$SKARVEL_SSH_SECRET\"\n";

// The askpass hand-off, asked before anything else in `main`: when SKARVEL_ASKPASS is present
// (any value) this process serves as an askpass program, and the answer is what it prints:
// SKARVEL_SSH_SECRET (when present; invalid UTF-8 replaced) and a newline, or nothing. Nothing
// at all when SKARVEL_ASKPASS is absent.
std::optional<std::string> askpass_answer();

// True when the target's `password` field, trimmed, is not empty (it is not resolved).
bool has_password(const Target& target);

// The ssh options of a target: port, key (with "~" expanded), host key policy, keep-alive,
// and the password options when a password is set.
std::vector<std::string> ssh_options(const Target& target);

// How long a login may take to reach the server and hear its greeting, as an ssh option: a host
// that accepts the connection and never answers fails then.
inline constexpr std::string_view connect_timeout = "ConnectTimeout=8";

// Arguments (without "ssh") for a short remote command: the options, BatchMode=yes unless a
// password is set, `connect_timeout`, the login and `command` as one argument.
std::vector<std::string> probe_command_args(const Target& target, std::string_view command);

// Arguments (without "ssh") for a long remote command: the options, the login, `command`.
std::vector<std::string> remote_command_args(const Target& target, std::string_view command);

// The remote shell for `rsync -e`: "ssh" and the options joined by spaces, and "-o
// ConnectTimeout=8" when the target shares no connection (a shared one was opened with it). An
// option that holds a space or a quote is single-quoted (rsync's own word rule, '' for a quote
// inside) so that it stays one word; every other option is written as it is.
std::string transport(const Target& target);

// The per-user directory of the askpass script: "skarvel" under XDG_RUNTIME_DIR (when it is an
// existing directory), else XDG_CACHE_HOME, else HOME/.cache; nothing when none is set.
std::optional<std::filesystem::path> askpass_dir();

// Puts the askpass script in place in `askpass_dir()` (a private directory of ours, created
// when missing; one that belongs to somebody else is refused) and returns its path. Errors:
// "no directory for the askpass helper (XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME are unset)",
// "could not prepare the askpass helper in {dir}" over the reason.
Result<std::filesystem::path> install_askpass();

// The environment that lets ssh read `secret` through the askpass script at `script`:
// SSH_ASKPASS, SSH_ASKPASS_REQUIRE=force, SKARVEL_SSH_SECRET and DISPLAY (ours when it is valid
// UTF-8, else ":0"; ssh only asks a helper when one is set).
Env askpass_env(const std::filesystem::path& script, std::string secret);

// A prepared, not yet started "ssh" child for a short remote command: probe arguments, `env`,
// stdin empty, stdout and stderr captured.
process::Command probe(const Target& target, std::string_view command, Env env);

// `line` (an ssh transport for `rsync -e`) with `options` appended, each written as `transport`
// writes the target's options.
std::string transport_with(std::string line, const std::vector<std::string>& options);

// Creates `dir` when missing and makes it ours alone (0700); one that is not a directory, or
// that belongs to somebody else, is refused. The error is the reason.
Result<void> make_private_dir(const std::filesystem::path& dir);

} // namespace skarvel::ssh
