#include <windows.h>

#include <algorithm>
#include <optional>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "os/file.h"
#include "os/win32_handle.h"
#include "os/win32_text.h"
#include "util/paths.h"

namespace sonquill {

unique_file open_file_for_appending(const std::string& utf8_path) {
    // Text mode: every "\n" is written as CRLF. "N" keeps the handle from being inherited, on
    // top of the children's handle lists (which Wine does not honour).
    return unique_file(_wfopen(widen(utf8_path).c_str(), L"aN"));
}

unique_file open_binary_file(const std::string& utf8_path, bool for_writing) {
    return unique_file(_wfopen(widen(utf8_path).c_str(), for_writing ? L"wb" : L"rb"));
}

bool is_symbolic_link(const std::string& utf8_path) {
    const DWORD attributes = GetFileAttributesW(widen(utf8_path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

namespace {

// The new file until it has been renamed into place: deleted when anything fails before that.
struct pending_file {
    std::wstring path;
    ~pending_file() {
        if (!path.empty()) {
            DeleteFileW(path.c_str());
        }
    }
};

[[noreturn]] void throw_write_failure(const std::string& path) {
    throw std::runtime_error(
        fmt::format("Cannot write {}: {}", path, describe_win32_error(GetLastError())));
}

}  // namespace

void write_file_atomically(const std::string& utf8_path, std::string_view contents) {
    std::random_device random;
    pending_file pending;
    unique_handle file;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        pending.path = widen(fmt::format("{}.{:08x}.tmp", utf8_path, random()));
        // Not inheritable (no security attributes), so no child holds it open.
        HANDLE handle = CreateFileW(pending.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            file.reset(handle);
        } else if (GetLastError() != ERROR_FILE_EXISTS) {
            pending.path.clear();
            throw_write_failure(utf8_path);
        }
    }
    if (!file) {
        pending.path.clear();
        throw_write_failure(utf8_path);
    }
    while (!contents.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1 << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), contents.data(), chunk, &written, nullptr)) {
            throw_write_failure(utf8_path);
        }
        contents.remove_prefix(written);
    }
    // On disk before it takes the old file's place, so a crash leaves the one or the other.
    if (!FlushFileBuffers(file.get())) {
        throw_write_failure(utf8_path);
    }
    file.reset();
    if (!MoveFileExW(pending.path.c_str(), widen(utf8_path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw_write_failure(utf8_path);
    }
    pending.path.clear();
}

namespace {

struct file_identity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool operator==(const file_identity&) const = default;
};

// The volume and file index, which stay the same whatever the path's case, form or links.
std::optional<file_identity> get_file_identity(const std::string& path) {
    HANDLE handle = CreateFileW(widen(path.empty() ? "." : path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const unique_handle file(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
        return std::nullopt;
    }
    return file_identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace

bool is_same_file(const std::string& utf8_a, const std::string& utf8_b) {
    const auto a = get_file_identity(utf8_a);
    const auto b = get_file_identity(utf8_b);
    if (a || b) {
        return a == b;
    }
    const auto folder_a = get_file_identity(get_directory_part(utf8_a));
    const std::wstring name_a = widen(get_base_name(utf8_a));
    const std::wstring name_b = widen(get_base_name(utf8_b));
    return folder_a && folder_a == get_file_identity(get_directory_part(utf8_b)) &&
           CompareStringOrdinal(name_a.c_str(), -1, name_b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::optional<std::string> check_file_writable(const std::string& utf8_path) {
    std::random_device random;
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
        const std::wstring probe = widen(fmt::format("{}.{:08x}.tmp", utf8_path, random()));
        HANDLE handle = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);  // and with it the file
            return std::nullopt;
        }
        error = GetLastError();
    }
    return fmt::format("Cannot write {}: {}", utf8_path, describe_win32_error(error));
}

}  // namespace sonquill
