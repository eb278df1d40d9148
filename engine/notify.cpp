#include "engine/notify.hpp"
