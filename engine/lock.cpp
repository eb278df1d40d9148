#include "engine/lock.hpp"
