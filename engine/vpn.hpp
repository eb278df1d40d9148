#pragma once

#include <string_view>

#include "engine/error.hpp"
#include "engine/process.hpp"

namespace skarvel::vpn {

// True when `nmcli -g GENERAL.STATE connection show id {name}` prints "activated" (ASCII case
// ignored). Every failure, an unknown connection included, reads as not active.
bool is_active(std::string_view name, const process::Runner& runner = process::default_runner());

// `nmcli connection up id {name}`; success when it exits 0. Errors: "could not run nmcli (is
// NetworkManager installed?): {reason}" and "could not bring up VPN \"{name}\": {stderr}".
Result<void> up(std::string_view name, const process::Runner& runner = process::default_runner());

// `nmcli connection down id {name}`; every outcome is ignored.
void down(std::string_view name, const process::Runner& runner = process::default_runner());

} // namespace skarvel::vpn
