#pragma once

#include <memory>

#include "engine/store.hpp"

namespace skarvel::store {

// The store of an SSH target: rsync over ssh into a work directory, then a remote rename and
// a `latest` link; listing, cleanup and deletion as remote commands; the password (when one is
// set) through the askpass helper. Unless the target turns it off (`ssh_multiplex`), every ssh
// of the store goes through one master connection that the store starts on first need and
// ends when it is dropped.
std::unique_ptr<Store> make_ssh_store(const Target& target, const process::Runner& runner,
                                      events::Sink& sink);

} // namespace skarvel::store
