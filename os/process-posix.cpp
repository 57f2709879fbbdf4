#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "os/interrupt-posix.h"
#include "os/interrupt.h"
#include "os/posix_fd.h"

extern char** environ;

namespace sonquill {

namespace {

using clock = std::chrono::steady_clock;

constexpr int input_pipe_size = 1024 * 1024;

// A started child that is killed and reaped if it is still running when this goes away, so that
// an exception on the way out never leaves a zombie or an orphan.
struct child_process {
    pid_t pid = -1;
    child_process() = default;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process() {
        end();
    }
    // FFmpeg holds nothing of ours that it should tidy: no grace.
    void end() {
        end_child_process(pid, SIGKILL, clock::now());
    }
};

std::string describe_command(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty()) {
            text += ' ';
        }
        text += arg;
    }
    return text;
}

// Reads whatever is available from one pipe; returns false at end of file.
bool drain_once(owned_fd& pipe, std::string& sink) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(pipe.fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            return false;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "Cannot read from a child");
        }
    }
}

}  // namespace

struct fed_process_state {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit{0};
    std::optional<clock::time_point> deadline;  // set when the limit starts to count
    owned_fd input;                             // our end of the child's standard input
    owned_fd output;
    owned_fd error;
    bool output_streamed = false;
    std::function<void(std::string&)> thin_error;
    process_output captured;
    child_process child;  // declared last: killed and reaped before the pipes close

    void start_clock() {
        if (!deadline) {
            deadline = clock::now() + limit;
        }
    }

    void note_progress() {
        deadline = clock::now() + limit;
    }

    [[noreturn]] void time_out() {
        child.end();
        throw std::runtime_error(fmt::format("Command timed out after {} seconds: {}",
                                             limit.count() / 1000.0, describe_command(argv)));
    }

    // One wait for the child's output or, while `pending` holds bytes, for room in its input; then
    // reads what came and writes what fits. Streamed output goes to `chunk`. Returns false when
    // the input turned out to be closed.
    bool pump(std::string_view* pending, std::string* chunk = nullptr) {
        // Time spent away from this wait (feeding another child, say) is not the child's stall:
        // only a wait that sees nothing at all from it runs out.
        const auto remaining = std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()));
        // The interrupt descriptor wakes the wait at once; leaving by `interrupted` kills and
        // reaps the child on the way out.
        pollfd fds[4];
        nfds_t count = 0;
        fds[count++] = {get_interrupt_descriptor(), POLLIN, 0};
        const auto watch = [&](const owned_fd& fd, short events) {
            if (fd.fd >= 0) {
                fds[count++] = {fd.fd, events, 0};
            }
        };
        if (!output_streamed || chunk != nullptr) {
            watch(output, POLLIN);
        }
        watch(error, POLLIN);
        if (pending != nullptr && !pending->empty()) {
            watch(input, POLLOUT);
        }
        const int ready = ::poll(fds, count, static_cast<int>(remaining.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                return true;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        throw_if_interrupted();
        if (ready == 0) {
            time_out();
        }
        bool accepted = true;
        for (nfds_t i = 1; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            note_progress();
            if (fds[i].fd == output.fd) {
                if (!drain_once(output, chunk != nullptr ? *chunk : captured.standard_output)) {
                    output.reset();
                }
            } else if (fds[i].fd == error.fd) {
                if (!drain_once(error, captured.standard_error)) {
                    error.reset();
                }
                if (thin_error) {
                    thin_error(captured.standard_error);
                }
            } else if (!write_available(*pending)) {
                accepted = false;
            }
        }
        return accepted;
    }

    // Writes as much of `pending` as the pipe takes without blocking; false when the reader has
    // gone.
    bool write_available(std::string_view& pending) {
        while (!pending.empty()) {
            const ssize_t n = ::write(input.fd, pending.data(), pending.size());
            if (n >= 0) {
                pending.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                return true;
            }
            if (errno == EPIPE) {
                input.reset();
                return false;
            }
            throw std::system_error(errno, std::generic_category(), "Cannot write to a child");
        }
        return true;
    }
};

void fed_process_state_deleter::operator()(fed_process_state* state) const {
    delete state;
}

fed_process start_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          process_streams streams) {
    throw_if_interrupted();
    fed_process process;
    process.state.reset(new fed_process_state);
    fed_process_state& state = *process.state;
    state.argv = argv;
    state.limit = limit;
    state.output_streamed = streams.output_streamed;
    state.thin_error = std::move(streams.thin_error);
    const bool with_input = streams.input_fed;

    owned_pipe out_pipe = make_cloexec_pipe("Cannot create a pipe");
    owned_pipe err_pipe = make_cloexec_pipe("Cannot create a pipe");
    std::optional<owned_pipe> in_pipe;
    spawn_file_actions actions;
    if (with_input) {
        in_pipe.emplace(make_cloexec_pipe("Cannot create a pipe"));
        posix_spawn_file_actions_adddup2(&actions.actions, in_pipe->read_end.fd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions.actions, out_pipe.write_end.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, err_pipe.write_end.fd, STDERR_FILENO);
    // Nothing else reaches FFmpeg, whatever a library (GTK, GLib) has left open.
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);

    std::vector<char*> raw_argv;
    raw_argv.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        raw_argv.push_back(const_cast<char*>(arg.c_str()));
    }
    raw_argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawn_error = ::posix_spawnp(&pid, argv.at(0).c_str(), &actions.actions, nullptr,
                                           raw_argv.data(), environ);
    if (spawn_error != 0) {
        throw std::system_error(spawn_error, std::generic_category(),
                                fmt::format("Cannot start {}", argv[0]));
    }
    state.child.pid = pid;
    state.output = std::move(out_pipe.read_end);
    state.error = std::move(err_pipe.read_end);
    if (in_pipe) {
        // Only our end waits without blocking; the child's end is a separate open file.
        const int flags = ::fcntl(in_pipe->write_end.fd, F_GETFL);
        if (flags < 0 || ::fcntl(in_pipe->write_end.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            throw std::system_error(errno, std::generic_category(), "Cannot set up a pipe");
        }
#ifdef F_SETPIPE_SZ
        // Room for a few blocks of a stream, so that writer and reader rarely wait on each other;
        // the system's cap (fs.pipe-max-size) may refuse it, and the usual size still works.
        ::fcntl(in_pipe->write_end.fd, F_SETPIPE_SZ, input_pipe_size);
#endif
        state.input = std::move(in_pipe->write_end);
    }
    return process;
}

bool feed_process(fed_process& process, std::string_view bytes) {
    fed_process_state& state = *process.state;
    state.start_clock();
    if (state.input.fd < 0) {
        return bytes.empty();
    }
    // A reader that has gone shows as EPIPE instead of ending this process.
    const sigpipe_hold hold;
    while (!bytes.empty()) {
        if (!state.pump(&bytes)) {
            return false;
        }
    }
    return true;
}

bool read_process_output(fed_process& process, std::string& chunk) {
    fed_process_state& state = *process.state;
    state.start_clock();
    const std::size_t before = chunk.size();
    while (state.output.fd >= 0 && chunk.size() == before) {
        state.pump(nullptr, &chunk);
    }
    return chunk.size() != before;
}

namespace {

// A child that a signal ended, or that exited with the status FFmpeg gives after one, may have been
// ended by a Ctrl+C sent to the whole process group, whose copy for this process can still be on
// its way: the kill reaches the group's processes one after another.
bool may_have_ended_by_interrupt(int status) {
    return (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM)) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 255);
}

// Waits a moment for such an interrupt to arrive, so that the child's end is not taken for a
// failure of its own; returns at once when it has arrived.
void await_interrupt_in_flight() {
    pollfd fd{get_interrupt_descriptor(), POLLIN, 0};
    while (!interrupt_requested() && ::poll(&fd, 1, 1000) < 0 && errno == EINTR) {
    }
}

}  // namespace

process_output finish_fed_process(fed_process& process) {
    fed_process_state& state = *process.state;
    state.start_clock();
    state.input.reset();
    while (state.output.fd >= 0 || state.error.fd >= 0) {
        // Streamed output nobody reads any more is drained here and dropped.
        std::string unread;
        state.pump(nullptr, state.output_streamed ? &unread : nullptr);
    }
    // Both pipes are closed; the child may still be running (it could have closed them itself),
    // so the wait keeps honouring the deadline.
    for (;;) {
        // A child ended by the same Ctrl+C must not pass for a failure of its own.
        throw_if_interrupted();
        int status = 0;
        const pid_t done = ::waitpid(state.child.pid, &status, WNOHANG);
        if (done == state.child.pid) {
            state.child.pid = -1;
            if (may_have_ended_by_interrupt(status)) {
                await_interrupt_in_flight();
            }
            throw_if_interrupted();
            state.captured.exit_status = WIFEXITED(status)     ? WEXITSTATUS(status)
                                         : WIFSIGNALED(status) ? -WTERMSIG(status)
                                                               : -1;
            return std::move(state.captured);
        }
        if (done < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
        if (clock::now() >= *state.deadline) {
            state.time_out();
        }
        ::usleep(2000);
    }
}

}  // namespace sonquill
