#pragma once

namespace skarvel::snapshot {} // namespace skarvel::snapshot
