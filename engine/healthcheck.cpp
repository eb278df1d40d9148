#include "engine/healthcheck.hpp"
