#include <cstdio>

#include "src/cli.hpp"
#include "src/commands/commands.hpp"

int main(int /*argc*/, char** /*argv*/) { return 0; }
