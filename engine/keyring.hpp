#pragma once

namespace skarvel::keyring {} // namespace skarvel::keyring
