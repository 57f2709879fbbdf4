#include "os/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "os/interrupt-posix.h"
#include "os/interrupt.h"
#include "os/posix_fd.h"

extern char** environ;

namespace sonquill {

namespace {

// The descriptors the worker finds its pipes on. The parent's copies are moved above this range
// first, so that placing one cannot overwrite the other.
constexpr int worker_tasks_fd = 3;
constexpr int worker_outcomes_fd = 4;
constexpr int spare_fd_floor = 10;

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

owned_fd duplicate_above_floor(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, spare_fd_floor);
    if (copy < 0) {
        throw_errno(errno, "Cannot duplicate a pipe for a worker process");
    }
    return owned_fd(copy);
}

// Writes everything; a reader that has gone shows as EPIPE instead of ending the process.
void write_all_without_sigpipe(int fd, std::string_view bytes, const char* what) {
    const sigpipe_hold hold;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            throw_errno(errno, what);
        }
    }
}

std::string describe_wait_status(int status) {
    if (WIFSIGNALED(status)) {
        const int signal_number = WTERMSIG(status);
        const char* name = ::strsignal(signal_number);
        return fmt::format("worker process ended by signal {} ({})", signal_number,
                           name ? name : "unknown signal");
    }
    if (WIFEXITED(status)) {
        return fmt::format("worker process exited with status {}", WEXITSTATUS(status));
    }
    return "worker process ended";
}

bool is_pipe(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

std::optional<int> parse_fd(const std::string& text) {
    int value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

struct worker_process_state {
    pid_t pid = -1;
    int tasks = -1;     // write end, ours
    int outcomes = -1;  // read end, ours

    // Every way a worker ends: asked with `request` (SIGTERM), or already asked by its task pipe
    // being closed (0); given up to `limit` to exit, then killed; reaped. Returns its wait status.
    // While its outcome pipe is open, the pipe's end is what is waited for (it comes with the
    // exit, and a worker blocked on a full pipe could not exit) and what it still sends is dropped.
    int end_within(int request, std::chrono::milliseconds limit) {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + limit;
        if (request != 0 && pid > 0) {
            ::kill(pid, request);
        }
        char buffer[4096];
        while (outcomes >= 0) {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (remaining.count() <= 0) {
                break;
            }
            pollfd fd{outcomes, POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(remaining.count()));
            if ((ready < 0 && errno != EINTR) ||
                (ready > 0 && ::read(outcomes, buffer, sizeof buffer) == 0)) {
                break;
            }
        }
        close_fd(outcomes);
        return end_child_process(pid, 0, deadline);
    }
};

void worker_process_state_deleter::operator()(worker_process_state* state) const {
    close_fd(state->tasks);
    if (state->pid > 0) {
        // Reached with the worker still running only when the coordinator is unwinding (an
        // interrupt, a failure). SIGTERM first: the worker then kills its FFmpeg and deletes its
        // temporary files; SIGKILL only for one that does not end within the grace period.
        state->end_within(SIGTERM, std::chrono::seconds(3));
    }
    close_fd(state->outcomes);
    delete state;
}

worker_process start_worker_process(const std::string& role_marker) {
    owned_pipe task_pipe = make_cloexec_pipe("Cannot create a pipe for a worker process");
    owned_pipe outcome_pipe = make_cloexec_pipe("Cannot create a pipe for a worker process");
    const owned_fd child_tasks = duplicate_above_floor(task_pipe.read_end.fd);
    const owned_fd child_outcomes = duplicate_above_floor(outcome_pipe.write_end.fd);

    // dup2 clears close-on-exec on the copies it makes: these two are all the worker inherits,
    // whatever a library (GTK, GLib) has left open.
    spawn_file_actions actions;
    posix_spawn_file_actions_adddup2(&actions.actions, child_tasks.fd, worker_tasks_fd);
    posix_spawn_file_actions_adddup2(&actions.actions, child_outcomes.fd, worker_outcomes_fd);
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, worker_outcomes_fd + 1);

    std::string program = "/proc/self/exe";
    std::string tasks_arg = std::to_string(worker_tasks_fd);
    std::string outcomes_arg = std::to_string(worker_outcomes_fd);
    std::string marker = role_marker;
    char* argv[] = {program.data(), marker.data(), tasks_arg.data(), outcomes_arg.data(), nullptr};

    worker_process worker{std::unique_ptr<worker_process_state, worker_process_state_deleter>(
        new worker_process_state)};
    const int error = ::posix_spawn(&worker.state->pid, program.c_str(), &actions.actions, nullptr,
                                    argv, environ);
    if (error != 0) {
        worker.state->pid = -1;
        throw_errno(error, "Cannot start a worker process");
    }
    worker.state->tasks = task_pipe.write_end.release();
    worker.state->outcomes = outcome_pipe.read_end.release();
    return worker;
}

void send_to_worker(worker_process& worker, std::string_view bytes) {
    write_all_without_sigpipe(worker.state->tasks, bytes, "Cannot send a task to a worker process");
}

std::vector<std::size_t> wait_for_worker_output(const std::vector<worker_process*>& workers,
                                                std::optional<std::chrono::milliseconds> limit) {
    std::vector<pollfd> fds;
    fds.reserve(workers.size() + 1);
    for (const worker_process* worker : workers) {
        fds.push_back({worker->state->outcomes, POLLIN, 0});
    }
    // Last, the interrupt descriptor: an interrupt ends the wait by throwing `interrupted`.
    fds.push_back({get_interrupt_descriptor(), POLLIN, 0});
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
        int timeout = -1;
        if (limit) {
            const auto remaining =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(remaining, 0, 24 * 3600 * 1000));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, "Cannot wait for worker processes");
        }
        throw_if_interrupted();
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (fds[i].revents != 0) {
                positions.push_back(i);
            }
        }
        return positions;
    }
}

std::string receive_from_worker(worker_process& worker) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(worker.state->outcomes, buffer, sizeof buffer);
        if (n >= 0) {
            return std::string(buffer, static_cast<std::size_t>(n));
        }
        if (errno != EINTR) {
            throw_errno(errno, "Cannot read from a worker process");
        }
    }
}

std::string end_broken_worker(worker_process& worker) {
    worker_process_state& state = *worker.state;
    close_fd(state.tasks);
    close_fd(state.outcomes);
    if (state.pid <= 0) {
        return "worker process ended";
    }
    // The outcome pipe is only closed when the worker ends, so it is ending already; the kill only
    // matters for one that broke the protocol while still running.
    return describe_wait_status(state.end_within(0, std::chrono::milliseconds(0)));
}

void stop_worker_process(worker_process& worker, std::chrono::milliseconds limit) {
    worker_process_state& state = *worker.state;
    close_fd(state.tasks);
    state.end_within(0, limit);
    close_fd(state.outcomes);
}

void close_worker_endpoint(worker_endpoint& endpoint) {
    for (std::intptr_t* fd : {&endpoint.tasks, &endpoint.outcomes}) {
        if (*fd >= 0) {
            ::close(static_cast<int>(*fd));
        }
        *fd = -1;
    }
}

std::optional<worker_endpoint> adopt_worker_endpoint(const std::vector<std::string>& numbers) {
    if (numbers.size() != worker_endpoint_argument_count) {
        return std::nullopt;
    }
    const std::optional<int> tasks = parse_fd(numbers[0]);
    const std::optional<int> outcomes = parse_fd(numbers[1]);
    if (!tasks || !outcomes || *tasks == *outcomes || !is_pipe(*tasks) || !is_pipe(*outcomes)) {
        return std::nullopt;
    }
    // FFmpeg children must not hold the outcome pipe open after this process has died.
    ::fcntl(*tasks, F_SETFD, FD_CLOEXEC);
    ::fcntl(*outcomes, F_SETFD, FD_CLOEXEC);
#ifdef __linux__
    // A coordinator that is killed outright cannot stop its workers: have the kernel send the
    // SIGTERM it would have sent, so the measurement under way ends now, with its FFmpeg and its
    // temporary files, rather than running to its end for nobody.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    worker_endpoint endpoint;
    endpoint.tasks = *tasks;
    endpoint.outcomes = *outcomes;
    return endpoint;
}

std::size_t read_tasks(worker_endpoint& endpoint, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(endpoint.tasks), buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw_errno(errno, "Cannot read a task");
        }
    }
}

void write_outcome(worker_endpoint& endpoint, std::string_view bytes) {
    write_all_without_sigpipe(static_cast<int>(endpoint.outcomes), bytes, "Cannot send an outcome");
}

}  // namespace sonquill
