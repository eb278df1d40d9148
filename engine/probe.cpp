/*
 * Finds out how well a destination can hold backups and words the result as findings with a level.
 * For a shell destination, `remote_script` makes a test folder and prints "key=value" lines, which
 * `read_remote` turns into a `RemoteAnswer` after checking the folder's place. `test_metadata`
 * then copies a file with an ACL and an extended attribute into such a folder and judges rsync's
 * exit. `remote_cleanup` needs the same target and leaf as the script, while `stale_cleanup` goes
 * by the pid in the folder name. rclone destinations are judged from their reported features
 * instead. No state is kept between calls.
 */
#include "engine/probe.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/io.hpp"
#include "engine/paths.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::probe {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view metadata_advice =
    "every backup will end in rsync exit 23 — put the destination on a file system that keeps "
    "them (ext4, xfs or btrfs, mounted with acl and user_xattr)";

std::string_view symbol(Level level) {
  switch (level) {
  case Level::works:
    return "✓";
  case Level::costs:
    return "⚠";
  case Level::fails:
    return "✗";
  }
  return "✗";
}

std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
  // The largest number of 19 digits, 9999999999999999999, still fits in 64 bits (the limit is
  // 18446744073709551615), so the loop cannot overflow. Longer input is refused even when leading
  // zeros make its value small.
  if (digits.empty() || digits.size() > 19) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string version_text(const std::array<int, 3>& version) {
  return fmt::format("{}.{}.{}", version[0], version[1], version[2]);
}

// Shifting instead of copying memory gives the low byte first on every host: 0x0102 becomes the
// bytes 02 01.
void put_le16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xffU));
  out.push_back(static_cast<char>((value >> 8U) & 0xffU));
}

void put_le32(std::string& out, std::uint32_t value) {
  for (unsigned shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xffU));
  }
}

// The kernel's form of an access ACL (system.posix_acl_access): version 2, then the entries in
// tag order. Owner rw, a named entry r for `uid`, group none, mask r, others none.
std::string access_acl(std::uint32_t uid) {
  // The id field of entries that name nobody; only the named user entry carries a real id.
  constexpr std::uint32_t undefined_id = 0xffffffffU;
  std::string acl;
  put_le32(acl, 2);
  const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    put_le16(acl, tag);
    put_le16(acl, perm);
    put_le32(acl, id);
  };
  entry(0x01, 6, undefined_id); // user::rw-
  // The named entry is what makes this a real ACL: with only owner, group and others the kernel
  // could express it as plain mode bits, and the test would prove nothing. A named entry in turn
  // requires the mask below.
  entry(0x02, 4, uid);          // user:uid:r--
  entry(0x04, 0, undefined_id); // group::---
  entry(0x10, 4, undefined_id); // mask::r--
  entry(0x20, 0, undefined_id); // other::---
  return acl;
}

} // namespace

bool report(console::Console& console, const std::vector<Finding>& findings) {
  bool passed = true;
  for (const auto& finding : findings) {
    console.out(fmt::format("  {} {}", symbol(finding.level), finding.text));
    // Only `fails` turns the verdict; a cost is printed and still passes. The loop goes on after a
    // failure so that every finding is shown, and an empty list passes.
    passed &= finding.level != Level::fails;
  }
  return passed;
}

std::string folder_name() {
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> pick;
  // With pid 4711 a name looks like ".skarvel-probe-4711-0a1b2c3d". `stale_cleanup` reads the pid
  // between the prefix and the next "-", so the order and the separator must stay in step with it.
  return fmt::format("{}{}-{:08x}", folder_prefix, ::getpid(), pick(device));
}

std::optional<std::array<int, 3>> parse_rsync_version(std::string_view output) {
  const auto all = text::lines(output);
  if (all.empty()) {
    return std::nullopt;
  }
  const std::string_view first = all.front();
  constexpr std::string_view word = "version ";
  // The first match is the program's own version: in "rsync  version 3.2.7  protocol version 31"
  // the later "version " is not reached, and the result is {3, 2, 7}.
  const auto at = first.find(word);
  if (!first.starts_with("rsync") || at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = text::trim_start(first.substr(at + word.size()));
  std::array<int, 3> version{0, 0, 0};
  for (std::size_t part = 0; part < version.size(); ++part) {
    std::size_t digits = 0;
    // Six digits at most keep each part within an int, and the digits test here is why the result
    // of `parse_unsigned` can be dereferenced below without a check.
    while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9') {
      ++digits;
    }
    if (digits == 0) {
      // "3.2" has no third number; a first number is needed.
      if (part == 0) {
        return std::nullopt;
      }
      break;
    }
    version[part] = static_cast<int>(*parse_unsigned(rest.substr(0, digits)));
    rest.remove_prefix(digits);
    // Anything but a dot ends the version, so "3.2.0pre1" reads as {3, 2, 0} and "3.2" leaves its
    // third part at 0.
    if (rest.empty() || rest.front() != '.') {
      break;
    }
    rest.remove_prefix(1);
  }
  return version;
}

Finding rsync_finding(std::string_view version_output) {
  if (text::trim(version_output).empty()) {
    return {Level::fails, "rsync does not run at the destination: every backup will fail — "
                          "install rsync there"};
  }
  const auto version = parse_rsync_version(version_output);
  if (!version) {
    // An unreadable version is a cost and not a failure: something answered, and it may well be
    // new enough.
    return {Level::costs,
            fmt::format("rsync at the destination did not tell its version ({}): "
                        "backups need 3.2.3 or newer",
                        text::lossy_utf8(text::trim(text::lines(version_output)[0])))};
  }
  // Arrays compare part by part from the left, so 3.10.0 counts as newer than 3.2.3, which a
  // comparison of the texts would get wrong.
  if (*version < mkpath_version) {
    return {Level::fails,
            fmt::format("rsync {} at the destination is older than 3.2.3 and cannot take "
                        "--mkpath: every backup will fail — install a newer rsync there",
                        version_text(*version))};
  }
  return {Level::works, fmt::format("rsync {} at the destination", version_text(*version))};
}

// Neither a copied nor a refused link is a failure: snapshots still get made, they only take the
// full size each time.
Finding link_finding(Link link) {
  switch (link) {
  case Link::same_file:
    return {Level::works, "hard links work: files unchanged since the last snapshot take no "
                          "new space"};
  case Link::copy:
    return {Level::costs, "hard links on the destination are copies: every snapshot is a full "
                          "copy and takes the whole size again"};
  case Link::refused:
    return {Level::costs, "the destination's file system refuses hard links: every snapshot is "
                          "a full copy and takes the whole size again"};
  }
  return {Level::costs, ""};
}

Finding folded_case_finding() {
  return {Level::fails, fmt::format("the destination's file system {}", folded_case)};
}

Finding metadata_finding(const process::Exit& exit) {
  if (exit.code == 0) {
    return {Level::works, "ACLs and extended attributes are kept"};
  }
  bool acl = false;
  bool xattr = false;
  const std::string said = text::to_lower_ascii(text::lossy_utf8(exit.err));
  // Both flags are gathered over all lines, since rsync may complain of ACLs and attributes on
  // separate ones. The text is lowercased first so that "ACL" matches as well.
  for (const auto line : text::lines(said)) {
    xattr |= line.find("xattr") != std::string_view::npos;
    acl |= line.find("acl") != std::string_view::npos;
  }
  if (acl && xattr) {
    return {Level::fails, fmt::format("the destination keeps neither ACLs nor extended "
                                      "attributes: {}",
                                      metadata_advice)};
  }
  if (acl) {
    return {Level::fails, fmt::format("the destination does not keep ACLs: {}", metadata_advice)};
  }
  if (xattr) {
    return {Level::fails,
            fmt::format("the destination does not keep extended attributes: {}", metadata_advice)};
  }
  std::string reason;
  const std::string decoded = text::lossy_utf8(exit.err);
  // Reached when neither word was found, as with a lost connection. Each match overwrites the one
  // before, so the last line that is neither blank nor rsync's closing "rsync error: " summary
  // gives the reason.
  for (const auto line : text::lines(decoded)) {
    if (!text::trim(line).empty() && !line.starts_with("rsync error: ")) {
      reason = std::string(text::trim(line));
    }
  }
  const Error failed = process::failure("rsync -aAX of a test file", exit);
  return {Level::fails,
          fmt::format("{}: every backup will fail",
                      reason.empty() ? failed.message() : fmt::format("{}: {}", failed, reason))};
}

// A cost, not a failure: the test could not be prepared here, which says nothing about the
// destination.
Finding metadata_untested(const Error& why) {
  return {Level::costs, fmt::format("ACLs and extended attributes not tested: {}", why)};
}

Finding free_space_finding(std::uint64_t bytes, std::string_view where) {
  return {Level::works, fmt::format("{} free at {}", text::byte_size(bytes), where)};
}

// The destination folder may not exist yet, so the script climbs to the nearest folder that does:
// with only /mnt/usb present, a `dest` of /mnt/usb/a/b is tested in /mnt/usb. The climb ends where
// `dirname` returns its own input. `mkdir` without -p refuses an existing name, so no foreign
// folder is reused, and "dir=" is printed straight after it so that the place is known even if a
// later step fails. Finding "A" when only "a" was made shows folded case. Doubled braces are
// literal ones for fmt.
std::string remote_script(const Target& target, std::string_view leaf) {
  // `-ef` is true only for two names of one file (same device and inode): a file system that
  // "links" by copying fails it.
  return fmt::format(
      "d={0}; while [ ! -d \"$d\" ]; do n=$(dirname -- \"$d\"); [ \"$n\" = \"$d\" ] && exit 1; "
      "d=$n; done; p=\"$d\"/{1}; mkdir -m 700 -- \"$p\" || exit 1; printf 'dir=%s\\n' \"$p\"; "
      ": > \"$p/a\"; if ln -- \"$p/a\" \"$p/b\" 2>/dev/null; then if [ \"$p/a\" -ef \"$p/b\" ]; "
      "then echo link=same; else echo link=copy; fi; else echo link=refused; fi; "
      "if [ -e \"$p/A\" ]; then echo case=folded; fi; "
      "printf 'rsync=%s\\n' \"$(rsync --version 2>/dev/null | head -n 1)\"; "
      "df -Pk -- \"$p\" 2>/dev/null | awk 'NR==2 {{print \"free=\" $4}}'",
      snapshot::shell_quote(target.dest), snapshot::shell_quote(leaf));
}

// Tries the leaf in `dest` and in every folder above it, so it needs no answer from
// `remote_script` and works when that answer was lost. `rm -f` passes over the places where the
// leaf is missing.
std::string remote_cleanup(const Target& target, std::string_view leaf) {
  return fmt::format("d={0}; while :; do rm -rf -- \"$d\"/{1}; n=$(dirname -- \"$d\"); "
                     "[ \"$n\" = \"$d\" ] && break; d=$n; done",
                     snapshot::shell_quote(target.dest), snapshot::shell_quote(leaf));
}

std::string stale_cleanup(const Target& target, const std::vector<long>& running) {
  // The pid is what follows the prefix up to the next "-"; a glob that matched nothing stays
  // as it is written and fails the digits test.
  std::string keep;
  // Each pid becomes one more alternative of the `case` pattern that skips a folder: 12 and 4711
  // give "*[!0-9]*|12|4711", so folders of running commands stay.
  for (const long pid : running) {
    keep += fmt::format("|{}", pid);
  }
  // For "/mnt/.skarvel-probe-4711-0a1b2c3d" the first expansion leaves "4711-0a1b2c3d" and the
  // second "4711". Only real directories are removed, not symbolic links. The prefix stands
  // outside the quotes, next to the glob, so it must stay free of characters special to the shell.
  return fmt::format("d={0}; while :; do for p in \"$d\"/{1}[0-9]*-*; do n=${{p##*/{1}}}; "
                     "n=${{n%%-*}}; case $n in *[!0-9]*{2}) ;; *) if [ -d \"$p\" ] && "
                     "[ ! -L \"$p\" ]; then rm -rf -- \"$p\"; fi ;; esac; done; "
                     "n=$(dirname -- \"$d\"); [ \"$n\" = \"$d\" ] && break; d=$n; done",
                     snapshot::shell_quote(target.dest), folder_prefix, keep);
}

Result<RemoteAnswer> read_remote(std::string_view output, const Target& target,
                                 std::string_view leaf) {
  RemoteAnswer answer;
  for (const auto raw : text::lines(output)) {
    const std::string_view line = text::trim_end(raw);
    // Splitting at the first "=" keeps a path that contains one whole. Lines without "=" and
    // unknown keys are passed over, so a login greeting does not spoil the answer.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    // The first "dir" line counts; for the other keys a later line replaces an earlier one.
    if (key == "dir" && answer.dir.empty()) {
      answer.dir = std::string(value);
    } else if (key == "link") {
      if (value == "same") {
        answer.link = Link::same_file;
      } else if (value == "copy") {
        answer.link = Link::copy;
      } else if (value == "refused") {
        answer.link = Link::refused;
      }
    } else if (key == "case") {
      answer.folds_case = value == "folded";
    } else if (key == "rsync") {
      answer.rsync = std::string(value);
    } else if (key == "free") {
      answer.free_kib = parse_unsigned(text::trim(value));
    }
  }
  // The folder must be our leaf in `dest` or in a folder above it: the rsync and the removal
  // go there, so an answer that names anything else is not followed.
  const std::string tail = "/" + std::string(leaf);
  const std::string_view dir = answer.dir;
  bool ours = dir.ends_with(tail);
  if (ours) {
    const std::string_view above =
        text::strip_trailing_slashes(dir.substr(0, dir.size() - tail.size()));
    const std::string_view dest = text::strip_trailing_slashes(target.dest);
    // The slash test keeps a mere common beginning from passing: for `dest` "/mnt/usb/a",
    // "/mnt/usb" is followed by "/" and is accepted, while "/mnt/us" is followed by "b" and is
    // not. "." is where the climb from a relative `dest` ends.
    ours = above.empty() || above == "." || above == dest ||
           (dest.starts_with(above) && dest.size() > above.size() && dest[above.size()] == '/');
  }
  // A script that stopped before printing "dir=" ends up here too, since an empty `dir` cannot end
  // with the leaf.
  if (!ours) {
    return Error("the destination did not say where it made the test folder");
  }
  return answer;
}

Result<fs::path> make_metadata_file(const fs::path& dir) {
  const fs::path file = dir / "probe-file";
  SKARVEL_TRY(io::write_private(file, "skarvel probe\n"), "could not write {}",
              text::lossy_utf8(file.native()));
  constexpr std::string_view value = "1";
  // The attribute and the ACL must be on the source file, or rsync would have nothing to carry
  // over and would succeed on any destination. An error here concerns this machine's file system,
  // and `test_metadata` reports it as untested.
  if (::setxattr(file.c_str(), "user.skarvel-probe", value.data(), value.size(), 0) != 0) {
    return Error::from_errno(errno).context("this machine's {} keeps no extended attributes",
                                            text::lossy_utf8(dir.native()));
  }
  const std::string acl = access_acl(static_cast<std::uint32_t>(::getuid()));
  if (::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    return Error::from_errno(errno).context("this machine's {} keeps no ACLs",
                                            text::lossy_utf8(dir.native()));
  }
  return file;
}

std::vector<std::string> metadata_args(const Target& target, const fs::path& file,
                                       std::string_view dir, rsync::Via via) {
  // -A and -X add ACLs and extended attributes to the archive mode. The timeout ends a transfer
  // that stalls for 60 seconds, so the probe does not hang on a dead connection.
  std::vector<std::string> args{"-aAX", "--protect-args", "--timeout=60"};
  rsync::append_transport(target, args, via);
  args.push_back(file.string());
  // The trailing slash makes rsync put the file inside `dir` under its own name.
  args.push_back(rsync::location(target, fmt::format("{}/", dir), via));
  return args;
}

Finding test_metadata(const process::Runner& runner, const Target& target, std::string_view dir,
                      rsync::Via via, const std::vector<std::pair<std::string, std::string>>& env) {
  // `made` must live until rsync has finished: dropping it removes the folder that holds the
  // source file. It goes on every return from here.
  auto made = paths::Scratch::make("probe");
  if (!made) {
    return metadata_untested(std::move(made).error());
  }
  const fs::path& scratch = made->path();
  Finding finding;
  if (auto file = make_metadata_file(scratch); !file) {
    finding = metadata_untested(file.error());
  } else {
    auto exit = runner(process::captured("rsync", metadata_args(target, *file, dir, via), env));
    // An rsync that cannot even be started here fails every backup, unlike a test file that could
    // not be made.
    finding = exit ? metadata_finding(*exit)
                   : Finding{Level::fails, rsync::start_error(exit.error()).message()};
  }
  return finding;
}

std::vector<Finding> rclone_findings(const Target& target,
                                     const std::optional<rclone::Features>& features,
                                     const std::optional<rclone::Features>& storage) {
  std::vector<Finding> findings;
  // Without features nothing is known of copies or times, so one finding stands for both.
  if (!features) {
    findings.push_back({Level::costs, "the remote did not report its features (rclone backend "
                                      "features failed): every snapshot may be a full copy"});
  } else {
    if (!features->copy) {
      // Copies are looked at before times: without them the times make no difference to the space
      // taken, and the second case is left for remotes that could copy but lack times.
      findings.push_back({Level::costs, "no server-side copies: every snapshot uploads every "
                                        "file again and takes the whole size"});
    } else if (!features->keeps_mod_times) {
      findings.push_back({Level::costs, "server-side copies are not used without modification "
                                        "times: every snapshot uploads every file again and "
                                        "takes the whole size"});
    } else {
      findings.push_back({Level::works, "server-side copies: files unchanged since the last "
                                        "snapshot are copied on the server, not uploaded"});
    }
    if (features->keeps_mod_times) {
      findings.push_back({Level::works, "modification times are kept"});
    } else {
      findings.push_back({Level::costs, "no modification times: restored files get the time of "
                                        "their upload, not their own"});
    }
  }
  if (rclone::check_mode(target, storage) == rclone::CheckMode::download) {
    findings.push_back({Level::costs, "no content hashes: `check` must download every file to "
                                      "compare it"});
  } else {
    // The first few names: a local disk lists every hash rclone knows.
    constexpr std::size_t shown = 3;
    // The dereference relies on `check_mode` answering `download` whenever `storage` is empty; a
    // change there must keep that.
    const auto& hashes = storage->hashes;
    // `min` keeps the end within the list: two hashes show both names, five show three and ", …".
    const std::vector<std::string> names(
        hashes.begin(),
        hashes.begin() + static_cast<std::ptrdiff_t>(std::min(shown, hashes.size())));
    findings.push_back(
        {Level::works, fmt::format("content hashes ({}{}): `check` compares without downloading",
                                   fmt::join(names, ", "), hashes.size() > shown ? ", …" : "")});
  }
  if (target.backend == Backend::s3) {
    findings.push_back({Level::costs, "empty folders are not kept"});
  }
  return findings;
}

std::optional<std::uint64_t> parse_about_free(std::string_view json) {
  // Malformed text gives a discarded value instead of an exception, and is answered with nothing
  // like any other unusable reply.
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  const auto free = doc.find("free");
  // Only a non-negative whole number counts: 1024 is taken, while -1, 1024.5, null and "1024" give
  // nothing, as does a remote that leaves "free" out.
  if (free == doc.end() || !free->is_number_unsigned()) {
    return std::nullopt;
  }
  return free->get<std::uint64_t>();
}

} // namespace skarvel::probe
