// Worker processes: this same program started again in a worker role, with one pipe that carries
// tasks to it and another that carries outcomes back. Standard input, output and error stay
// those of the console. The bytes on the pipes are the caller's business.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonquill {

// The platform's process and pipe handles; defined by each implementation.
struct worker_process_state;
struct worker_process_state_deleter {
    void operator()(worker_process_state* state) const;
};

// A started worker, seen from the process that started it. Dropping it kills and reaps the
// worker if it is still running.
struct worker_process {
    std::unique_ptr<worker_process_state, worker_process_state_deleter> state;
};

// Starts this program's own executable with the arguments `role_marker`, then the task pipe's
// read end and the outcome pipe's write end as decimal numbers (descriptors on POSIX, inherited
// handle values on Windows), and on Windows a third number: an inherited handle of this process,
// through which the worker sees it end. Nothing else of this process is inherited.
// Throws std::system_error when the worker cannot be started.
worker_process start_worker_process(const std::string& role_marker);

// Writes all of `bytes` to the worker's task pipe, blocking until they are taken. Throws
// std::system_error when the pipe is broken (the worker has gone); never raises a signal.
void send_to_worker(worker_process& worker, std::string_view bytes);

// Waits until at least one of `workers` has outcome bytes to read or has closed its outcome pipe,
// or until `limit` has passed when one is given; returns their positions in `workers`, none when
// the time ran out. This is the one place where the coordinator blocks while tasks are out.
std::vector<std::size_t> wait_for_worker_output(
    const std::vector<worker_process*>& workers,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Reads the bytes that are ready on the worker's outcome pipe (after wait_for_worker_output named
// it). An empty result means the pipe reached its end: the worker has ended or is ending.
std::string receive_from_worker(worker_process& worker);

// For a worker whose pipe broke or that sent garbage: kills it if it still runs, reaps it and
// describes how it ended, e.g. "worker process ended by signal 9 (Killed)" or "worker process
// exited with status 1". The worker cannot be used afterwards.
std::string end_broken_worker(worker_process& worker);

// Orderly end of an idle worker: closes its task pipe, which tells it to exit, and reaps it;
// kills it first if it is still running after `limit`.
void stop_worker_process(worker_process& worker, std::chrono::milliseconds limit);

// The worker's side of the two pipes, taken over from its command line.
struct worker_endpoint {
    std::intptr_t tasks = -1;
    std::intptr_t outcomes = -1;

    worker_endpoint() = default;
    worker_endpoint(const worker_endpoint&) = delete;
    worker_endpoint& operator=(const worker_endpoint&) = delete;
    worker_endpoint(worker_endpoint&& other) noexcept;
    worker_endpoint& operator=(worker_endpoint&& other) noexcept;
    ~worker_endpoint();
};

// Closes whichever ends the endpoint still holds; it holds none afterwards.
void close_worker_endpoint(worker_endpoint& endpoint);

// How many numbers follow the role marker on a worker's command line.
#ifdef _WIN32
inline constexpr std::size_t worker_endpoint_argument_count = 3;
#else
inline constexpr std::size_t worker_endpoint_argument_count = 2;
#endif

// In a worker: takes over the pipes (and on Windows the starting process's handle) named by the
// numbers that follow the role marker, keeps them from being inherited by the worker's own
// children (FFmpeg), and arranges for the worker's measurement to be interrupted when the
// starting process ends. Returns nothing when the texts do not name open pipes (and a process).
std::optional<worker_endpoint> adopt_worker_endpoint(const std::vector<std::string>& numbers);

// Reads up to `size` bytes of tasks, blocking until some arrive; 0 means the starting process
// has closed the pipe (or has ended). Throws std::system_error on failure.
std::size_t read_tasks(worker_endpoint& endpoint, char* buffer, std::size_t size);

// Writes all of `bytes` to the outcome pipe. Throws std::system_error when the pipe is broken;
// never raises a signal.
void write_outcome(worker_endpoint& endpoint, std::string_view bytes);

}  // namespace sonquill
