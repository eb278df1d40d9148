#include "engine/ssh.hpp"
