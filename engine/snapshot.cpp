#include "engine/snapshot.hpp"
