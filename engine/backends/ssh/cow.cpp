/*
 * Writes the shell text that makes, seals, removes and measures snapshots as btrfs subvolumes on
 * the server, and reads back what that text prints. The builders return text and run nothing
 * themselves. Answers come back as output lines that open with a mark: split parts them from the
 * ordinary output, read turns them into a Found, and usable decides from it whether subvolumes can
 * be used. The keys echoed by the shell text and those compared in read have to stay the same on
 * both sides.
 */
#include "engine/backends/ssh/cow.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::cow::over_ssh {
namespace {

// The shell functions every btrfs part uses. `sk_sub PATH`: PATH is a subvolume (the top folder
// of one has inode 256 on btrfs, and only there is that number kept for it). `sk_try KEY
// COMMAND…`: runs the command and prints "KEY ok", or "KEY no STATUS FIRST-LINE-OF-STDERR" and
// fails.
constexpr std::string_view functions =
    R"sh(M=.skarvel-btrfs; )sh"
    R"sh(sk_sub() { [ ! -L "$1" ] && [ "$(stat -c %i -- "$1" 2>/dev/null)" = 256 ] && )sh"
    R"sh([ "$(stat -f -c %T -- "$1" 2>/dev/null)" = btrfs ]; }; )sh"
    R"sh(sk_try() { sk_k=$1; shift; if sk_e=$("$@" 2>&1 >/dev/null); then echo "$M $sk_k ok"; )sh"
    R"sh(else sk_s=$?; printf '%s %s no %s %s\n' "$M" "$sk_k" "$sk_s" )sh"
    R"sh("$(printf '%s\n' "$sk_e" | head -n 1)"; return 1; fi; }; )sh";

// The trial in the empty folder "$sk_t" (left empty), as `cow::local::try_in` does it: a
// subvolume made, a file written, snapshotted, made read-only and back, and both deleted, the
// fast way and then the slow one. Sets sk_ok when every step needed works.
constexpr std::string_view trial =
    R"sh(sk_c=; sk_n=; sk_r=; sk_d=; sk_m=; )sh"
    R"sh(if command -v btrfs >/dev/null 2>&1; then )sh"
    R"sh(sk_try create btrfs subvolume create "$sk_t/cow-a" && sk_c=1 && )sh"
    R"sh(echo 'copy-on-write test' > "$sk_t/cow-a/f" && )sh"
    R"sh(sk_try snapshot btrfs subvolume snapshot "$sk_t/cow-a" "$sk_t/cow-b" && sk_n=1 && )sh"
    R"sh(sk_try ro btrfs property set -ts "$sk_t/cow-b" ro true && )sh"
    R"sh(sk_try rw btrfs property set -ts "$sk_t/cow-b" ro false && sk_r=1; )sh"
    R"sh(if [ -n "$sk_n" ]; then sk_try delete btrfs subvolume delete "$sk_t/cow-b" && sk_d=1; fi; )sh"
    R"sh(if [ -n "$sk_c" ] && rm -rf -- "$sk_t/cow-a" "$sk_t/cow-b" 2>/dev/null; then sk_m=1; )sh"
    R"sh(echo "$M emptied ok"; fi; )sh"
    R"sh(else echo "$M tool missing"; fi; )sh"
    R"sh(if [ -n "$sk_r" ] && { [ -n "$sk_d" ] || [ -n "$sk_m" ]; }; then sk_ok=1; fi; )sh";

bool is_ok(std::string_view value) { return value == "ok"; }

// "{what} failed (exit STATUS): SAID" of a "no STATUS SAID" answer, or "" for "ok".
std::string failure_of(std::string_view value, std::string_view what = "btrfs") {
  // "no 1 ERROR: denied" becomes "btrfs failed (exit 1): ERROR: denied", and a bare "no 1" becomes
  // "btrfs failed (exit 1)". A value of another form gives "", which the callers take as no
  // failure.
  if (!value.starts_with("no ")) {
    return "";
  }
  std::string_view rest = value.substr(3);
  const auto space = rest.find(' ');
  const std::string_view status = rest.substr(0, space);
  const std::string_view said =
      space == std::string_view::npos ? std::string_view{} : text::trim(rest.substr(space + 1));
  return said.empty() ? fmt::format("{} failed (exit {})", what, status)
                      : fmt::format("{} failed (exit {}): {}", what, status, said);
}

} // namespace

Split split(std::string_view out) {
  Split parts;
  // The blank belongs to the head, so a line that merely begins with the same letters as the mark
  // stays in the ordinary output. The mark has to equal the M set in the shell functions, or the
  // answers would end up there too.
  const std::string head = fmt::format("{} ", mark);
  for (const auto line : text::lines(out)) {
    // The trimmed line serves for the comparison and the marked text, while ordinary lines are
    // kept with their trailing blanks. An answer with an empty value, such as the mark and "fs ",
    // arrives as just "fs", which read accepts.
    const std::string_view trimmed = text::trim_end(line);
    if (trimmed == mark) {
      // A bare mark becomes an empty entry; usage_cmd prints one ahead of btrfs's own figures.
      parts.marked.emplace_back();
    } else if (trimmed.starts_with(head)) {
      parts.marked.emplace_back(trimmed.substr(head.size()));
    } else {
      parts.rest += line;
      parts.rest += '\n';
    }
  }
  return parts;
}

Found read(const std::vector<std::string>& marked) {
  Found found;
  Allowed& allowed = found.allowed;
  bool ro = false;
  bool rw = false;
  // Keeps the first failure, since later steps often fail because of it. An "ok" yields "" and so
  // leaves the reason open for a later step.
  const auto why = [&](std::string_view value, std::string_view what = "btrfs") {
    if (allowed.why.empty()) {
      allowed.why = failure_of(value, what);
    }
  };
  for (const auto& line : marked) {
    const std::string_view view = line;
    const auto space = view.find(' ');
    const std::string_view key = view.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view{} : view.substr(space + 1);
    if (key == "fs") {
      found.fs = std::string(value);
      allowed.on_btrfs = value == "btrfs";
    } else if (key == "at") {
      found.where = std::string(value);
    } else if (key == "user") {
      found.user = std::string(value);
    } else if (key == "latest-subvolume") {
      found.latest_subvolume = true;
    } else if (key == "tool") {
      // Set directly, whatever the value: the trial prints this line in place of its btrfs steps,
      // so there is no step failure to preserve.
      allowed.why = "btrfs is not installed there — install btrfs-progs";
    } else if (key == "folder") {
      why(value, "mkdir");
    } else if (key == "create") {
      allowed.create = is_ok(value);
      why(value);
    } else if (key == "snapshot") {
      allowed.snapshot = is_ok(value);
      why(value);
    } else if (key == "ro") {
      ro = is_ok(value);
      why(value);
    } else if (key == "rw") {
      rw = is_ok(value);
      why(value);
    } else if (key == "delete") {
      // A failed delete adds no reason, because the slow way, reported under "emptied", can still
      // make the folder usable.
      allowed.delete_fast = is_ok(value);
    } else if (key == "emptied") {
      allowed.delete_emptied = is_ok(value);
    } else if (key == "work") {
      found.work = std::string(value);
    } else if (key == "work-folder") {
      // The value reads "no 1 PATH", and dropping its first 5 characters leaves the path: "no 1
      // /srv/box" gives "/srv/box". The min keeps substr from throwing on a shorter value.
      found.work_error = fmt::format("could not make the snapshot root {}",
                                     value.substr(std::min(value.size(), std::size_t{5})));
    } else if (key == "work-seal" || key == "work-snapshot" || key == "work-create") {
      // The shell stops at the first of these steps that fails, so a sealing error is not
      // overwritten by one from the snapshot step.
      if (!is_ok(value)) {
        const std::string_view step = key == "work-seal" ? "could not make the snapshot "
                                                           "`latest` names read-only"
                                      : key == "work-snapshot"
                                          ? "could not snapshot the snapshot "
                                            "`latest` names"
                                          : "could not create the work subvolume";
        found.work_error = fmt::format("{}: {}", step, failure_of(value));
      }
    } else if (key == "several-names") {
      found.several_names = true;
    } else if (key == "unsealed") {
      found.unsealed = std::string(value);
    }
  }
  // Both directions are needed: finalize_cmd makes a finished snapshot read-only, and before_move
  // has to make it writable again.
  allowed.read_only = ro && rw;
  return found;
}

// A `latest` that is already a subvolume settles it alone, because prepare_cmd then skips the
// trial and the flags it would set stay false. Otherwise each needed step must have worked, with
// either of the two ways to delete.
bool usable(const Found& found) {
  const Allowed& a = found.allowed;
  return found.latest_subvolume || (a.on_btrfs && a.create && a.snapshot && a.read_only &&
                                    (a.delete_fast || a.delete_emptied));
}

// The order matters: the caller's clearing runs first, then the file system is looked at, then the
// trial runs if `latest` is no subvolume, and the work subvolume is made last, just when sk_ok is
// set. A `latest` link counts only if it holds a plain name; one that is empty, has a '/' or
// starts with '.' is ignored, so it can't lead out of the root.
std::string prepare_cmd(const Target& target, std::string_view name, std::string_view resume_line,
                        std::string_view leaf) {
  const std::string root = snapshot::snapshot_root(target);
  std::string line(functions);
  // W is not joined to R, so the steps that use it come after the cd into R.
  line +=
      fmt::format("R={}; W={}; ", snapshot::shell_quote(root),
                  snapshot::shell_quote(fmt::format("{}{}", snapshot::incomplete_prefix, name)));
  // The clearing as it runs alone; its first line is the work folder it kept.
  line += fmt::format("sk_out=$( ( {} ) ); sk_st=$?; printf '%s\\n' \"$sk_out\"; "
                      "sk_k=$(printf '%s\\n' \"$sk_out\" | head -n 1); ",
                      resume_line);
  // The folder the snapshots are made in, or the nearest one above it that exists.
  line +=
      R"sh(sk_at=$R; while [ ! -d "$sk_at" ]; do sk_p=$(dirname -- "$sk_at"); )sh"
      R"sh([ "$sk_p" = "$sk_at" ] && break; sk_at=$sk_p; done; )sh"
      R"sh(sk_fs=$(stat -f -c %T -- "$sk_at" 2>/dev/null); )sh"
      R"sh(echo "$M fs $sk_fs"; echo "$M at $sk_at"; echo "$M user $(id -un)"; )sh"
      R"sh(if [ "$sk_fs" = btrfs ]; then sk_ok=; sk_l=; )sh"
      R"sh(if [ -L "$R/latest" ]; then sk_l=$(readlink -- "$R/latest"); )sh"
      R"sh(case $sk_l in ''|*/*|.*) sk_l= ;; esac; fi; )sh"
      R"sh(if [ -n "$sk_l" ] && sk_sub "$R/$sk_l"; then echo "$M latest-subvolume"; sk_ok=1; )sh";
  // mkdir runs without -p, so it fails if the name is taken. The trial and the rm -rf after it are
  // inside this branch and therefore touch just a folder this run made.
  line +=
      fmt::format(R"sh(else sk_t="$sk_at"/{}; if sk_try folder mkdir -m 700 -- "$sk_t"; then )sh",
                  snapshot::shell_quote(leaf));
  // The trial works in sk_t and answers through sk_ok, so it has to stand after the mkdir that
  // sets up the one and before the test of the other.
  line += trial;
  line += R"sh(rm -rf -- "$sk_t"; fi; fi; )sh";
  // The work subvolume: kept, resumed from the kept work, a snapshot of `latest`, or new.
  line +=
      R"sh(if [ -n "$sk_ok" ]; then )sh"
      R"sh(if ! { mkdir -p -m 700 -- "$R" && cd -- "$R"; }; then )sh"
      R"sh(echo "$M work-folder no 1 $R"; )sh"
      R"sh(elif sk_sub "$W"; then )sh"
      R"sh(if [ -n "$sk_k" ]; then rm -rf -- "$sk_k"; fi; echo "$M work kept"; )sh"
      R"sh(else rm -rf -- "$W"; )sh"
      R"sh(if [ -n "$sk_k" ] && sk_sub "$sk_k" && mv -- "$sk_k" "$W"; then )sh"
      R"sh(echo "$M work resumed"; )sh"
      R"sh(else if [ -n "$sk_k" ]; then rm -rf -- "$sk_k"; fi; )sh"
      R"sh(if [ -n "$sk_l" ] && sk_sub "$sk_l"; then )sh"
      R"sh(sk_try work-seal btrfs property set -ts "$sk_l" ro true && )sh"
      R"sh(sk_try work-snapshot btrfs subvolume snapshot "$sk_l" "$W" && )sh"
      R"sh(echo "$M work snapshot"; )sh"
      R"sh(else sk_try work-create btrfs subvolume create "$W" && echo "$M work created"; fi; )sh"
      R"sh(fi; fi; )sh"
      R"sh(if sk_sub "$W"; then chmod 700 -- "$W"; )sh"
      R"sh(if [ -n "$(find "$W" \( -type f -links +1 -o -type d ! -perm -u+rx \) )sh"
      R"sh(-print -quit 2>/dev/null)" ]; then echo "$M several-names"; fi; fi; fi; fi; )sh"
      R"sh(exit $sk_st)sh";
  // The exit status is that of the caller's clearing, saved in sk_st before any btrfs step. A
  // failed btrfs step therefore shows in the marked lines and not in the status.
  return line;
}

std::string finalize_cmd(const Target& target, std::string_view name,
                         std::string_view finalize_line, Mode mode) {
  const std::string root = snapshot::snapshot_root(target);
  // The caller's line runs in braces, and if it fails the shell exits with its status before the
  // snapshot is touched. Sealing comes afterwards, as nothing could be written into a read-only
  // subvolume. If sealing fails, the line prints "unsealed" with the first line of the error and
  // still ends in true, so the finished snapshot counts as made.
  if (mode == Mode::btrfs) {
    return fmt::format(
        "{{ {} ; }} || exit; if ! sk_e=$(btrfs property set -ts {} ro true 2>&1 >/dev/null); "
        "then printf '%s unsealed %s\\n' {} \"$(printf '%s\\n' \"$sk_e\" | head -n 1)\"; fi; true",
        finalize_line, snapshot::shell_quote(fmt::format("{}/{}", root, name)), mark);
  }
  // In the other modes nothing is sealed; the line reports the root's file system under the key
  // "fs", which read uses to set on_btrfs.
  return fmt::format("{{ {} ; }} || exit; printf '%s fs %s\\n' {} \"$(stat -f -c %T -- {} "
                     "2>/dev/null)\"",
                     finalize_line, mark, snapshot::shell_quote(root));
}

// A fragment for a shell that has already set d to the folder being removed. It spells out the
// subvolume test because it does not carry sk_sub along. Direct children that are subvolumes are
// deleted, links are passed over, and errors are dropped. In an empty folder the pattern stays as
// it is, stat finds nothing by that name and the loop does nothing.
std::string before_removal() {
  return R"sh(if [ "$(stat -f -c %T -- "$d" 2>/dev/null)" = btrfs ]; then )sh"
         R"sh(for sk_s in "$d"/*; do if [ ! -L "$sk_s" ] && )sh"
         R"sh([ "$(stat -c %i -- "$sk_s" 2>/dev/null)" = 256 ]; then )sh"
         R"sh(btrfs subvolume delete "$sk_s" >/dev/null 2>&1; fi; done; fi; )sh";
}

// Expects the names to move as the shell's arguments, relative to the current folder. Sealed
// subvolumes among them are made writable first; if that fails, the shell exits with the error's
// status before it reaches whatever follows the fragment.
std::string before_move() {
  return R"sh(if [ "$(stat -f -c %T -- . 2>/dev/null)" = btrfs ]; then for sk_s in "$@"; do )sh"
         R"sh(if [ ! -L "$sk_s" ] && [ "$(stat -c %i -- "$sk_s" 2>/dev/null)" = 256 ]; then )sh"
         R"sh(btrfs property set -ts "$sk_s" ro false >/dev/null || exit; fi; done; fi; )sh";
}

// Expects p to hold an existing folder and runs the same trial as prepare_cmd in a new folder
// "cow" inside it. The closing true keeps a failed trial out of the exit status, so the result is
// read from the marked lines.
std::string probe_part() {
  std::string line(functions);
  line += R"sh(sk_fs=$(stat -f -c %T -- "$p" 2>/dev/null); echo "$M fs $sk_fs"; )sh"
          R"sh(echo "$M user $(id -un)"; if [ "$sk_fs" = btrfs ]; then sk_t="$p"/cow; )sh"
          R"sh(if sk_try folder mkdir -m 700 -- "$sk_t"; then )sh";
  line += trial;
  line += R"sh(rm -rf -- "$sk_t"; fi; fi; true)sh";
  return line;
}

// Uses btrfs's own count when at least one of the names is a subvolume, and find_line otherwise.
// grep -x compares whole lines, so inode 1256 is no match for 256. With no names stat prints
// nothing and find_line runs. The bare mark printed before the figures tells the reader which of
// the two answered.
std::string usage_cmd(const Target& target, const std::vector<std::string>& names,
                      std::string_view find_line) {
  const std::string root = snapshot::shell_quote(snapshot::snapshot_root(target));
  std::string quoted;
  for (const auto& name : names) {
    // Each name brings its own leading blank, which is what separates the first one from the "--"
    // it is pasted behind.
    quoted += ' ';
    quoted += snapshot::shell_quote(name);
  }
  // The paths are built from "." because the line has changed into the root by the time btrfs
  // runs.
  std::vector<std::string> du = du_args(names, ".");
  std::string du_line = "btrfs";
  for (const auto& arg : du) {
    du_line += ' ';
    du_line += snapshot::shell_quote(arg);
  }
  return fmt::format("if [ \"$(stat -f -c %T -- {0} 2>/dev/null)\" = btrfs ] && "
                     "(cd -- {0} && stat -c %i --{1} 2>/dev/null) | grep -qx 256; then "
                     "cd -- {0} || exit 2; sync -f -- . 2>/dev/null; echo {2}; {3}; else {4}; fi",
                     root, quoted, mark, du_line, find_line);
}

} // namespace skarvel::cow::over_ssh
