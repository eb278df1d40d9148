#pragma once

namespace skarvel::ssh {} // namespace skarvel::ssh
