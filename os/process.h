// Running an external program and capturing what it writes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
// when it is not found), and std::runtime_error naming the command and the limit when the child
// makes no progress for `limit`: it neither takes input nor writes output for that long, so that a
// hung child is ended while a long but busy one is not. The child is then killed and reaped first.
process_output run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// A running child whose standard input is a pipe that this process writes. Going away kills and
// reaps a child that is still running.
struct fed_process_state;  // each system's own
struct fed_process_state_deleter {
    void operator()(fed_process_state* state) const;
};
struct fed_process {
    std::unique_ptr<fed_process_state, fed_process_state_deleter> state;
};

// How a started child's standard streams are connected.
struct process_streams {
    bool input_fed = false;        // standard input a pipe for feed_process, else the null device
    bool output_streamed = false;  // standard output read by read_process_output, else captured
    // Called with the captured standard error after each piece of it arrives, to drop what the
    // caller has no use for (lines a long run repeats), so that a child that writes as long as it
    // runs is held in bounded memory. Empty keeps all of it.
    std::function<void(std::string&)> thin_error{};
};

// Starts argv[0] as run_process describes, with the streams `streams` asks for. The child may wait
// for its input for as long as it likes: `limit` counts from the first byte fed, the first read of
// its output or finish_fed_process, whichever comes first, and starts again at each sign of
// progress. run_process and start_fed_process are this; each system implements it.
fed_process start_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          process_streams streams);

// start_process with a pipe for standard input.
fed_process start_fed_process(const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit);

// Writes `bytes` to the child's standard input, reading its output meanwhile so that the child
// never stalls on a full pipe of its own. Returns false when the child no longer reads its input
// (it closed it, or ended); whatever it has written stays for finish_fed_process. Throws as
// run_process at the limit, and `interrupted` (os/interrupt.h) at an interrupt.
bool feed_process(fed_process& process, std::string_view bytes);

// A child started with its standard output streamed: appends to `chunk` what the child has written
// to it since the last call, waiting until there is something, while its standard error is kept
// for finish_fed_process. Returns false, appending nothing, once the output has ended. Throws as
// feed_process.
bool read_process_output(fed_process& process, std::string& chunk);

// Closes the child's standard input, reads the rest of its output and waits for it to end. Throws
// as run_process.
process_output finish_fed_process(fed_process& process);

}  // namespace sonquill
