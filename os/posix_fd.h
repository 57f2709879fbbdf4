// Descriptor plumbing shared by the POSIX implementations (processes, workers). Not part of the
// portable interface: only -posix.cpp files include it.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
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
