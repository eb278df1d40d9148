#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/snapshot.hpp"

namespace skarvel::transfer {

using skarvel::DryRun;

// Whether a backup or restore shows the tool's own progress meter on our terminal.
enum class Progress { hidden, shown };

// How many last lines of a transfer tool's streams are kept: enough for rsync's whole --stats
// report (16 lines) and rclone's closing statistics behind a few last log lines.
inline constexpr std::size_t report_lines = 40;

// What one backup transferred: the regular files sent (or that a dry run would send), and the
// bytes of file data they hold; apart from them, the files copied on the server side from an
// earlier snapshot, which cost no upload, and the bytes they hold where the store counts them
// (nothing where it copies nothing on the server).
struct Figures {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t copied = 0;
  std::optional<std::uint64_t> copied_bytes;

  bool operator==(const Figures&) const = default;
  Figures& operator+=(const Figures& other) {
    files += other.files;
    bytes += other.bytes;
    copied += other.copied;
    if (other.copied_bytes) {
      copied_bytes = copied_bytes.value_or(0) + *other.copied_bytes;
    }
    return *this;
  }
};

// The rsync arguments (without "rsync") with "--info=progress2" (one meter for the whole
// transfer) added in front of the ssh transport, or of the "--" that ends the options when there
// is no transport.
std::vector<std::string> rsync_progress(std::vector<std::string> args);

// The rclone arguments (without "rclone") with "--progress" added in front of the "--" that ends
// the options (at the end when there is none).
std::vector<std::string> rclone_progress(std::vector<std::string> args);

// Reads rsync's --stats report: "Number of regular files transferred: N" and "Total transferred
// file size: S bytes", numbers with thousands separators (',' or '.') and sizes as
// --human-readable prints them ("0", "961", "1.50M": units of 1000, the decimal mark '.' or ',').
// Nothing when the report lacks either line.
std::optional<Figures> read_rsync_stats(std::string_view stdout_text);

// Reads rclone's closing statistics (written on stderr with -v): the last "Transferred:" line of
// bytes ("1.432 MiB / 1.432 MiB, 100%, …": binary units, rounded as rclone rounds them) and the
// "Transferred: N / M, …" count that follows it, 0 when rclone left that line out (nothing
// transferred). Nothing when there is no line of bytes.
std::optional<Figures> read_rclone_stats(std::string_view stderr_text);

// How far a transfer is, as one line of a tool's meter tells it.
struct Meter {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> files;
  std::optional<unsigned> percent;

  bool operator==(const Meter&) const = default;
};

// One line of rsync's --info=progress2 meter ("1.24M  45%  1.23MB/s  0:00:01 (xfr#12,
// to-chk=3/20)", sizes as for `read_rsync_stats`): the bytes so far, the percentage and the
// files transferred ("xfr#"). Nothing for any other line.
std::optional<Meter> read_rsync_meter(std::string_view line);

// One "Transferred:" line of bytes of rclone's statistics ("1.432 MiB / 2 MiB, 71%, …"): the
// bytes so far, the total and the percentage. Nothing for any other line, the line of counts
// among them.
std::optional<Meter> read_rclone_meter(std::string_view line);

// The end of rclone's -v line for a file it copied on the server side instead of uploading it.
inline constexpr std::string_view server_copy_line = ": Copied (server-side copy)";

// The file an rclone line ending in `server_copy_line` names (as rclone spells it, relative to
// the copy's destination), without the line's stamp and level; nothing for any other line.
std::optional<std::string_view> server_copied(std::string_view line);

// `sent` (rclone's statistics, which count a server-side copy as a transfer) with the server-side
// copies apart: `copied` files holding `copied_bytes` are taken out of the files and bytes sent
// (never below 0) and counted as copied, with the bytes they hold.
Figures with_server_copies(Figures sent, std::uint64_t copied, std::uint64_t copied_bytes);

// A wall time for people, in whole seconds (rounded down): "0s", "12s", "1m 12s", "1m 0s",
// "2h 5m" (seconds are left out from an hour on).
std::string duration(std::chrono::milliseconds elapsed);

// A count with ',' between each group of three digits: "7", "1,204", "12,345,678".
std::string count(std::uint64_t n);

} // namespace skarvel::transfer
