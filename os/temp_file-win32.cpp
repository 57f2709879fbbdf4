#include <windows.h>

#include <random>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "os/temp_file.h"
#include "os/win32_text.h"

namespace sonquill {

temp_file::temp_file(temp_file&& other) noexcept : path(std::exchange(other.path, {})) {}

temp_file& temp_file::operator=(temp_file&& other) noexcept {
    if (this != &other) {
        if (!path.empty()) {
            DeleteFileW(widen(path).c_str());
        }
        path = std::exchange(other.path, {});
    }
    return *this;
}

temp_file::~temp_file() {
    if (!path.empty()) {
        DeleteFileW(widen(path).c_str());
    }
}

temp_file create_temp_file(const std::string& suffix) {
    // TMP may name a folder of any length: the buffer grows to what the system asks for.
    std::wstring directory(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD length = GetTempPathW(static_cast<DWORD>(directory.size()), directory.data());
        if (length == 0) {
            throw std::runtime_error("Cannot find the temporary directory: " +
                                     describe_win32_error(GetLastError()));
        }
        const bool fits = length < directory.size();
        directory.resize(length);
        if (fits) {
            break;
        }
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            narrow(directory) + fmt::format("sonquill-{:08x}{:08x}{}", random(), random(), suffix);
        // CREATE_NEW fails when the name exists, so the name is ours alone.
        const HANDLE handle = CreateFileW(widen(name).c_str(), GENERIC_WRITE, 0, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            temp_file file;
            file.path = name;
            return file;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            throw std::runtime_error(fmt::format("Cannot create a temporary file in {}: {}",
                                                 narrow(directory),
                                                 describe_win32_error(GetLastError())));
        }
    }
    throw std::runtime_error("Cannot create a temporary file: no free name");
}

std::optional<std::uint64_t> get_free_space(const std::string& utf8_path) {
    // GetDiskFreeSpaceExW takes a folder: the one that holds the file.
    std::wstring folder = widen(utf8_path);
    const std::size_t separator = folder.find_last_of(L"\\/");
    folder = separator == std::wstring::npos ? L"." : folder.substr(0, separator + 1);
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
        return std::nullopt;
    }
    return available.QuadPart;
}

void remove_temp_file(temp_file& file) {
    if (file.path.empty()) {
        return;
    }
    const std::string path = std::exchange(file.path, {});
    if (!DeleteFileW(widen(path).c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            throw std::runtime_error(fmt::format("Cannot delete temporary file {}: {}", path,
                                                 describe_win32_error(error)));
        }
    }
}

}  // namespace sonquill
