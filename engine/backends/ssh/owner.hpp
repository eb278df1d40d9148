#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/owner.hpp"
#include "engine/store.hpp"

// The remote shell texts that read and write the owner file of an SSH target's snapshot root
// (`owner::file_name`). The checks go in front of a remote line the store sends anyway, so they
// cost no login of their own.
namespace skarvel::ssh {

// The exit status of a remote line that `owner_guard` stopped: the root is another machine's.
inline constexpr int owner_status = 79;

// `line` behind a check that ends it, before it does anything, when the root's owner file names
// a machine other than `machine`: the file is then printed on standard output and the exit status
// is `owner_status`. A root without an owner file, or with one that names no machine, passes.
std::string owner_guard(const Target& target, std::string_view machine, std::string_view line);

// `owner_guard` of `me`, then (when the root has no owner file) the owner file of `me` written
// into the root, then `line`. A failed write ends it with status 1 before `line` runs.
std::string owner_claim(const Target& target, const owner::Owner& me, std::string_view line);

// A remote line that prints "owner" and then the owner file when the root has one, and
// nothing when it has none.
std::string owner_read_cmd(const Target& target);

// The owner that `owner_read_cmd` (or a line stopped by `owner_guard`, with `guarded`) printed;
// nothing when there is none.
std::optional<owner::Owner> read_owner_answer(std::string_view out, bool guarded = false);

// A remote line that writes the owner file of `me` into the root (made when missing), replacing
// the one there: written beside it first, then renamed over it.
std::string owner_write_cmd(const Target& target, const owner::Owner& me);

// A remote line that prints, for each folder of `dest` (not a link, not hidden, no line break in
// its name), "root {name}", the folders inside it one a line ending in "/", and, when it holds an
// owner file, "owner", the file and "end-owner" on lines of their own. Nothing when `dest` is
// missing.
std::string roots_cmd(const Target& target);

// The snapshot roots in what `roots_cmd` printed: the folders that hold snapshots or an owner
// file, sorted by name.
std::vector<store::Root> read_roots(std::string_view out);

} // namespace skarvel::ssh
