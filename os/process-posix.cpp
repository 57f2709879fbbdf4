#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// A started child that is killed and reaped if it is still running when this goes away, so that
// an exception on the way out never leaves a zombie or an orphan.
struct child_process {
    pid_t pid = -1;
    child_process() = default;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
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

process_output run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    throw_if_interrupted();

    owned_pipe out_pipe = make_cloexec_pipe("Cannot create a pipe");
    owned_pipe err_pipe = make_cloexec_pipe("Cannot create a pipe");

    spawn_file_actions actions;
    posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.actions, out_pipe.write_end.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, err_pipe.write_end.fd, STDERR_FILENO);

    std::vector<char*> raw_argv;
    raw_argv.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        raw_argv.push_back(const_cast<char*>(arg.c_str()));
    }
    raw_argv.push_back(nullptr);

    child_process child;
    const int spawn_error = ::posix_spawnp(&child.pid, argv.at(0).c_str(), &actions.actions,
                                           nullptr, raw_argv.data(), environ);
    if (spawn_error != 0) {
        child.pid = -1;
        throw std::system_error(spawn_error, std::generic_category(),
                                fmt::format("Cannot start {}", argv[0]));
    }
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();

    process_output output;
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (remaining.count() <= 0) {
            throw std::runtime_error(fmt::format("Command timed out after {} seconds: {}",
                                                 limit.count() / 1000.0, describe_command(argv)));
        }
        // The interrupt descriptor wakes the wait at once; leaving by `interrupted` kills and
        // reaps the child on the way out.
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {get_interrupt_descriptor(), POLLIN, 0};
        if (out_open) {
            fds[count++] = {out_pipe.read_end.fd, POLLIN, 0};
        }
        if (err_open) {
            fds[count++] = {err_pipe.read_end.fd, POLLIN, 0};
        }
        const int ready = ::poll(fds, count, static_cast<int>(remaining.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        throw_if_interrupted();
        for (nfds_t i = 1; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == out_pipe.read_end.fd) {
                out_open = drain_once(out_pipe.read_end, output.standard_output);
            } else {
                err_open = drain_once(err_pipe.read_end, output.standard_error);
            }
        }
    }
    // Both pipes are closed; the child may still be running (it could have closed them itself),
    // so the wait keeps honouring the deadline.
    while (true) {
        // A child ended by the same Ctrl+C must not pass for an FFmpeg failure.
        throw_if_interrupted();
        int status = 0;
        const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            child.pid = -1;
            throw_if_interrupted();
            output.exit_status = WIFEXITED(status)     ? WEXITSTATUS(status)
                                 : WIFSIGNALED(status) ? -WTERMSIG(status)
                                                       : -1;
            return output;
        }
        if (done < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
        if (clock::now() >= deadline) {
            throw std::runtime_error(fmt::format("Command timed out after {} seconds: {}",
                                                 limit.count() / 1000.0, describe_command(argv)));
        }
        ::usleep(2000);
    }
}

}  // namespace sonquill
