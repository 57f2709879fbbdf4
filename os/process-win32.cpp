#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "os/interrupt-win32.h"
#include "os/interrupt.h"
#include "os/process.h"
#include "os/win32_handle.h"
#include "os/win32_text.h"
#include "util/paths.h"
#include "util/windows_command_line.h"

namespace sonquill {

namespace {

using clock = std::chrono::steady_clock;

// Room for a few blocks of a stream into a child, so that writer and reader rarely wait on each
// other.
constexpr DWORD input_pipe_size = 1024 * 1024;

bool is_program_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring get_environment_variable(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length =
            GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length < value.size()) {
            value.resize(length);  // 0 when the variable is not set
            return value;
        }
        value.resize(length);
    }
}

// The full path of a program: first in this program's own folder (a portable bundle keeps
// ffmpeg.exe beside sonquill.exe), then in the folders of PATH in order. Never in the current
// folder, where SearchPathW and CreateProcessW would look first: a file that happens to lie in
// whatever folder the console is in is not run. PATH entries that depend on the current folder
// or drive are passed over for the same reason.
std::wstring find_program(const std::string& name) {
    std::wstring file_name = widen(name);
    if (get_base_name(name).find('.') == std::string::npos) {
        file_name += L".exe";
    }
    const std::wstring own = get_own_executable();
    std::vector<std::wstring> folders{own.substr(0, own.find_last_of(L"\\/") + 1)};
    const std::wstring search_path = get_environment_variable(L"PATH");
    for (std::size_t start = 0; start <= search_path.size();) {
        std::size_t end = search_path.find(L';', start);
        if (end == std::wstring::npos) {
            end = search_path.size();
        }
        std::wstring folder = search_path.substr(start, end - start);
        std::erase(folder, L'"');
        if (is_fully_qualified_path(narrow(folder))) {
            if (folder.back() != L'\\' && folder.back() != L'/') {
                folder += L'\\';
            }
            folders.push_back(std::move(folder));
        }
        start = end + 1;
    }
    for (const std::wstring& folder : folders) {
        if (!folder.empty() && is_program_file(folder + file_name)) {
            return folder + file_name;
        }
    }
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            fmt::format("Cannot start {}", name));
}

// A pipe of which only the child's end (`child_reads` picks which) is inheritable.
owned_pipe make_child_pipe(bool child_reads, DWORD size = 0) {
    owned_pipe pipe = make_pipe("Cannot create a pipe", size);
    allow_inheritance(child_reads ? pipe.read_end.get() : pipe.write_end.get());
    return pipe;
}

}  // namespace

struct fed_process_state {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit{0};
    bool clock_started = false;
    // When the child last took input or wrote output; the limit counts from there.
    std::atomic<clock::rep> progress_at{0};
    // A job that kills its processes when its last handle closes: nothing outlives this.
    unique_handle job;
    unique_handle process;
    unique_handle input;  // our end of the child's standard input
    unique_handle output;
    unique_handle error;
    bool output_streamed = false;
    std::function<void(std::string&)> thin_error;
    process_output captured;
    std::jthread output_reader;
    std::jthread error_reader;
    // Once the limit counts, a watcher ends the child when it makes no progress for that long or
    // at an interrupt, which makes a write or read that waits on its pipe fail at once.
    unique_handle stop_watching;
    std::jthread watcher;
    std::atomic<bool> timed_out{false};

    fed_process_state() = default;
    fed_process_state(const fed_process_state&) = delete;
    fed_process_state& operator=(const fed_process_state&) = delete;
    ~fed_process_state() {
        stop_watcher();
        end_child();
        input.reset();
        join_readers();
    }

    // Ends the job, and the child itself in case it could not be put into the job, so that the
    // wait that follows is bounded.
    void end_child() {
        if (job) {
            TerminateJobObject(job.get(), 1);
        }
        end_child_process(process.get(), std::chrono::milliseconds(0));
    }

    void join_readers() {
        if (output_reader.joinable()) {
            output_reader.join();
        }
        if (error_reader.joinable()) {
            error_reader.join();
        }
    }

    void stop_watcher() {
        if (watcher.joinable()) {
            SetEvent(stop_watching.get());
            watcher.join();
        }
    }

    void note_progress() {
        progress_at = clock::now().time_since_epoch().count();
    }

    std::chrono::milliseconds get_remaining() const {
        const clock::time_point deadline{clock::duration(progress_at.load())};
        return std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline + limit - clock::now()));
    }

    // Reads one pipe to its end into `sink`, each piece a sign of progress and handed to `thin`
    // when there is one.
    void drain(HANDLE pipe, std::string& sink,
               const std::function<void(std::string&)>& thin = nullptr) {
        char buffer[65536];
        DWORD got = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            note_progress();
            sink.append(buffer, got);
            if (thin) {
                thin(sink);
            }
        }
    }

    [[noreturn]] void time_out() {
        end_child();
        throw std::runtime_error(fmt::format("Command timed out after {} seconds: {}",
                                             limit.count() / 1000.0,
                                             make_windows_command_line(argv)));
    }

    void start_clock() {
        if (clock_started) {
            return;
        }
        clock_started = true;
        note_progress();
        stop_watching.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop_watching) {
            throw_last_error("Cannot create an event");
        }
        watcher = std::jthread([this] {
            HANDLE waited[3] = {process.get(), stop_watching.get(),
                                static_cast<HANDLE>(get_interrupt_event())};
            const DWORD count = waited[2] != nullptr ? 3 : 2;
            for (;;) {
                const DWORD wait = WaitForMultipleObjects(
                    count, waited, FALSE, static_cast<DWORD>(get_remaining().count()));
                if (wait == WAIT_TIMEOUT && get_remaining().count() > 0) {
                    continue;  // there was progress meanwhile
                }
                if (wait == WAIT_TIMEOUT) {
                    timed_out = true;
                }
                if (wait == WAIT_TIMEOUT || wait == WAIT_OBJECT_0 + 2) {
                    end_child();
                }
                return;
            }
        });
    }

    // After a wait on the child was cut short: the watcher's reason, if it had one.
    void throw_if_stopped() {
        if (timed_out) {
            time_out();
        }
        throw_if_interrupted();
    }
};

void fed_process_state_deleter::operator()(fed_process_state* state) const {
    delete state;
}

fed_process start_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          process_streams streams) {
    throw_if_interrupted();
    const std::wstring program = find_program(argv.at(0));
    fed_process started;
    started.state.reset(new fed_process_state);
    fed_process_state& state = *started.state;
    state.argv = argv;
    state.limit = limit;
    state.output_streamed = streams.output_streamed;
    state.thin_error = std::move(streams.thin_error);
    const bool with_input = streams.input_fed;

    owned_pipe out_pipe = make_child_pipe(false);
    owned_pipe err_pipe = make_child_pipe(false);
    unique_handle child_input;
    if (with_input) {
        owned_pipe in_pipe = make_child_pipe(true, input_pipe_size);
        child_input = std::move(in_pipe.read_end);
        state.input = std::move(in_pipe.write_end);
    } else {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        child_input.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, OPEN_EXISTING, 0, nullptr));
        if (child_input.get() == INVALID_HANDLE_VALUE) {
            throw_last_error("Cannot open the null device");
        }
    }

    // Only these three handles reach the child, whatever else is inheritable in this process.
    const inherited_handle_list handle_list(
        {child_input.get(), out_pipe.write_end.get(), err_pipe.write_end.get()});

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_input.get();
    startup.StartupInfo.hStdOutput = out_pipe.write_end.get();
    startup.StartupInfo.hStdError = err_pipe.write_end.get();
    startup.lpAttributeList = handle_list.list;

    state.job.reset(CreateJobObjectW(nullptr, nullptr));
    if (!state.job) {
        throw_last_error("Cannot create a job object");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job_limits{};
    job_limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(state.job.get(), JobObjectExtendedLimitInformation, &job_limits,
                            sizeof(job_limits));

    std::wstring command_line = widen(make_windows_command_line(argv));
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup.StartupInfo, &info)) {
        throw_last_error(fmt::format("Cannot start {}", argv[0]));
    }
    state.process.reset(info.hProcess);
    const unique_handle thread(info.hThread);
    AssignProcessToJobObject(state.job.get(), state.process.get());
    ResumeThread(thread.get());
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();
    child_input.reset();

    state.output = std::move(out_pipe.read_end);
    state.error = std::move(err_pipe.read_end);
    if (!state.output_streamed) {
        state.output_reader = std::jthread(
            [&state] { state.drain(state.output.get(), state.captured.standard_output); });
    }
    state.error_reader = std::jthread([&state] {
        state.drain(state.error.get(), state.captured.standard_error, state.thin_error);
    });
    return started;
}

bool feed_process(fed_process& process, std::string_view bytes) {
    fed_process_state& state = *process.state;
    state.start_clock();
    while (!bytes.empty()) {
        if (!state.input) {
            return false;
        }
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        const BOOL done = WriteFile(state.input.get(), bytes.data(), chunk, &written, nullptr);
        const DWORD error = GetLastError();
        state.throw_if_stopped();
        if (!done) {
            if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
                state.input.reset();  // the child has stopped reading
                return false;
            }
            SetLastError(error);
            throw_last_error("Cannot write to a child");
        }
        state.note_progress();
        bytes.remove_prefix(written);
    }
    return true;
}

bool read_process_output(fed_process& process, std::string& chunk) {
    fed_process_state& state = *process.state;
    state.start_clock();
    if (!state.output) {
        return false;
    }
    char buffer[65536];
    DWORD got = 0;
    // The watcher ends a child that stalls, which ends this read too.
    const BOOL done = ReadFile(state.output.get(), buffer, sizeof buffer, &got, nullptr);
    state.throw_if_stopped();
    if (!done || got == 0) {
        state.output.reset();
        return false;
    }
    state.note_progress();
    chunk.append(buffer, got);
    return true;
}

process_output finish_fed_process(fed_process& process) {
    fed_process_state& state = *process.state;
    state.start_clock();
    state.input.reset();
    if (state.output_streamed && state.output) {
        // Streamed output nobody reads any more is drained here and dropped.
        std::string unread;
        state.drain(state.output.get(), unread);
        state.output.reset();
    }
    // The interrupt event wakes the wait at once, and the watcher ends a child that stalls;
    // leaving by `interrupted` ends the job (the child and anything it started) and joins the
    // readers on the way out.
    HANDLE waited[2] = {state.process.get(), static_cast<HANDLE>(get_interrupt_event())};
    WaitForMultipleObjects(waited[1] != nullptr ? 2 : 1, waited, FALSE, INFINITE);
    state.stop_watcher();
    state.throw_if_stopped();
    DWORD exit_code = 0;
    GetExitCodeProcess(state.process.get(), &exit_code);
    state.captured.exit_status = static_cast<int>(exit_code);
    // Whatever the child left running still holds the pipes: end it so the readers finish.
    TerminateJobObject(state.job.get(), 1);
    state.join_readers();
    return std::move(state.captured);
}

}  // namespace sonquill
