#include "engine/vpn.hpp"
