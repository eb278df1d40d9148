#include "src/targets.hpp"

#include <fmt/format.h>

namespace skarvel {

Result<std::vector<const Target*>> select_targets(const Config& config,
                                                  const std::optional<std::string>& name) {
  // An empty file is the likelier mistake, so it is named even when a target was asked for.
  if (config.targets.empty()) {
    return Error("the config has no targets — add a [[target]] block, or use the ad-hoc flags "
                 "(skarvel run --help)");
  }
  std::vector<const Target*> selected;
  if (!name) {
    for (const Target& target : config.targets) {
      selected.push_back(&target);
    }
    return selected;
  }
  SKARVEL_TRY_ASSIGN(const Target* target, find_target(config, *name));
  selected.push_back(target);
  return selected;
}

Result<const Target*> find_target(const Config& config, const std::string& name) {
  const Target* target = config.target(name);
  if (target == nullptr) {
    return Error::make("no target named '{}'", name);
  }
  return target;
}

} // namespace skarvel
