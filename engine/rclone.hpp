#pragma once

namespace skarvel::rclone {} // namespace skarvel::rclone
