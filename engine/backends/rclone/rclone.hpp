#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"

namespace skarvel::rclone {

// Environment pairs added to an rclone child, in order.
using Env = std::vector<std::pair<std::string, std::string>>;

using skarvel::DryRun;

// One planned tool call of a backup run: the program ("rclone") and its arguments.
struct Invocation {
  std::string program;
  std::vector<std::string> args;

  bool operator==(const Invocation&) const = default;
};

// The unencrypted rclone root of a target: ":ftp:{dest without leading/trailing /}/{name}" for
// ftp; "{trimmed host}:{dest without trailing /}/{name}" for a named remote; and
// "{dest without trailing /}/{name}" (a local path) when the host is blank.
std::string base(const Target& target);

// True when the trimmed `crypt_password` reference is not empty (whatever it resolves to).
bool is_encrypted(const Target& target);

// The rclone root all snapshots of a target live under: "kcrypt:{name}" for an encrypted
// target, `base` otherwise.
std::string root(const Target& target);

// The folder (or file) name one source gets inside a snapshot: the last component of the
// source with "~" expanded, trailing slashes ignored, invalid UTF-8 replaced by U+FFFD; "data"
// when there is no last component ("/", a path ending in "..").
std::string basename(std::string_view source);

// A name as rclone lists and logs it, turned back into the name itself: rclone writes each
// control character of a name as its Unicode picture (LF as U+240A "␊", NUL as U+2400, DEL as
// U+2421) and a picture that is part of the name behind the quote U+201B "‛". Other text is
// left as it is.
std::string raw_name(std::string_view listed);

// A name (or a path of names) in rclone's own spelling, the reverse of `raw_name`: what a path
// given to rclone must hold to reach a file whose name has a control character.
std::string spelled(std::string_view raw);

// "obscure", "-": the secret is fed on stdin, never on the command line.
std::vector<std::string> obscure_args();

// The secrets of a target in the form rclone reads from its environment (`rclone obscure`).
// A salt is only there when one is set and not empty.
struct Obscured {
  std::string ftp_password;              // ftp targets: the obscured password (or empty one)
  std::string s3_secret_key;             // s3 targets: the secret access key (not obscured)
  std::string crypt_password;            // encrypted targets
  std::optional<std::string> crypt_salt; // encrypted targets with a salt

  bool operator==(const Obscured&) const = default;
};

// The pairs every rclone child of the target gets: the RCLONE_FTP_* connection of an ftp
// target or the RCLONE_S3_* one of an s3 target (`s3::env`), then the RCLONE_CONFIG_KCRYPT_* crypt
// remote of an encrypted one.
Env env(const Target& target, const Obscured& secrets);

// root + "/" + name.
std::string snapshot_path(const Target& target, std::string_view name);
// root + "/" + name + ".incomplete": the marker of an unfinished snapshot.
std::string incomplete_marker(const Target& target, std::string_view name);
// "touch" and the marker path.
std::vector<std::string> marker_create_args(const Target& target, std::string_view name);
// "deletefile" and the marker path.
std::vector<std::string> marker_delete_args(const Target& target, std::string_view name);

// What a remote reports through `rclone backend features`.
struct Features {
  bool copy = false;               // "Features"."Copy" is true: copies on the server side
  bool keeps_mod_times = false;    // "Precision" is below rclone's "not supported" value
  std::vector<std::string> hashes; // the "Hashes" names (strings only), in reported order
  bool purge = false;              // "Features"."Purge" is true: a folder goes whole in one call

  bool operator==(const Features&) const = default;
};

// Reads `backend features` output; nothing when it is not a JSON object. Missing members or
// members of another type read as false.
std::optional<Features> parse_features(std::string_view json);

// The remote whose features are asked: "kcrypt:", ":ftp:", "{host}:" or the local root.
std::string features_remote(const Target& target);

// True when `--copy-dest` gives correct snapshots on a remote with these features: it copies
// on the server and keeps modification times. Without times rclone judges files by size alone
// and would copy the old content of a same-size change from the previous snapshot. False when
// the remote could not be asked.
bool copy_dest_safe(const std::optional<Features>& features);

// The remote that holds the stored bytes: for an encrypted target the remote the crypt remote
// wraps (":ftp:{dest}", "{host}:{dest}" or the local dest), otherwise `features_remote`.
std::string storage_remote(const Target& target);

// The rclone filter arguments ("--exclude=GLOB", in order) that leave out of a copy of one
// source what rsync's `--exclude=PATTERN` leaves out of it, so that a snapshot holds the same
// files on every backend. rsync matches against the path from its transfer root, which begins
// with `top`: the source folder's own name for a source named without a trailing slash, empty
// when rsync copies the folder's contents. A pattern without '/' matches a name at any depth; a
// trailing '/' matches folders only; a leading '/' anchors at the transfer root; any other '/'
// or a "**" matches the path there or below; a matched folder takes everything under it along.
// `*`, `?` and `[...]` never match '/', `**` does (rsync compares bytes, rclone characters).
// A "- " in front is dropped. Nothing for an include ("+ ...") and for a pattern that matches
// no name; "--exclude=**" for one that matches `top` itself, which rsync then leaves out whole.
std::vector<std::string> exclude_filters(std::string_view pattern, std::string_view top);

// One copy call per source, in order: "copy" for a directory (or missing) source, "copyto" for
// a regular file; "--dry-run", "-v", "--links" (symbolic links are stored as ".rclonelink"
// files), for folders "--create-empty-src-dirs" and the `exclude_filters` of every exclude
// pattern, "--bwlimit=", "--copy-dest" from `previous` (its folder of the source's name for a
// folder, the snapshot itself for a file), "--", the local path, the path inside the snapshot.
std::vector<Invocation> backup_cmds(const Target& target, std::string_view name,
                                    const std::optional<std::string>& previous, DryRun dry_run);

// One interrupted snapshot: its marker exists, perhaps with (part of) its folder.
struct Stale {
  std::string name;
  bool has_folder = false;

  bool operator==(const Stale&) const = default;
};

// The content of an rclone root: folders that are not interrupted snapshots (not filtered by
// the snapshot-name rule), and the interrupted snapshots, both in listing order.
struct Listing {
  std::vector<std::string> snapshots;
  std::vector<Stale> stale;
  bool owned = false; // the root holds an owner file (`owner::file_name`)

  bool operator==(const Listing&) const = default;
};

// "lsf" and the root.
std::vector<std::string> list_args(const Target& target);

// Reads `rclone lsf` output: folders end in "/", markers in ".incomplete" (only those named
// like a snapshot count), the owner file is noted, other files are ignored. Lines are trimmed, CR
// LF accepted.
Listing parse_listing(std::string_view text);

// The whole call list of a backup into snapshot `name`: marker, copies, marker removal (no
// markers in a dry run). The previous snapshot is the newest folder of `content` named like a
// snapshot, used only when `copy_dest` is true. Error: "snapshot {name} already exists on the
// target — the clock went back or two runs started within one second; nothing was written"
// when the root already holds that name.
Result<std::vector<Invocation>> run_cmds(const Target& target, const std::string& name,
                                         const Listing& content, bool copy_dest, DryRun dry_run);

// rclone's exit status for a directory that does not exist: a root never written to yet.
inline constexpr int directory_not_found = 3;

// What rclone said last on stderr, for a failure's message: the last non-empty line, without
// its "YYYY/MM/DD HH:MM:SS " stamp, its level ("ERROR : ", "NOTICE: ", …) and rclone's own
// "Failed to create file system for "{remote}": " lead-in; the NOTICE of a missing rclone
// configuration file does not count. Empty when nothing is left.
std::string last_error(std::string_view stderr_text);

// True when rclone's stderr says that the server could not be reached at all: a connection
// that was refused, timed out or had no route ("dial tcp 127.0.0.1:8080: connect: connection
// refused", "… i/o timeout", "… no route to host", "… network is unreachable"), or a host
// name that did not resolve ("dial tcp: lookup nas.invalid … no such host"). A server that
// answered and refused (a login, a full disk, a missing folder) was reached, and is not.
bool unreachable(std::string_view stderr_text);

// How each of rclone's lines about a source it could not read ends (and the lines that a
// copy keeps all of, however many there are, for `only_unreadable`).
inline constexpr std::string_view denied_line = ": permission denied";

// The files and folders under the local `source` that a failed copy (or copyto) of it could
// not read, in rclone's order, each once: from the lines of its stderr that end with
// `denied_line` (those of `denied`; the others are passed over), each "… ERROR : {name}: Failed to
// copy: failed to open source object: open {path}: permission denied" or "… ERROR : {name}: failed
// to open directory
// \"{name}\": open {path}: permission denied", or one of its "Attempt i/n failed with …" lines,
// and its last lines (`tail`, which end with "Failed to copy with {n} errors: last error was:
// …", or "Failed to copy: …" for one). Nothing when any other line tells of a fault (a
// destination that refused a write, a path outside `source`), or when the count of errors in
// the closing line is not the number of those paths (a fault of another kind).
std::optional<std::vector<std::string>> only_unreadable(const std::vector<std::string>& denied,
                                                        const std::vector<std::string>& tail,
                                                        std::string_view source);

// "purge" and the snapshot path.
std::vector<std::string> prune_args(const Target& target, std::string_view name);

// False when the storage of the target never copies on the server side, so that `backend
// features` need not be asked (`copy_dest_safe` would be false): a local path (blank host) or
// an FTP server, encrypted or not; rclone's local and FTP backends make no server-side copies,
// and crypt copies only where the storage it wraps does.
bool may_copy_on_server(const Target& target);

// True when a prune removes each snapshot with one `purge` instead of deleting them in
// `delete_args` batches: the target is on a named remote (`may_copy_on_server`) that removes
// a folder whole in one call, where a batch would delete every file of it on its own, one
// request each. A local path deletes files cheaply and a batch saves an rclone start per
// snapshot; FTP has no such call; a remote that could not be asked is deleted in batches.
bool purges_each(const Target& target, const std::optional<Features>& features);

// The most snapshots one `delete_args` call removes.
inline constexpr std::size_t delete_batch = 100;

// "delete", the root, "--rmdirs" and "--include=/{name}/**" for each of `names` (snapshot
// names, which hold no filter characters): one call that removes those snapshot folders whole,
// the files first and then the folders they leave empty; the filters keep every other entry of
// the root out of reach. Nothing for no names: without a filter the call would empty the root.
std::vector<std::string> delete_args(const Target& target, const std::vector<std::string>& names);

// The markers of several snapshots in one call: "copy" of the local folder `from` (which holds
// the empty files "{name}.incomplete") into the root, without listing the root first.
std::vector<std::string> markers_create_args(const Target& target, const std::string& from);

// "delete", the root and "--include=/{name}.incomplete" for each of `names`: the markers of
// those snapshots removed in one call. Nothing for no names (the call would empty the root).
std::vector<std::string> markers_delete_args(const Target& target,
                                             const std::vector<std::string>& names);

// "version": the probe of whether rclone is installed (run with no extra environment).
std::vector<std::string> version_args();

// How a snapshot folder is compared with a local folder.
enum class CheckMode {
  hash,     // `rclone check`: hashes the storage computes, compared with local ones
  crypt,    // `rclone cryptcheck`: the local files encrypted with the stored nonces, then hashed
  download, // `rclone check --download`: every file read back and compared byte for byte
};

// The comparison that really looks at content on this target. Without a hash the storage
// shares with the local disk (`storage` lists none, or could not be asked) a plain check would
// compare sizes only, and crypt stores no hashes of the plaintext: such targets download.
// An encrypted target on storage with hashes uses cryptcheck, any other target `check`.
CheckMode check_mode(const Target& target, const std::optional<Features>& storage);

// "check" (or "cryptcheck"), the local folder, the folder in the snapshot, "--one-way",
// "--links" (a link is compared as its target text), the `exclude_filters` of every exclude
// pattern of the target for that folder, then "--download" in download mode.
std::vector<std::string> check_args(const Target& target, const std::filesystem::path& local,
                                    std::string_view remote, CheckMode mode);

// True when `rclone check` says on stderr that a positive number of hashes "could not be
// checked": the storage listed a hash but delivered none, so only sizes were compared.
bool hashes_unchecked(std::string_view stderr_text);

// True when `rclone check` could check the hash of none of the files it found to match: all of
// its "N matching files" are among the "hashes could not be checked". The storage then hands out
// none of the hashes it lists, which a storage that hands out some (an S3 object uploaded in
// parts has no md5) does not.
bool no_hash_checked(std::string_view stderr_text);

// The count of the first stderr line of `rclone check` holding "differences found" with an
// unsigned decimal number (optional "+", below 2^64) as the last word in front of it; nothing
// when no line has one.
std::optional<std::uint64_t> parse_difference_count(std::string_view stderr_text);

// The result of one `rclone check`: the count when stderr gives one (the exit code is then not
// looked at), else 0 for exit 0, else the error "rclone check failed: {trimmed stderr}".
Result<std::uint64_t> read_check(const process::Exit& exit);

// The folder the target's root is in, as a remote: ":ftp:{dest}", "{host}:{dest}" or the local
// `dest` (the remote the crypt remote wraps).
std::string dest_remote(const Target& target);

} // namespace skarvel::rclone
