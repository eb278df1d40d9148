#include "src/cli.hpp"
