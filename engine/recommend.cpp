#include "engine/recommend.hpp"
