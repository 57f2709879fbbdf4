#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "os/interrupt-win32.h"
#include "os/interrupt.h"
#include "os/win32_handle.h"
#include "os/win32_text.h"
#include "os/worker_process.h"
#include "util/windows_command_line.h"

namespace sonquill {

namespace {

bool is_broken_pipe(DWORD code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED;
}

// A reader that has gone shows as std::errc::broken_pipe, as on POSIX, so that callers can tell
// it from other failures.
void write_all(HANDLE pipe, std::string_view bytes, const char* what) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        DWORD written = 0;
        if (!WriteFile(pipe, bytes.data(), chunk, &written, nullptr)) {
            const DWORD code = GetLastError();
            if (is_broken_pipe(code)) {
                throw std::system_error(EPIPE, std::generic_category(), what);
            }
            throw std::system_error(static_cast<int>(code), std::system_category(),
                                    std::string(what) + ": " + describe_win32_error(code));
        }
        bytes.remove_prefix(written);
    }
}

// An inheritable copy of one of this process's handles, for the duration of one CreateProcessW.
unique_handle duplicate_inheritable(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return unique_handle(copy);
}

std::string describe_exit_code(DWORD code) {
    // Exit codes from 0xC0000000 up are NTSTATUS values: the process ended by an exception
    // (0xC0000005 access violation, 0xC0000409 stack buffer overrun, ...).
    if (code >= 0xC0000000u) {
        return fmt::format("worker process ended by exception 0x{:08X}", code);
    }
    return fmt::format("worker process exited with status {}", code);
}

// What the reader thread has taken off the outcome pipe and not yet handed to the coordinator.
struct outcome_mailbox {
    std::mutex mutex;
    std::string bytes;
    bool ended = false;  // end of the pipe reached (or reading failed)
    DWORD error = 0;     // the failure, when reading failed otherwise than by the pipe's end
};

}  // namespace

// Anonymous pipes cannot be waited on together, so each worker's outcome pipe has a thread of its
// own that reads it into a mailbox and sets an event. The coordinator waits on the events only;
// it alone decides what the bytes mean.
struct worker_process_state {
    unique_handle process;
    unique_handle tasks;     // write end, ours
    unique_handle outcomes;  // read end, the reader thread's
    unique_handle ready;     // manual-reset: the mailbox has bytes or the pipe has ended
    outcome_mailbox mailbox;
    std::thread reader;
    bool killed = false;

    void read_outcomes() {
        char buffer[65536];
        for (;;) {
            DWORD got = 0;
            const BOOL ok = ReadFile(outcomes.get(), buffer, sizeof buffer, &got, nullptr);
            const DWORD code = ok ? 0 : GetLastError();
            std::lock_guard lock(mailbox.mutex);
            if (ok && got > 0) {
                mailbox.bytes.append(buffer, got);
            } else if (ok) {
                continue;  // a zero-byte write; the pipe goes on
            } else {
                mailbox.ended = true;
                mailbox.error = is_broken_pipe(code) ? 0 : code;
            }
            SetEvent(ready.get());
            if (mailbox.ended) {
                return;
            }
        }
    }

    // Every way a worker ends, once it has been asked to (its task pipe closed; Ctrl+C reaches
    // it through the shared console): up to `limit` to exit, then killed; then the reader sees
    // the end of its pipe. The worker holds the pipe's only write end and hands it to no child,
    // so its end comes with the exit.
    void end_within(std::chrono::milliseconds limit) {
        killed = end_child_process(process.get(), limit) || killed;
        if (reader.joinable()) {
            reader.join();
        }
    }
};

void worker_process_state_deleter::operator()(worker_process_state* state) const {
    state->tasks.reset();
    // Reached with the worker still running only when the coordinator is unwinding (an interrupt,
    // a failure). A worker shares the console, so Ctrl+C has reached it too and it is unwinding
    // itself: killing its FFmpeg and deleting its temporary files. Give it the time for that
    // before it is killed.
    state->end_within(std::chrono::seconds(3));
    delete state;
}

worker_process start_worker_process(const std::string& role_marker) {
    // Every handle is created uninheritable; the child's ends are made inheritable only as copies
    // named in the handle list below, so no other worker or FFmpeg child gets them.
    owned_pipe task_pipe = make_pipe("Cannot create a pipe for a worker process");
    owned_pipe outcome_pipe = make_pipe("Cannot create a pipe for a worker process");

    unique_handle child_tasks = duplicate_inheritable(task_pipe.read_end.get());
    unique_handle child_outcomes = duplicate_inheritable(outcome_pipe.write_end.get());
    if (!child_tasks || !child_outcomes) {
        throw_last_error("Cannot prepare the pipes of a worker process");
    }
    // The worker watches this process end through a handle of its own, never by a process id it
    // would have to look up (ids are reused).
    HANDLE own_process = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                         &own_process, SYNCHRONIZE, TRUE, 0)) {
        throw_last_error("Cannot prepare the handles of a worker process");
    }
    const unique_handle child_coordinator(own_process);
    // The worker writes its error reports to the same console streams as this process.
    std::vector<HANDLE> inherited{child_tasks.get(), child_outcomes.get(), child_coordinator.get()};
    unique_handle standard[3];
    const DWORD standard_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        const HANDLE own = GetStdHandle(standard_ids[i]);
        if (own != nullptr && own != INVALID_HANDLE_VALUE) {
            standard[i] = duplicate_inheritable(own);
            if (standard[i]) {
                inherited.push_back(standard[i].get());
            }
        }
    }

    const inherited_handle_list handle_list(std::move(inherited));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = standard[0].get();
    startup.StartupInfo.hStdOutput = standard[1].get();
    startup.StartupInfo.hStdError = standard[2].get();
    startup.lpAttributeList = handle_list.list;

    const std::wstring program = get_own_executable();
    const auto handle_number = [](HANDLE handle) {
        return std::to_string(reinterpret_cast<std::uintptr_t>(handle));
    };
    std::wstring command_line = widen(make_windows_command_line(
        {narrow(program), role_marker, handle_number(child_tasks.get()),
         handle_number(child_outcomes.get()), handle_number(child_coordinator.get())}));

    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &info)) {
        throw_last_error("Cannot start a worker process");
    }
    CloseHandle(info.hThread);

    worker_process worker{std::unique_ptr<worker_process_state, worker_process_state_deleter>(
        new worker_process_state)};
    worker_process_state& state = *worker.state;
    state.process.reset(info.hProcess);
    state.tasks = std::move(task_pipe.write_end);
    state.outcomes = std::move(outcome_pipe.read_end);
    state.ready.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state.ready) {
        throw_last_error("Cannot create an event for a worker process");
    }
    // Our copies of the child's ends go now (the guards above): the outcome pipe ends when the
    // worker does.
    child_outcomes.reset();
    outcome_pipe.write_end.reset();
    state.reader = std::thread([&state] { state.read_outcomes(); });
    return worker;
}

void send_to_worker(worker_process& worker, std::string_view bytes) {
    write_all(worker.state->tasks.get(), bytes, "Cannot send a task to a worker process");
}

std::vector<std::size_t> wait_for_worker_output(const std::vector<worker_process*>& workers,
                                                std::optional<std::chrono::milliseconds> limit) {
    std::vector<HANDLE> events;
    events.reserve(workers.size() + 1);
    for (const worker_process* worker : workers) {
        events.push_back(worker->state->ready.get());
    }
    // Last, the interrupt event: an interrupt ends the wait by throwing `interrupted`.
    if (const auto interrupt = static_cast<HANDLE>(get_interrupt_event()); interrupt != nullptr) {
        events.push_back(interrupt);
    }
    // One wait covers at most MAXIMUM_WAIT_OBJECTS handles; a larger pool is watched in groups,
    // each for a moment, in turn.
    const bool grouped = events.size() > MAXIMUM_WAIT_OBJECTS;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (std::size_t first = 0;; first = (first + MAXIMUM_WAIT_OBJECTS) % events.size()) {
        const std::size_t count =
            std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, events.size() - first);
        DWORD wait = grouped ? 10 : INFINITE;
        if (limit) {
            const auto remaining =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            wait = static_cast<DWORD>(
                std::clamp<long long>(remaining, 0, grouped ? 10 : 24 * 3600 * 1000));
        }
        const DWORD result =
            WaitForMultipleObjects(static_cast<DWORD>(count), events.data() + first, FALSE, wait);
        if (result == WAIT_FAILED) {
            throw_last_error("Cannot wait for worker processes");
        }
        if (result != WAIT_TIMEOUT || (limit && clock::now() >= deadline)) {
            break;
        }
    }
    throw_if_interrupted();
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0) {
            positions.push_back(i);
        }
    }
    return positions;
}

std::string receive_from_worker(worker_process& worker) {
    worker_process_state& state = *worker.state;
    std::lock_guard lock(state.mailbox.mutex);
    std::string bytes = std::exchange(state.mailbox.bytes, {});
    if (bytes.empty() && state.mailbox.ended && state.mailbox.error != 0) {
        throw std::system_error(
            static_cast<int>(state.mailbox.error), std::system_category(),
            "Cannot read from a worker process: " + describe_win32_error(state.mailbox.error));
    }
    if (!state.mailbox.ended) {
        ResetEvent(state.ready.get());
    }
    return bytes;
}

std::string end_broken_worker(worker_process& worker) {
    worker_process_state& state = *worker.state;
    state.tasks.reset();
    if (!state.process) {
        return "worker process ended";
    }
    // The outcome pipe only ends with the worker, so it is ending already; the kill only matters
    // for one that broke the protocol while still running.
    state.end_within(std::chrono::milliseconds(0));
    DWORD code = 0;
    GetExitCodeProcess(state.process.get(), &code);
    const bool killed = state.killed;
    state.process.reset();
    return killed ? "worker process killed" : describe_exit_code(code);
}

void stop_worker_process(worker_process& worker, std::chrono::milliseconds limit) {
    worker_process_state& state = *worker.state;
    state.tasks.reset();
    if (!state.process) {
        return;
    }
    state.end_within(limit);
    state.process.reset();
}

void close_worker_endpoint(worker_endpoint& endpoint) {
    for (std::intptr_t* handle : {&endpoint.tasks, &endpoint.outcomes}) {
        if (*handle != -1) {
            CloseHandle(reinterpret_cast<HANDLE>(*handle));
        }
        *handle = -1;
    }
}

namespace {

std::optional<HANDLE> parse_handle(const std::string& text) {
    std::uintptr_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return reinterpret_cast<HANDLE>(value);
}

bool is_pipe(HANDLE handle) {
    DWORD flags = 0;
    return GetFileType(handle) == FILE_TYPE_PIPE && GetHandleInformation(handle, &flags);
}

// A worker whose coordinator has died (killed outright, say) would measure on for nobody; the
// task pipe only tells it when it next reads. Watching the coordinator's process turns its end into
// an interrupt here, as on POSIX the parent-death signal does: the measurement unwinds, ending its
// FFmpeg and deleting its temporary files.
void watch_coordinator(HANDLE coordinator) {
    std::thread([coordinator] {
        WaitForSingleObject(coordinator, INFINITE);
        CloseHandle(coordinator);
        request_interrupt(143);
    }).detach();
}

}  // namespace

std::optional<worker_endpoint> adopt_worker_endpoint(const std::vector<std::string>& numbers) {
    if (numbers.size() != worker_endpoint_argument_count) {
        return std::nullopt;
    }
    const std::optional<HANDLE> tasks = parse_handle(numbers[0]);
    const std::optional<HANDLE> outcomes = parse_handle(numbers[1]);
    const std::optional<HANDLE> coordinator = parse_handle(numbers[2]);
    if (!tasks || !outcomes || !coordinator || *tasks == *outcomes || !is_pipe(*tasks) ||
        !is_pipe(*outcomes) || WaitForSingleObject(*coordinator, 0) == WAIT_FAILED) {
        return std::nullopt;
    }
    // FFmpeg children must not hold the outcome pipe open after this process has died.
    SetHandleInformation(*tasks, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(*outcomes, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(*coordinator, HANDLE_FLAG_INHERIT, 0);
    watch_coordinator(*coordinator);
    worker_endpoint endpoint;
    endpoint.tasks = reinterpret_cast<std::intptr_t>(*tasks);
    endpoint.outcomes = reinterpret_cast<std::intptr_t>(*outcomes);
    return endpoint;
}

std::size_t read_tasks(worker_endpoint& endpoint, char* buffer, std::size_t size) {
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    if (!ReadFile(reinterpret_cast<HANDLE>(endpoint.tasks), buffer, chunk, &got, nullptr)) {
        const DWORD code = GetLastError();
        if (is_broken_pipe(code)) {
            return 0;  // the starting process closed the pipe or has ended
        }
        throw std::system_error(static_cast<int>(code), std::system_category(),
                                "Cannot read a task: " + describe_win32_error(code));
    }
    return got;
}

void write_outcome(worker_endpoint& endpoint, std::string_view bytes) {
    write_all(reinterpret_cast<HANDLE>(endpoint.outcomes), bytes, "Cannot send an outcome");
}

}  // namespace sonquill
