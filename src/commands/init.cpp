/*
 * Writes a commented example configuration to disk and tells the user what to do next. The text is
 * one raw string constant that is written without any substitution, so whatever is edited in it
 * appears unchanged in the user's file. The command's row settles the path, and the function
 * refuses to replace an existing entry unless it is told to.
 */
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "engine/io.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/table.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

// Written as is: a commented tour of every key, one ready SSH target and templates for the
// other backends. Loaded unchanged it is a valid config with the one target "nas".
constexpr std::string_view example_config =
    R"example(# skarvel.toml — one or more [[target]] blocks.
# Run `skarvel run --dry-run` when you're done editing.
#
# ── Secrets ──────────────────────────────────────────────────────────────────
# The secret fields (password, crypt_password, crypt_salt) say *where* the
# secret is, which need not be in this file:
#
#   password = "pebble7"         the secret itself — kept in this file
#   password = "env:FTP_PW"      read from the environment variable $FTP_PW
#   password = "keyring:"        read from the OS keyring (see below)
#   password = "literal:env:x"   the literal "env:x", for a secret that happens
#                                to start with one of the prefixes above
#
# `skarvel secrets migrate` moves the secrets in this file into the OS keyring
# and rewrites the fields as "keyring:". That keeps them out of this file — and
# so out of any backup, git repo or bug report that copies it.
#
#   NOTE: a keyring needs an unlocked desktop session. Scheduled backups run
#   from cron, which usually has none, so use "env:VAR" for those. Check with
#   `skarvel secrets check` run from the same environment as the schedule.
#   Keyring support is always built into skarvel; it needs a Secret Service provider
#   (the desktop keyring, e.g. GNOME Keyring or KWallet) to be running.
# ─────────────────────────────────────────────────────────────────────────────

# Show a desktop notification when a backup finishes (success or failure).
# Optional, default true. Set to false to silence them.
# notify = false

[[target]]
# Short name. Used as the folder on the target and with --target.
name = "nas"

# IP or hostname.
host = "192.168.1.50"

# SSH user.
user = "backup"

# SSH port. Optional, default 22.
port = 22

# Path to the private SSH key. Optional — omit to use ssh-agent.
key = "~/.ssh/backup_ed25519"

# Require the host key to already be in known_hosts (StrictHostKeyChecking=yes).
# Default false = accept-new: trust on first connect, reject if it changes.
# Recommended for password logins — accept-new leaves the *first* connection
# open to an impostor server capturing the password. Pin the key first with
# `skarvel verify` (or one manual `ssh user@host`), then enable this.
# strict_host_key = true

# Root directory on the target. Snapshots go to <dest>/<name>/<timestamp>/.
dest = "/volume1/backups"

# Files and directories on the client to back up.
sources = [
    "/home/ulvek/documents",
    "/home/ulvek/pictures",
]

# rsync exclude patterns. Optional.
exclude = [
    "*.tmp",
    "node_modules",
    ".cache",
]

# "Dead man's switch": a URL pinged after each backup of this target — the URL on
# success, <url>/fail on failure (the healthchecks.example.com convention). An uptime
# monitor then alerts you if a scheduled backup silently stops running. Optional.
# healthcheck = "https://healthchecks.example.com/ping/your-uuid-here"

# Bandwidth limit for transfers (rsync/rclone --bwlimit), e.g. "2M" or "500K".
# Empty/omitted = unlimited. Applies to backup and restore. Optional.
# bwlimit = "2M"

# Add more targets by copying the block:
# [[target]]
# name = "offsite"
# host = "backup.example.com"
# user = "ulvek"
# dest = "/srv/backups"
# sources = ["/home/ulvek/documents"]

# rclone backend (cloud, FTP, SMB, WebDAV ...). First run `rclone config` to
# create a remote, then set backend = "rclone" and host = the remote name.
# Works with e.g. ftp, sftp, smb, webdav, s3, drive, b2, ...
# [[target]]
# name = "cloud"
# backend = "rclone"
# host = "myremote"       # rclone remote (empty = local path)
# dest = "backups"        # path within the remote
# sources = ["/home/ulvek/documents"]
#
# [target.retention]
# keep_last = 7
# keep_monthly = 6

# FTP backend (credentials in the config, no rclone config needed):
# [[target]]
# name = "ftp"
# backend = "ftp"
# host = "ftp.example.com"
# user = "ulvek"
# password = "..."        # in this file (chmod 600) — or "keyring:" / "env:VAR",
#                         # see the Secrets note at the top
# port = 21
# dest = "backups"
# sources = ["/home/ulvek/documents"]
)example";

} // namespace

// Takes a plain path and not a ConfigFile, because the file is about to be created and need not be
// found or read first. The path is kept as the string the user gave, so the messages repeat it in
// that form.
Result<void> init(const std::string& config_path, const cli::Init& options) {
  const std::filesystem::path path(config_path);
  // With an error code passed in, symlink_status reports a failure through ec instead of throwing.
  // The call is the left operand of && below, so ec is filled before !ec reads it; swapping the
  // two would test a code that has not been set yet.
  std::error_code ec;
  // Any entry counts, a dangling symbolic link too; one that cannot be examined does not.
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
  // A path that could not be examined counts as not existing and passes this check, so the write
  // below is what reports the problem. With --force an existing entry goes on to the write as
  // well.
  if (exists && !options.force) {
    return Error::make("{} already exists — use --force to overwrite", config_path);
  }
  // A failure returns from here, so the two messages below appear only once the file has been
  // written. The path is added to the error because this is the step where a missing folder or a
  // lack of permission shows up.
  SKARVEL_TRY(io::write_private(path, example_config), "could not write {}", config_path);
  terminal().out(fmt::format("Wrote example config to {}", config_path));
  // Names the same dry run as the head of the example text, so the two should be changed together.
  terminal().out("Edit it, then run: skarvel run --dry-run");
  return {};
}

// A const object at namespace scope is private to its source file by default; extern gives this
// row external linkage, so that the command table can refer to it from another file.
extern const cli::Entry init_command = cli::command<cli::Init>(
    "init", "Write an example config to start from",
    [](cli::Options& options, cli::Init& record) {
      // The flag is off unless given, so a plain second init leaves an edited configuration as it
      // is.
      options.flag({"--force", {}, "Overwrite if the file already exists"}, record.force);
    },
    [](const cli::Cli& cli, const cli::Init& options) {
      // Uses the -c value directly instead of config_file(cli), whose lookup could settle on a
      // configuration that already exists somewhere else. Without -c the name is relative, so the
      // file lands in the current directory; with "-c other.toml" it is written to other.toml.
      return init(cli.config.value_or("skarvel.toml"), options);
    },
    "Path to the config file to write. Default: ./skarvel.toml");

} // namespace skarvel::commands
