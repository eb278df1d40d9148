#pragma once

namespace skarvel::secrets {} // namespace skarvel::secrets
