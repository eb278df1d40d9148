#include "engine/probe.hpp"

#include <unistd.h>

#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "engine/text.hpp"

namespace skarvel::probe {
namespace {

events::Level level_of(Level level) {
  switch (level) {
  case Level::works:
    return events::Level::ok;
  case Level::costs:
    return events::Level::warn;
  case Level::note:
    return events::Level::info;
  case Level::fails:
    return events::Level::fail;
  }
  return events::Level::fail;
}

} // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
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

events::Checks findings(const std::vector<Finding>& findings) {
  events::Checks reported;
  reported.reserve(findings.size());
  for (const auto& finding : findings) {
    reported.emplace_back(events::Finding{level_of(finding.level), finding.text});
  }
  return reported;
}

std::string folder_name() {
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> pick;
  return fmt::format("{}{}-{:08x}", folder_prefix, ::getpid(), pick(device));
}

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

Finding free_space_finding(std::uint64_t bytes, std::string_view where) {
  return {Level::works, fmt::format("{} free at {}", text::byte_size(bytes), where)};
}

} // namespace skarvel::probe
