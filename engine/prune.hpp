#pragma once

namespace skarvel::prune {} // namespace skarvel::prune
