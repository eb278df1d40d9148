#pragma once

namespace skarvel::rsync {} // namespace skarvel::rsync
