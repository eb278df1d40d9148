#include "engine/config.hpp"
