#include "engine/secrets.hpp"
