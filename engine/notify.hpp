#pragma once

namespace skarvel::notify {} // namespace skarvel::notify
