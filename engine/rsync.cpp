#include "engine/rsync.hpp"
