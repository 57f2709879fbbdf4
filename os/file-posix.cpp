#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "os/file.h"
#include "os/posix_fd.h"
#include "util/paths.h"

namespace sonquill {

unique_file open_file_for_appending(const std::string& utf8_path) {
    return unique_file(std::fopen(utf8_path.c_str(), "ae"));
}

unique_file open_binary_file(const std::string& utf8_path, bool for_writing) {
    return unique_file(std::fopen(utf8_path.c_str(), for_writing ? "wbe" : "rbe"));
}

bool is_symbolic_link(const std::string& utf8_path) {
    struct stat info {};
    return ::lstat(utf8_path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

namespace {

// The new file until it has been renamed into place: removed when anything fails before that.
struct pending_file {
    std::string path;
    ~pending_file() {
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

[[noreturn]] void throw_write_failure(const std::string& path) {
    throw std::runtime_error(fmt::format("Cannot write {}: {}", path, std::strerror(errno)));
}

}  // namespace

void write_file_atomically(const std::string& utf8_path, std::string_view contents) {
    std::random_device random;
    pending_file pending;
    owned_fd file;
    for (int attempt = 0; attempt < 100 && file.fd < 0; ++attempt) {
        pending.path = fmt::format("{}.{:08x}.tmp", utf8_path, random());
        // Mode 0666 less the umask, as any new file of the user gets.
        file.fd = ::open(pending.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file.fd < 0 && errno != EEXIST) {
            pending.path.clear();
            throw_write_failure(utf8_path);
        }
    }
    if (file.fd < 0) {
        pending.path.clear();
        throw_write_failure(utf8_path);
    }
    while (!contents.empty()) {
        const ssize_t written = ::write(file.fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_write_failure(utf8_path);
        }
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    // On disk before it takes the old file's place, so a crash leaves the one or the other.
    if (::fsync(file.fd) != 0 || ::close(file.release()) != 0 ||
        ::rename(pending.path.c_str(), utf8_path.c_str()) != 0) {
        throw_write_failure(utf8_path);
    }
    pending.path.clear();
}

namespace {

struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const file_identity&) const = default;
};

std::optional<file_identity> get_file_identity(const std::string& path) {
    struct stat info {};
    if (::stat(path.empty() ? "." : path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return file_identity{info.st_dev, info.st_ino};
}

}  // namespace

bool is_same_file(const std::string& utf8_a, const std::string& utf8_b) {
    const auto a = get_file_identity(utf8_a);
    const auto b = get_file_identity(utf8_b);
    if (a || b) {
        return a == b;
    }
    const auto folder_a = get_file_identity(get_directory_part(utf8_a));
    return folder_a && folder_a == get_file_identity(get_directory_part(utf8_b)) &&
           get_base_name(utf8_a) == get_base_name(utf8_b);
}

std::optional<std::string> check_file_writable(const std::string& utf8_path) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string probe = fmt::format("{}.{:08x}.tmp", utf8_path, random());
        owned_fd file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file.fd >= 0) {
            ::unlink(probe.c_str());
            return std::nullopt;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return fmt::format("Cannot write {}: {}", utf8_path, std::strerror(errno));
}

}  // namespace sonquill
