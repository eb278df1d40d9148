#pragma once

#include <string>

#include <gtest/gtest.h>

#include "engine/process.hpp"

namespace skarvel::test {

// Runs `line` in a local POSIX shell, as the remote login shell would; a shell that cannot be
// started fails the test and gives an empty exit.
inline process::Exit sh(const std::string& line) {
  auto exit = process::run({.argv = {"sh", "-c", line}});
  EXPECT_TRUE(exit) << (exit ? "" : exit.error().message());
  return exit ? *exit : process::Exit{};
}

} // namespace skarvel::test
