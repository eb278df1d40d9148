#pragma once

#include <optional>
#include <string_view>
#include <vector>

// What commands of this program that were killed left behind (test folders of a probe,
// scratch folders, connection sockets), told apart from what running ones still use by the pid
// in each name.
namespace skarvel::leftovers {

// The prefix of our own folders under /tmp ("skarvel-{pid}-" and six characters of mkdtemp's),
// where a connection socket goes when the folders for short-lived files are no place for it.
inline constexpr std::string_view tmp_dir_prefix = "skarvel-";

// True while `pid` may be a running process of this program: it is alive and the kernel
// names it as it names us (or by a name starting "skarvel": the engine runs in other binaries
// of ours too), or its name cannot be read. Our own pid always is. A pid that is gone, or that
// a program of another name took over, is not.
bool running_instance(long pid);

// The pids for which `running_instance` holds (ours among them), ascending.
std::vector<long> running_instances();

// The pid in a leftover's name "{prefix}{pid}-…"; nothing when `name` is not made so.
std::optional<long> owner_pid(std::string_view name, std::string_view prefix);

// Removes from this user's folders for short-lived files what processes of this program that
// no longer run left there: scratch folders ("probe-{pid}-…", "markers-{pid}-…") and connection
// sockets ("cm-{pid}-…") in each folder `paths::runtime_or_cache_dir()` may name ("skarvel"
// under XDG_RUNTIME_DIR, under XDG_CACHE_HOME, in HOME/.cache), and our own socket folders
// "skarvel-{pid}-…" in /tmp. Problems are passed over: the next command tries again.
void clear_local();

// Removes from the open directory `dir_fd` the test folders of probes ("{probe::folder_prefix}
// {pid}-…") whose pid is not a running instance; links and files of such names stay.
void clear_probe_folders(int dir_fd);

} // namespace skarvel::leftovers
