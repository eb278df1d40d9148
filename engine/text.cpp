#include "engine/text.hpp"
