// The program's entry and the batch run it coordinates.
#pragma once

#include <string>
#include <vector>

namespace sonquill {

// Runs the program with its arguments (program name first) and returns the exit status.
int run_program(const std::vector<std::string>& args);

}  // namespace sonquill
