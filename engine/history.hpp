#pragma once

namespace skarvel::history {} // namespace skarvel::history
