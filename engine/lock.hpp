#pragma once

namespace skarvel::lock {} // namespace skarvel::lock
