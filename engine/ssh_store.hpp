#pragma once

#include <memory>

#include "engine/store.hpp"

namespace skarvel::store {

// The store of an SSH target: rsync over ssh into a work directory, then a remote rename and
// a `latest` link; listing, cleanup and deletion as remote commands; the password (when one is
// set) through the askpass helper.
std::unique_ptr<Store> make_ssh_store(const Target& target, const process::Runner& runner,
                                      console::Console& console);

} // namespace skarvel::store
