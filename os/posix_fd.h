// Descriptor and child-process plumbing shared by the POSIX implementations (FFmpeg children,
// workers): the one pipe type, and the one way a child is ended. Not part of the portable
// interface: only -posix.cpp files include it.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

namespace sonquill {

inline void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// One owned descriptor, closed when this goes away.
struct owned_fd {
    int fd = -1;
    owned_fd() = default;
    explicit owned_fd(int value) : fd(value) {}
    owned_fd(owned_fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    owned_fd& operator=(owned_fd&& other) noexcept {
        if (this != &other) {
            close_fd(fd);
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~owned_fd() {
        close_fd(fd);
    }
    void reset() {
        close_fd(fd);
    }
    int release() {
        return std::exchange(fd, -1);
    }
};

struct owned_pipe {
    owned_fd read_end;
    owned_fd write_end;
};

// A pipe whose both ends are close-on-exec; `what` names it in the failure.
inline owned_pipe make_cloexec_pipe(const std::string& what) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), what);
    }
    return owned_pipe{owned_fd(fds[0]), owned_fd(fds[1])};
}

// The one way a child of ours ends, whoever started it: asked with `request` (a signal; 0 when it
// has been asked already, by closing its input, say), given until `deadline` to exit by itself,
// then killed; reaped in every case, so that no zombie and no orphan is left. Returns its wait
// status (0 when it could not be reaped) and sets `pid` to -1.
inline int end_child_process(pid_t& pid, int request,
                             std::chrono::steady_clock::time_point deadline) {
    if (pid <= 0) {
        return 0;
    }
    if (request != 0) {
        ::kill(pid, request);
    }
    int status = 0;
    for (bool killed = false;;) {
        const pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done != 0) {
            pid = -1;
            return done > 0 ? status : 0;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        } else {
            ::usleep(5000);
        }
    }
}

struct spawn_file_actions {
    posix_spawn_file_actions_t actions;
    spawn_file_actions() {
        posix_spawn_file_actions_init(&actions);
    }
    spawn_file_actions(const spawn_file_actions&) = delete;
    spawn_file_actions& operator=(const spawn_file_actions&) = delete;
    ~spawn_file_actions() {
        posix_spawn_file_actions_destroy(&actions);
    }
};

// Holds SIGPIPE back for this thread while it lives, so that writing to a pipe whose reader has
// gone fails with EPIPE instead of ending the process. A SIGPIPE raised meanwhile is taken off the
// pending set before the old mask returns, unless one was already pending before.
struct sigpipe_hold {
    sigset_t pipe_signal;
    sigset_t old_mask;
    bool was_pending = false;
    sigpipe_hold() {
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    }
    sigpipe_hold(const sigpipe_hold&) = delete;
    sigpipe_hold& operator=(const sigpipe_hold&) = delete;
    ~sigpipe_hold() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
            const timespec no_wait{0, 0};
            while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
};

}  // namespace sonquill
