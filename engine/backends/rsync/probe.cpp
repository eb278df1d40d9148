/*
 * Judges whether a destination can take backups, from what its rsync prints about itself and from
 * a trial copy. The version output is parsed into three numbers and compared with the oldest
 * usable release. For the copy, a local file is given an extended attribute and a hand-built ACL,
 * rsync sends it into a folder of the destination, and the exit code and error text become a
 * finding. Trouble in making the file on this machine leaves the question open, while a copy that
 * fails counts against the destination.
 */
#include "engine/backends/rsync/probe.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "engine/io.hpp"
#include "engine/paths.hpp"
#include "engine/text.hpp"

namespace skarvel::rsync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view metadata_advice =
    "every backup will end in rsync exit 23 — put the destination on a file system that keeps "
    "them (ext4, xfs or btrfs, mounted with acl and user_xattr)";

// All three numbers are printed, so an output that says "3.2" is reported as 3.2.0.
std::string version_text(const std::array<int, 3>& version) {
  return fmt::format("{}.{}.{}", version[0], version[1], version[2]);
}

void put_le16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xffU));
  out.push_back(static_cast<char>((value >> 8U) & 0xffU));
}

// Shifting puts the low byte first whatever the byte order of the host: 2 becomes the bytes 02 00
// 00 00.
void put_le32(std::string& out, std::uint32_t value) {
  for (unsigned shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xffU));
  }
}

// The kernel's form of an access ACL (system.posix_acl_access): version 2, then the entries in
// tag order. Owner rw, a named entry r for `uid`, group none, mask r, others none.
std::string access_acl(std::uint32_t uid) {
  // Only the named entry refers to a user; the others fill the id field with all ones.
  constexpr std::uint32_t undefined_id = 0xffffffffU;
  std::string acl;
  // Five entries of 2 + 2 + 4 bytes follow this 4-byte header, so the whole value is 44 bytes
  // long.
  put_le32(acl, 2);
  const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    put_le16(acl, tag);
    put_le16(acl, perm);
    put_le32(acl, id);
  };
  entry(0x01, 6, undefined_id); // user::rw-
  entry(0x02, 4, uid);          // user:uid:r--
  entry(0x04, 0, undefined_id); // group::---
  // The kernel rejects an ACL that has a named entry but no mask. The mask also takes the place of
  // the group bits in the file's mode, so it shows there as r.
  entry(0x10, 4, undefined_id); // mask::r--
  entry(0x20, 0, undefined_id); // other::---
  return acl;
}

} // namespace

// Only the first "version " of the first line counts: in "rsync  version 3.2.7  protocol version
// 31" the search stops before 3.2.7 and never reaches the 31.
std::optional<std::array<int, 3>> parse_version(std::string_view output) {
  const auto all = text::lines(output);
  if (all.empty()) {
    return std::nullopt;
  }
  const std::string_view first = all.front();
  constexpr std::string_view word = "version ";
  const auto at = first.find(word);
  // The prefix test turns away "openrsync: protocol version 29", whose 29 would otherwise be read
  // as a release.
  if (!first.starts_with("rsync") || at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = text::trim_start(first.substr(at + word.size()));
  std::array<int, 3> version{0, 0, 0};
  for (std::size_t part = 0; part < version.size(); ++part) {
    std::size_t digits = 0;
    // Six digits at most keep the value within an int, and at least one digit is ensured below
    // before the parsed result is dereferenced.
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
    version[part] = static_cast<int>(*probe::parse_unsigned(rest.substr(0, digits)));
    rest.remove_prefix(digits);
    // Without a dot there is no further number: after the 2 of "3.2  protocol" comes a space,
    // which leaves {3, 2, 0}.
    if (rest.empty() || rest.front() != '.') {
      break;
    }
    rest.remove_prefix(1);
  }
  return version;
}

probe::Finding version_finding(std::string_view version_output) {
  if (text::trim(version_output).empty()) {
    return {probe::Level::fails, "rsync does not run at the destination: every backup will fail — "
                                 "install rsync there"};
  }
  const auto version = parse_version(version_output);
  // An unreadable version does not prove that rsync is too old, so this is a milder finding than
  // the two failures. The blank check above ensures that there is a first line to quote.
  if (!version) {
    return {probe::Level::costs,
            fmt::format("rsync at the destination did not tell its version ({}): "
                        "backups need 3.2.3 or newer",
                        text::lossy_utf8(text::trim(text::lines(version_output)[0])))};
  }
  // Arrays compare number by number from the left, so 3.1.3 and 3.2.0 are older than 3.2.3, while
  // 3.10.0 is newer.
  if (*version < mkpath_version) {
    return {probe::Level::fails,
            fmt::format("rsync {} at the destination is older than 3.2.3 and cannot take "
                        "--mkpath: every backup will fail — install a newer rsync there",
                        version_text(*version))};
  }
  return {probe::Level::works, fmt::format("rsync {} at the destination", version_text(*version))};
}

// A nonzero exit is sorted by the words in the error text, not by its code; when neither word
// occurs, the failure is reported with rsync's own reason.
probe::Finding metadata_finding(const process::Exit& exit) {
  if (exit.code == 0) {
    return {probe::Level::works, "ACLs and extended attributes are kept"};
  }
  bool acl = false;
  bool xattr = false;
  // Lower case lets one search match both "set_acl" and "ACL_TYPE_ACCESS".
  const std::string said = text::to_lower_ascii(text::lossy_utf8(exit.err));
  for (const auto line : text::lines(said)) {
    xattr |= line.find("xattr") != std::string_view::npos;
    acl |= line.find("acl") != std::string_view::npos;
  }
  if (acl && xattr) {
    return {probe::Level::fails, fmt::format("the destination keeps neither ACLs nor extended "
                                             "attributes: {}",
                                             metadata_advice)};
  }
  if (acl) {
    return {probe::Level::fails,
            fmt::format("the destination does not keep ACLs: {}", metadata_advice)};
  }
  if (xattr) {
    return {probe::Level::fails,
            fmt::format("the destination does not keep extended attributes: {}", metadata_advice)};
  }
  std::string reason;
  const std::string decoded = text::lossy_utf8(exit.err);
  for (const auto line : text::lines(decoded)) {
    // The last line that passes wins. The closing "rsync error: " summary is left out because it
    // gives only the general class of the failure.
    if (!text::trim(line).empty() && !line.starts_with("rsync error: ")) {
      reason = std::string(text::trim(line));
    }
  }
  const Error failed = process::failure("rsync -aAX of a test file", exit);
  return {probe::Level::fails,
          fmt::format("{}: every backup will fail",
                      reason.empty() ? failed.message() : fmt::format("{}: {}", failed, reason))};
}

probe::Finding metadata_untested(const Error& why) {
  return {probe::Level::costs, fmt::format("ACLs and extended attributes not tested: {}", why)};
}

// The attribute is set before the ACL and each call has its own error, so the message tells which
// of the two was refused; the file then stays in `dir` for the caller to remove.
Result<fs::path> make_metadata_file(const fs::path& dir) {
  const fs::path file = dir / "probe-file";
  SKARVEL_TRY(io::write_private(file, "skarvel probe\n"), "could not write {}",
              text::lossy_utf8(file.native()));
  constexpr std::string_view value = "1";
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

// -a alone covers neither ACLs nor extended attributes, hence -A and -X. The slash after `dir`
// makes rsync put the file inside that folder instead of writing a file of that name.
std::vector<std::string> metadata_args(const Target& target, const fs::path& file,
                                       std::string_view dir, rsync::Via via) {
  std::vector<std::string> args{"-aAX", "--protect-args", "--timeout=60"};
  rsync::append_transport(target, args, via);
  args.push_back(file.string());
  args.push_back(rsync::location(target, fmt::format("{}/", dir), via));
  return args;
}

probe::Finding test_metadata(const process::Runner& runner, const Target& target,
                             std::string_view dir, rsync::Via via,
                             const std::vector<std::pair<std::string, std::string>>& env) {
  auto made = paths::Scratch::make("probe");
  if (!made) {
    return metadata_untested(std::move(made).error());
  }
  // `made` owns the folder and lives until the return, so the test file is still there while rsync
  // reads it.
  const fs::path& scratch = made->path();
  probe::Finding finding;
  if (auto file = make_metadata_file(scratch); !file) {
    finding = metadata_untested(file.error());
  } else {
    auto exit = runner(process::captured("rsync", metadata_args(target, *file, dir, via), env));
    // No exit at all means that rsync could not be started, which is a failure too and has no
    // error output to sort.
    finding = exit
                  ? metadata_finding(*exit)
                  : probe::Finding{probe::Level::fails, rsync::start_error(exit.error()).message()};
  }
  return finding;
}

} // namespace skarvel::rsync
