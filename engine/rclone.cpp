#include "engine/rclone.hpp"
