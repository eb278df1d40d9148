#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/events.hpp"
#include "engine/process.hpp"

// What `verify --probe` finds out on a destination: the findings, their wording and levels,
// shared by the stores. What each backend asks and how it reads the answer is in its folder.
namespace skarvel::probe {

// How a finding bears on the backups: it works ("✓"), it costs space or fails some backups
// ("⚠"), or it fails every backup ("✗").
// `note`: how the destination is used, neither a gain nor a cost ("·").
enum class Level { works, costs, fails, note };

struct Finding {
  Level level = Level::works;
  std::string text;

  bool operator==(const Finding&) const = default;
};

// The findings as the events that report them, in order: "✓" passed, "⚠" worth a look, "·" said
// for information, "✗" failed (one that fails every backup).
events::Checks findings(const std::vector<Finding>& findings);

// The whole of `digits` as a count (at most 19 decimal digits, nothing else); nothing otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view digits);

// The test folder's name starts with this: a dot name that is neither a snapshot name nor a
// work directory (".incomplete-…"), so no listing, cleanup or pruning ever takes it for one.
inline constexpr std::string_view folder_prefix = ".skarvel-probe-";

// A fresh test folder name: `folder_prefix`, our pid and a random part.
std::string folder_name();

// What a hard link made in the test folder turned out to be.
enum class Link { same_file, copy, refused };

Finding link_finding(Link link);

// The end of what is said of a destination whose file system takes names that differ only in
// case for one ("destination /media/usb {folded_case}").
inline constexpr std::string_view folded_case =
    "treats names that differ only in case as one — use ext4, xfs or btrfs";

// The finding of such a destination: it fails every backup, since rsync would write one of two
// such source files over the other and report success.
Finding folded_case_finding();

// "{size} free at {where}", the size as `text::byte_size` writes it.
Finding free_space_finding(std::uint64_t bytes, std::string_view where);

} // namespace skarvel::probe
