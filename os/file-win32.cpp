#include <windows.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "os/file.h"
#include "os/win32_handle.h"
#include "os/win32_text.h"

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

}  // namespace sonquill
