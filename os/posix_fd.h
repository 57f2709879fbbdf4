// Descriptor plumbing shared by the POSIX implementations (processes, workers). Not part of the
// portable interface: only -posix.cpp files include it.
#pragma once

#include <fcntl.h>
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

}  // namespace sonquill
