// Handle ownership, error reporting and child-process plumbing shared by the Win32
// implementations (FFmpeg children, workers): the one pipe type, and the one way a child is
// ended. Not part of the portable interface: only -win32.cpp files include it (after <windows.h>).
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "os/win32_text.h"

namespace sonquill {

struct handle_closer {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};
using unique_handle = std::unique_ptr<void, handle_closer>;

// Throws std::system_error for GetLastError(), with `what` and the system's wording.
[[noreturn]] inline void throw_last_error(const std::string& what) {
    const DWORD code = GetLastError();
    throw std::system_error(static_cast<int>(code), std::system_category(),
                            what + ": " + describe_win32_error(code));
}

struct owned_pipe {
    unique_handle read_end;
    unique_handle write_end;
};

// A pipe that no child inherits by itself: a child gets an end only when the end is made
// inheritable (allow_inheritance, or an inheritable copy) and named in its handle list.
inline owned_pipe make_pipe(const std::string& what, DWORD size = 0) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, size)) {
        throw_last_error(what);
    }
    return owned_pipe{unique_handle(read_end), unique_handle(write_end)};
}

inline void allow_inheritance(HANDLE handle) {
    if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        throw_last_error("Cannot pass a pipe to a child process");
    }
}

// The one way a child of ours ends, once it has been asked to (its input closed; Ctrl+C, which
// reaches it through the shared console) or not at all (`grace` 0): given up to `grace` to exit
// by itself, then terminated; waited for in every case. True when it had to be terminated.
inline bool end_child_process(HANDLE process, std::chrono::milliseconds grace) {
    if (process == nullptr) {
        return false;
    }
    const auto wait = static_cast<DWORD>(std::clamp<std::int64_t>(grace.count(), 0, INFINITE - 1));
    if (WaitForSingleObject(process, wait) != WAIT_TIMEOUT) {
        return false;
    }
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    return true;
}

// The full path of this program's own executable, however long.
inline std::wstring get_own_executable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            throw_last_error("Cannot find the program's own executable");
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The attribute list of a child process that names the only handles it inherits, whatever else
// in this process is inheritable. Pass `list` in STARTUPINFOEXW with EXTENDED_STARTUPINFO_PRESENT.
struct inherited_handle_list {
    std::vector<HANDLE> handles;  // the list points into this: it must not move
    std::vector<char> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;

    explicit inherited_handle_list(std::vector<HANDLE> to_inherit)
        : handles(std::move(to_inherit)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage.resize(size);
        auto* candidate = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (!InitializeProcThreadAttributeList(candidate, 1, 0, &size)) {
            throw_last_error("Cannot limit the handles a child process inherits");
        }
        list = candidate;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            list = nullptr;
            throw_last_error("Cannot limit the handles a child process inherits");
        }
    }
    inherited_handle_list(const inherited_handle_list&) = delete;
    inherited_handle_list& operator=(const inherited_handle_list&) = delete;
    ~inherited_handle_list() {
        if (list != nullptr) {
            DeleteProcThreadAttributeList(list);
        }
    }
};

}  // namespace sonquill
