#include <windows.h>

#include <atomic>
#include <system_error>

#include "os/interrupt-win32.h"
#include "os/interrupt.h"
#include "os/win32_text.h"

namespace sonquill {

namespace {

// The one piece of process-wide mutable state in the program: the console control handler, which
// the system calls on a thread of its own, can reach nothing else.
std::atomic<int> requested_status{0};
std::atomic<HANDLE> wake_event{nullptr};

}  // namespace

void request_interrupt(int exit_status) {
    int none = 0;
    requested_status.compare_exchange_strong(none, exit_status);
    if (const HANDLE event = wake_event.load(); event != nullptr) {
        SetEvent(event);
    }
}

namespace {

BOOL WINAPI record_interrupt(DWORD control) {
    // Ctrl+C counts as SIGINT; Ctrl+Break, closing the console window, logging off and shutting
    // down as SIGTERM, as on POSIX.
    request_interrupt(control == CTRL_C_EVENT ? 130 : 143);
    if (control == CTRL_CLOSE_EVENT || control == CTRL_LOGOFF_EVENT ||
        control == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this returns; give the main thread the time to
        // unwind (kill FFmpeg, delete temporary files). Its return from main ends the process,
        // this thread included, before the time is up.
        Sleep(5000);
    }
    return TRUE;
}

}  // namespace

void install_interrupt_handlers() {
    if (wake_event.load() != nullptr) {
        return;
    }
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        const DWORD code = GetLastError();
        throw std::system_error(static_cast<int>(code), std::system_category(),
                                "Cannot create the interrupt event: " + describe_win32_error(code));
    }
    wake_event.store(event);
    // A process started with Ctrl+C disabled (as for a background job) keeps it so: the handler
    // is not called for CTRL_C_EVENT then.
    if (!SetConsoleCtrlHandler(record_interrupt, TRUE)) {
        const DWORD code = GetLastError();
        throw std::system_error(
            static_cast<int>(code), std::system_category(),
            "Cannot install the interrupt handler: " + describe_win32_error(code));
    }
}

bool interrupt_requested() {
    return requested_status.load() != 0;
}

int get_interrupt_exit_status() {
    return requested_status.load();
}

void throw_if_interrupted() {
    if (interrupt_requested()) {
        throw interrupted{get_interrupt_exit_status()};
    }
}

void* get_interrupt_event() {
    return wake_event.load();
}

}  // namespace sonquill
