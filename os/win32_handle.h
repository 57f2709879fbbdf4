// Handle ownership and error reporting shared by the Win32 implementations. Not part of the
// portable interface: only -win32.cpp files include it (after <windows.h>).
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <system_error>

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

}  // namespace sonquill
