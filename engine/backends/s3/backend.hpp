#pragma once

#include "engine/backends.hpp"

namespace skarvel::s3 {

// The s3 backend (a bucket reached through rclone's S3 client), as the registry lists it.
extern const backends::Descriptor backend;

} // namespace skarvel::s3
