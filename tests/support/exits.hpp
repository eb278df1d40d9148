#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/process.hpp"

namespace skarvel::test {

// How a scripted tool ends, for tests that stand in a runner instead of a real program.
inline process::Exit exited(int code, std::string out = {}, std::string err = {}) {
  process::Exit exit;
  exit.code = code;
  exit.out = std::move(out);
  exit.err = std::move(err);
  return exit;
}

// A tool run with its stderr teed that ended with `code`, the last lines it wrote there being
// `said` (oldest first).
inline process::Exit complained(int code, std::vector<std::string> said) {
  process::Exit exit = exited(code);
  exit.err_tail = std::move(said);
  return exit;
}

// A tool killed by SIGKILL.
inline process::Exit signalled() {
  process::Exit exit;
  exit.code = -1;
  exit.signal = 9;
  return exit;
}

} // namespace skarvel::test
