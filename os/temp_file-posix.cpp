#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "os/temp_file.h"

namespace sonquill {

temp_file::temp_file(temp_file&& other) noexcept : path(std::exchange(other.path, {})) {}

temp_file& temp_file::operator=(temp_file&& other) noexcept {
    if (this != &other) {
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
        path = std::exchange(other.path, {});
    }
    return *this;
}

temp_file::~temp_file() {
    if (!path.empty()) {
        ::unlink(path.c_str());
    }
}

temp_file create_temp_file(const std::string& suffix) {
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    if (error) {
        throw std::runtime_error(
            fmt::format("Cannot find the temporary directory: {}", error.message()));
    }
    std::string name = (directory / "sonquill-XXXXXX").string() + suffix;
    const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(fmt::format("Cannot create a temporary file in {}: {}",
                                             directory.string(), std::strerror(errno)));
    }
    ::close(fd);
    temp_file file;
    file.path = std::move(name);
    return file;
}

std::optional<std::uint64_t> get_free_space(const std::string& utf8_path) {
    struct statvfs info {};
    if (::statvfs(utf8_path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

void remove_temp_file(temp_file& file) {
    if (file.path.empty()) {
        return;
    }
    const std::string path = std::exchange(file.path, {});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error(
            fmt::format("Cannot delete temporary file {}: {}", path, std::strerror(errno)));
    }
}

}  // namespace sonquill
