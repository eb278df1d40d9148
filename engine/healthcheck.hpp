#pragma once

namespace skarvel::healthcheck {} // namespace skarvel::healthcheck
