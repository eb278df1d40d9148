#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/io.hpp"

namespace skarvel::lock {

// A held per-target lock: owns the open lock file, which is handed down to the children we start
// while it is held (`process::hand_down`), so that the lock outlives us as long as they do.
// Dropping it stops that, unlocks the file (errors ignored) and closes it; the empty file itself
// stays. Move-only.
class TargetLock {
public:
  explicit TargetLock(io::Fd fd) : m_fd(std::move(fd)) {}
  TargetLock(TargetLock&& other) noexcept = default;
  TargetLock& operator=(TargetLock&& other) noexcept;
  ~TargetLock();

private:
  void unlock() noexcept;

  io::Fd m_fd;
};

// The 64-bit FNV-1a hash of the bytes of `data`.
std::uint64_t fnv1a64(std::string_view data);

// The target name with every byte outside ASCII letters, digits, '-', '_' and '.' replaced by
// one '_' per character (a multi-byte UTF-8 character becomes a single '_').
std::string sanitize_name(std::string_view name);

// "Backend/host/port/dest/name" with the host trimmed and trailing slashes of dest removed.
// Two targets with the same identity share one lock.
std::string identity(const Target& target);

// The most bytes of the sanitized name a lock file name holds.
inline constexpr std::size_t max_readable_name = 200;

// "skarvel-{sanitized name, cut after `max_readable_name` bytes}-{16 hex digits of the identity
// hash}.lock".
std::string file_name(const Target& target);

// Takes the target's lock without waiting, in the file `file_name(target)` of the lock directory:
// `paths::cache_dir()` (created, and made 0700), else the temporary directory itself (TMPDIR
// when set and not empty, else /tmp). Errors: "could not open lock file {path}" or
// "could not lock {path}" over the system's reason, and, when another process holds it,
// "target '{name}' is busy — another Skarvel run (CLI or desktop app) is already backing up
// or pruning it".
Result<TargetLock> acquire(const Target& target);

// Whether some process holds the target's lock at this moment, found without taking it (a probe
// that took it, even briefly, could make a run starting then fail as busy): the lock file's
// device and inode looked up in `/proc/locks`. False when there is no lock file. Error: "could
// not read /proc/locks" over the system's reason.
Result<bool> held(const Target& target);

// Whether the text of `/proc/locks` lists a lock held (not one waited for) on the file with
// the device numbers `major`:`minor` and inode `inode`.
bool lists_lock(std::string_view proc_locks, unsigned major, unsigned minor, std::uint64_t inode);

// A note kept beside the target's lock (the lock file's name with ".clean" for ".lock"), written
// under the lock, that this machine's last run on the target left its destination with no
// unfinished work, as the destination `key` names it (the backend's own description of where
// the snapshots are). `take_clean` reads and removes it at once: true only when it was there,
// is a regular file of ours and holds exactly `key`. A backend takes it before it starts any new
// work there, so a run cut short at any point afterwards leaves no note, and the next run clears
// as without one. Failures only leave no note: a missing note costs the clearing step, never a
// snapshot.
void mark_clean(const Target& target, std::string_view key);
bool take_clean(const Target& target, std::string_view key);

// `mark_clean` and `take_clean` for a note of another `kind` (the lock file's name with
// ".{kind}" for ".lock"): something the last command learnt of the destination `key` names,
// for the next one only.
void mark_note(const Target& target, std::string_view kind, std::string_view key);
bool take_note(const Target& target, std::string_view kind, std::string_view key);

} // namespace skarvel::lock

namespace skarvel {
using lock::TargetLock;
} // namespace skarvel
