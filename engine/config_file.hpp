#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "engine/error.hpp"

// Reading the configuration file, which decides what is copied where and runs with the user's
// rights (or root's): only a file that nobody else could have written or swapped is obeyed,
// as ssh's StrictModes does for its own files.
namespace skarvel::config_file {

// The largest file read: 1 MiB, far more than any configuration needs.
inline constexpr std::size_t max_bytes = std::size_t{1} << 20;

// The whole text of the configuration file at `path` (links followed), read only when
//
// - it is a regular file of at most `max_bytes` (never waiting on a FIFO, never reading a
//   device): "could not read config: {path}: not a regular file" / ": larger than 1 MiB"
//   (a directory and a missing file keep the system's reason, "Is a directory" and so on);
// - it is owned by the user or root: "could not read config: {path} is owned by uid {n} — …";
//   and only they can write it: "could not read config: {path} can be written by others — …";
// - the same holds for the folder that holds its name and for the folder of the file the name
//   leads to (the history is written into the first): "could not read config: {folder} is
//   owned by uid {n} — …" / "… can be written by others — …". A folder that others can write
//   is still safe when it is sticky (/tmp) and the entry in it is the user's or root's, since
//   nobody else can then remove or rename it.
//
// Every other failure is "could not read config: {path}" over the system's reason.
Result<std::string> read(const std::filesystem::path& path);

} // namespace skarvel::config_file
