#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/error.hpp"
#include "engine/events.hpp"
#include "engine/process.hpp"

// Running a FUSE view of snapshots in the foreground, and making sure it is gone afterwards.
namespace skarvel::mount {

// Success when `program` is an executable file in a directory of PATH; otherwise the error
// "could not find {program} — is it installed? (install it with: apt install {package} (or
// your package manager))".
Result<void> require_tool(std::string_view program, std::string_view package);

// Runs `command` (a FUSE file system in the foreground, on our own terminal, reported started by
// the caller) until it ends:
// unmounted from outside, or stopped by a signal we passed on. Should we die first, however we
// die, the tool gets SIGTERM and takes its view down itself. Whatever it left mounted at
// `dir` is then unmounted with `fusermount3 -u` (lazily when busy). Success when the tool
// ended cleanly or a stop was requested, after `Unmounted`; else "{what} failed (exit
// {code})" with what it said last; "{dir} is still mounted" when it could not be unmounted.
Result<void> run_foreground(const process::Runner& runner, events::Sink& sink,
                            const process::Command& command, std::string_view what,
                            const std::filesystem::path& dir);

// Reports `Mounting` of `count` snapshots at `dir`.
void announce(events::Sink& sink, std::size_t count, const std::filesystem::path& dir);

// True when `dir` is a mount point now, as /proc/self/mountinfo says.
bool mounted(const std::filesystem::path& dir);

// The folder `dir` (as given, relative or not) as the kernel names it, when it holds a dead
// view: an rclone or sshfs mount whose tool is gone, so that every look at it fails with
// "Transport endpoint is not connected". Nothing for any other folder, mounted or not.
std::optional<std::filesystem::path> dead_view(const std::filesystem::path& dir);

// Unmounts a dead view (see `dead_view`) at `dir` with `fusermount3 -u` (lazily when busy), so
// a new view can be mounted there, and reports it `Unmounted` (dead); nothing when `dir` holds
// none. "{dir} is still mounted — …" when it stays.
Result<void> clear_dead_view(const process::Runner& runner, events::Sink& sink,
                             const std::filesystem::path& dir);

} // namespace skarvel::mount
