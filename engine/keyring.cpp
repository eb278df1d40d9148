#include "engine/keyring.hpp"
