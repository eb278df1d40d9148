#pragma once

namespace skarvel::recommend {} // namespace skarvel::recommend
