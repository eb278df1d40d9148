#pragma once

namespace skarvel::vpn {} // namespace skarvel::vpn
