#pragma once

#include <memory>

#include "engine/store.hpp"

namespace skarvel::store {

// The store of an rclone or ftp target: one folder per snapshot under the (crypt) remote's
// root, a marker file while it is written, server-side copies from the previous snapshot where
// the remote makes them correctly.
std::unique_ptr<Store> make_rclone_store(const Target& target, const process::Runner& runner,
                                         events::Sink& sink);

} // namespace skarvel::store
