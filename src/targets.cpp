#include "src/targets.hpp"
