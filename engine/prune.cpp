#include "engine/prune.hpp"
