#pragma once

#include <memory>

#include "engine/store.hpp"

namespace skarvel::store {

// The store of a local target: rsync into a work directory under `dest/NAME`, in the layout of
// an SSH target, then the rename and the `latest` link made here with file-system calls;
// listing, cleanup and deletion the same way, never following a link out of a snapshot. A
// `dest` that does not exist, or an empty mount point on the system disk, is refused before
// anything is written, and `dest` itself is never created.
std::unique_ptr<Store> make_local_store(const Target& target, const process::Runner& runner,
                                        events::Sink& sink);

} // namespace skarvel::store
