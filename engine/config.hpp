#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"

namespace skarvel {

enum class Backend { ssh, rclone, ftp, local, s3 };
enum class Frequency { hourly, daily, weekly };
// How an rsync-based target (SSH, local) makes its snapshots: copy-on-write subvolumes where
// the destination is btrfs and lets them be made and deleted, else hard links (`automatic`);
// always hard links; always subvolumes, refusing to run where that cannot be done.
enum class Snapshots { automatic, hardlinks, btrfs };

// The file spellings "ssh"/"rclone"/"ftp"/"local" (each backend's descriptor, see
// engine/backends.hpp) and "hourly"/"daily"/"weekly".
std::string_view to_string(Backend backend);
std::string_view to_string(Frequency frequency);
// "auto"/"hardlinks"/"btrfs".
std::string_view to_string(Snapshots snapshots);

// The backend a file spelling names (lower case, exactly), or nothing.
std::optional<Backend> parse_backend(std::string_view text);

// What a backend needs of a target's connection fields: a host to reach, a user to log in as,
// and whether it logs in at all (a local disk does not, and so needs no `host` key in the file).
// Also how it lands a source written with a trailing '/'.
struct Reach {
  bool needs_host = false;
  bool needs_user = false;
  bool logs_in = false;
  bool encrypts = false; // can hold rclone crypt snapshots (crypt_password, crypt_salt)
  // "a/" lands as "a/…" like "a" (rclone), rather than as its contents at the snapshot's top
  // (rsync).
  bool slash_keeps_folder = false;
  // can keep the files of several names in the sources as one file of several names
  // (hard_links)
  bool keeps_hard_links = false;
};
// What the backend's descriptor says of it.
Reach reach(Backend backend);

// A key of a target's retention table that the reader does not know.
struct UnknownRetentionKey {
  std::string shown;                     // the key as messages show it, quoted ("'keep_lats'")
  std::optional<std::string> suggestion; // the known key it is close to, if any

  bool operator==(const UnknownRetentionKey&) const = default;
};

// Keep tiers of a target; 0 switches a tier off, all four 0 keeps everything.
struct Retention {
  std::uint32_t keep_last = 0;
  std::uint32_t keep_daily = 0;
  std::uint32_t keep_weekly = 0;
  std::uint32_t keep_monthly = 0;
  // Keys of the table that were not understood, in file order; never written back. A misspelt
  // tier would leave the others to delete what it was meant to keep, so nothing is pruned
  // while there is one.
  std::vector<UnknownRetentionKey> unknown;

  bool operator==(const Retention&) const = default;
};

// One scheduled run, maintained by the desktop front-end; kept and written back unchanged.
struct Schedule {
  std::string name;
  std::string target;
  Frequency frequency = Frequency::daily;
  std::uint8_t minute = 0;
  std::uint8_t hour = 0;
  std::uint8_t weekday = 0;
  bool enabled = true;

  bool operator==(const Schedule&) const = default;
};

// One backup destination and what is copied to it. Fields in file order; engine/config_fields.hpp
// describes how each one is read and written, and each backend's descriptor which of them it
// reads.
// `password`, `crypt_password` and `crypt_salt` hold secret references, not secrets.
struct Target {
  std::string name;
  Backend backend = Backend::ssh;
  std::string host;
  std::string user;
  std::uint16_t port = 22;
  std::optional<std::string> key;
  std::string password;
  bool strict_host_key = false;
  std::string dest;
  std::string region; // s3: the region of the bucket (empty: the endpoint's default)
  std::vector<std::string> sources;
  std::vector<std::string> exclude;
  std::string vpn;
  std::string healthcheck;
  // A "/start" ping to `healthcheck` before each backup.
  bool healthcheck_start = false;
  std::string bwlimit;
  std::string crypt_password;
  std::string crypt_salt;
  // SSH: every step of a command goes through one shared connection (ssh's ControlMaster).
  bool ssh_multiplex = true;
  Snapshots snapshots = Snapshots::automatic;
  // What a source file or folder that cannot be read makes of the backup: "fail" (no snapshot)
  // or "keep" (the snapshot of everything else is kept and reported as partial).
  std::string on_unreadable = "fail";
  // A destination that may be absent (a drive not plugged in, a host out of reach): the target
  // is then skipped, not failed.
  bool optional = false;
  // rsync keeps a file of several names in the sources as one file of those names, in the
  // snapshot and on restore, rather than a copy for each name.
  bool hard_links = false;
  // The user's command lines run (by /bin/sh -c) before and after each backup of the target,
  // and how long each may run, in seconds.
  std::vector<std::string> before;
  std::vector<std::string> after;
  std::uint32_t hook_timeout = 3600;
  std::optional<Retention> retention;

  bool operator==(const Target&) const = default;

  // The key path with "~" expanded, or nothing when no key is set (the SSH agent is used).
  std::optional<std::filesystem::path> key_path() const;
  // "user@host", joined without anything else (an empty user gives "@host").
  std::string ssh_dest() const;
};

// Receives one warning of a load that goes on, as a line without a "warning: " prefix.
using ConfigWarn = std::function<void(std::string_view line)>;

// The whole configuration file.
struct Config {
  std::optional<bool> notify;
  std::vector<Target> targets;
  std::vector<Schedule> schedules;

  bool operator==(const Config&) const = default;

  // Reads, parses and validates the file. Each key it does not know is passed to `warn` as
  // "{path}:{line}: unknown key 'excludes' in target 'nas' (ignored) — did you mean
  // 'exclude'?", in file order and before any error; the key is then left out, and a later
  // `save` drops it. Errors: those of `config_file::read` (only a regular file of at most 1 MiB
  // that nobody but the user or root can have written); "invalid TOML in {path}" over the
  // reader's message; a validation message.
  static Result<Config> load(const std::filesystem::path& path, const ConfigWarn& warn = {});
  // Parses TOML text (no validation); the error is the reader's message.
  static Result<Config> parse(std::string_view text);

  // The file text in the pretty layout: keys in declaration order, defaults omitted.
  Result<std::string> render() const;
  // Renders and writes through `io::write_private`; "could not write {path}" on failure.
  Result<void> save(const std::filesystem::path& path) const;
  // `save` for a rewrite of the user's own file: the file as it was is kept as `{path}.bak`
  // first (`io::write_private_keeping_backup`); "could not write {path}" on failure.
  // With `kept`, the copy is what it makes of the previous text (see
  // `io::write_private_keeping_backup`).
  Result<void>
  save_keeping_backup(const std::filesystem::path& path,
                      const std::function<std::string(std::string_view previous)>& kept = {}) const;

  // The first rule that fails, as its one message; nothing when all rules hold.
  Result<void> validate() const;

  // The first target whose name equals `name` byte for byte, or null.
  const Target* target(std::string_view name) const;
  Target* target(std::string_view name);
};

} // namespace skarvel
