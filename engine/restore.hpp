#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"

namespace skarvel::restore {

using skarvel::DryRun;

// Whether a restore may write into a directory that already holds something.
enum class Force { no, yes };

// What a path inside a snapshot names on the target.
enum class Kind { file, folder };

// Checks one `--path` value and returns it without its trailing slash. It must be relative,
// must not start with '-', and must have no empty, "." or ".." component (one trailing slash is
// allowed). The error names the value and the rule it breaks.
Result<std::string> check_path(std::string_view path);

// `text` without its trailing slashes; the root ("/", "//") keeps one.
std::string without_trailing_slashes(std::string_view text);

// The local directory a restore writes into, as examined before anything is written.
struct Destination {
  std::filesystem::path path; // absolute, without a trailing slash
  bool existed = false;
  struct ::stat before {}; // the directory's own attributes when it existed
};

// Examines `to` (as given on the command line). A missing directory is fine (it is created
// later); an existing one must be a directory, and an empty one unless `force`. Errors: "--to
// must name a directory", "{to} is not a directory", "{to} is not empty — use --force to
// restore into it", "could not examine {to}" over the system's reason.
Result<Destination> check_destination(const std::string& to, Force force);

// Creates a missing destination and its missing parents, each private (0700). Nothing for one
// that existed. Error: "could not create {path}" over the system's reason.
Result<void> create_destination(const Destination& destination);

// Gives the destination directory itself back the mode, owner and times it had before the
// transfer (0700 when the restore created it): a transfer of a whole snapshot would otherwise
// stamp the snapshot folder's own attributes onto it. A mode or times that cannot be put back
// are left as they are; an owner that cannot be (as root) is the error "could not give {path}
// back its owner {uid}:{gid}" over the system's reason, the rest put back all the same.
Result<void> keep_attributes(const Destination& destination);

} // namespace skarvel::restore
