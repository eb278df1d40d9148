#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/probe.hpp"

// The remote lines of `verify --probe` on an SSH destination and the reader of their answer.
namespace skarvel::ssh {

// The remote line of the SSH probe for test folder `leaf` in the configured `dest` (or, when
// `dest` does not exist yet, in the closest folder above it that does: the first backup makes
// `dest` there). It makes the test folder (0700), a file and a hard link to it, and prints
// "dir={folder}", "link=same|copy|refused", "case=folded" when the file "a" is found as "A",
// "rsync={first line of rsync --version}" and "free={kilobytes available}". Nothing is removed:
// `probe_cleanup` does that.
std::string probe_script(const Target& target, std::string_view leaf);

// The remote line that removes test folder `leaf` from `dest` and from every folder above it,
// wherever `probe_script` made it (it may not have said so before it was stopped).
std::string probe_cleanup(const Target& target, std::string_view leaf);

// The remote line that removes, from `dest` and every folder above it (where `probe_script`
// makes its folders), the test folders of probes whose pid is not one of `running`: folders
// named `probe::folder_prefix`, a pid, "-" and more. Links and files of such names stay.
std::string stale_probe_cleanup(const Target& target, const std::vector<long>& running);

// What `probe_script` printed.
struct ProbeAnswer {
  std::string dir;
  std::optional<probe::Link> link;
  std::string rsync;
  std::optional<std::uint64_t> free_kib;
  bool folds_case = false;

  bool operator==(const ProbeAnswer&) const = default;
};

// Reads the output of `probe_script`. The folder is only taken when it is `leaf` in `dest` or
// in a folder above it, so that nothing else is ever written to or removed.
Result<ProbeAnswer> read_probe(std::string_view output, const Target& target,
                               std::string_view leaf);

} // namespace skarvel::ssh
