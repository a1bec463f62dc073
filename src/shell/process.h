// Runs an external program with captured output and waits for it.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace vobrent::shell {

struct ProcessOutput {
  int exit_code = -1;  // -1 when the program ended by a signal
  std::string out;
  std::string err;
};

// Looks `argv[0]` up on PATH, runs it with no input and waits until it ends. Fails only when the
// program cannot be started.
Result<ProcessOutput> run_program(const std::vector<std::string>& argv);

}  // namespace vobrent::shell
