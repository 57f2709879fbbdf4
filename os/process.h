// Running an external program and capturing what it writes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace sonquill {

struct process_output {
    int exit_status = 0;  // the child's exit code; minus the signal number when a signal ended it
    std::string standard_output;
    std::string standard_error;
};

// Starts argv[0], found through the executable search path, with argv as its arguments and no
// shell in between. Its standard input is the null device; standard output and standard error are
// captured separately and in full. Returns once the child has ended.
// Throws std::system_error when the program cannot be started (std::errc::no_such_file_or_directory
// when it is not found), and std::runtime_error naming the command and the limit when the child is
// still running at `limit`; the child is then killed and reaped first.
process_output run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace sonquill
