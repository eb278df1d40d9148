#include "engine/history.hpp"
