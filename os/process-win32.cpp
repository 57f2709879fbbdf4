#include <windows.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "os/interrupt-win32.h"
#include "os/interrupt.h"
#include "os/process.h"
#include "os/win32_handle.h"
#include "os/win32_text.h"
#include "util/windows_command_line.h"

namespace sonquill {

namespace {

// The full path of a program found through the search path, as CreateProcessW alone would also
// look in the current and the system folders first.
std::wstring find_program(const std::string& name) {
    const std::wstring wide_name = widen(name);
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = SearchPathW(nullptr, wide_name.c_str(), L".exe",
                                         static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (length == 0) {
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    fmt::format("Cannot start {}", name));
        }
        if (length < found.size()) {
            found.resize(length);
            return found;
        }
        found.resize(length);
    }
}

struct pipe_pair {
    unique_handle read_end;
    unique_handle write_end;  // inheritable: it becomes the child's stdout or stderr
};

pipe_pair make_pipe() {
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &attributes, 0)) {
        throw_last_error("Cannot create a pipe");
    }
    pipe_pair pair{unique_handle(read_end), unique_handle(write_end)};
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    return pair;
}

void drain(HANDLE pipe, std::string& sink) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        sink.append(buffer, got);
    }
}

// Kills every process of the job (the child and anything it started) when this goes away first,
// so that the readers below always reach the end of their pipes.
struct job_guard {
    HANDLE job;
    ~job_guard() {
        TerminateJobObject(job, 1);
    }
};

}  // namespace

process_output run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    throw_if_interrupted();
    const std::wstring program = find_program(argv.at(0));

    pipe_pair out_pipe = make_pipe();
    pipe_pair err_pipe = make_pipe();
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    unique_handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inherit, OPEN_EXISTING, 0, nullptr));
    if (null_input.get() == INVALID_HANDLE_VALUE) {
        throw_last_error("Cannot open the null device");
    }

    // Only these three handles reach the child, whatever else is inheritable in this process.
    const inherited_handle_list handle_list(
        {null_input.get(), out_pipe.write_end.get(), err_pipe.write_end.get()});

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = out_pipe.write_end.get();
    startup.StartupInfo.hStdError = err_pipe.write_end.get();
    startup.lpAttributeList = handle_list.list;

    // A job that kills its processes when its last handle closes: nothing outlives this call.
    unique_handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        throw_last_error("Cannot create a job object");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job_limits{};
    job_limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &job_limits,
                            sizeof(job_limits));

    std::wstring command_line = widen(make_windows_command_line(argv));
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup.StartupInfo, &info)) {
        throw_last_error(fmt::format("Cannot start {}", argv[0]));
    }
    unique_handle process(info.hProcess);
    unique_handle thread(info.hThread);
    AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();
    null_input.reset();

    process_output output;
    std::jthread out_reader([&] { drain(out_pipe.read_end.get(), output.standard_output); });
    std::jthread err_reader([&] { drain(err_pipe.read_end.get(), output.standard_error); });
    job_guard guard{job.get()};

    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The interrupt event wakes the wait at once; leaving by `interrupted` ends the job (the
    // child and anything it started) and joins the readers on the way out.
    HANDLE waited[2] = {process.get(), static_cast<HANDLE>(get_interrupt_event())};
    const DWORD wait =
        WaitForMultipleObjects(waited[1] != nullptr ? 2 : 1, waited, FALSE,
                               static_cast<DWORD>(std::max<std::int64_t>(0, remaining.count())));
    throw_if_interrupted();
    if (wait != WAIT_OBJECT_0) {
        TerminateJobObject(job.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        throw std::runtime_error(fmt::format("Command timed out after {} seconds: {}",
                                             limit.count() / 1000.0,
                                             make_windows_command_line(argv)));
    }
    DWORD exit_code = 0;
    GetExitCodeProcess(process.get(), &exit_code);
    output.exit_status = static_cast<int>(exit_code);
    // Whatever the child left running still holds the pipes: end it so the readers finish.
    TerminateJobObject(job.get(), 1);
    out_reader.join();
    err_reader.join();
    return output;
}

}  // namespace sonquill
