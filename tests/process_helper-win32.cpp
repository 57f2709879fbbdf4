// A child program for the Windows process tests, in place of the shell commands the POSIX tests
// use. Copied under the name ffmpeg.exe it stands in for FFmpeg, doing what STANDIN_ACTION says.
//
//   process_helper write OUT ERR STATUS   OUT bytes on stdout, ERR on stderr, exit STATUS
//   process_helper probe HANDLE           count stdin's bytes; tell whether HANDLE is open here
//   process_helper sleep MS PID_FILE      write the process id to PID_FILE, then sleep
//   process_helper args ARG...            each argument on a line of its own, in UTF-8
//   process_helper echo                   copy stdin to stderr
//   process_helper refuse N STATUS        read N bytes of stdin, say "bad input", exit STATUS
//   ffmpeg (copy)                         STANDIN_ACTION "exit:N" or "sleep:MS"
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "os/win32_text.h"

namespace {

void write_repeated(std::FILE* stream, char c, long count) {
    const std::string block(65536, c);
    while (count > 0) {
        const long n = count < 65536 ? count : 65536;
        std::fwrite(block.data(), 1, static_cast<std::size_t>(n), stream);
        count -= n;
    }
    std::fflush(stream);
}

int act_as_standin() {
    const char* action = std::getenv("STANDIN_ACTION");
    const std::string text = action != nullptr ? action : "exit:0";
    if (text.starts_with("sleep:")) {
        Sleep(static_cast<DWORD>(std::atol(text.c_str() + 6)));
        return 0;
    }
    return text.starts_with("exit:") ? std::atoi(text.c_str() + 5) : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const std::wstring self = argv[0];
    const std::size_t slash = self.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? self : self.substr(slash + 1);
    if (_wcsicmp(name.c_str(), L"ffmpeg.exe") == 0 || _wcsicmp(name.c_str(), L"ffmpeg") == 0) {
        return act_as_standin();
    }
    if (argc < 2) {
        return 100;
    }
    const std::wstring command = argv[1];
    if (command == L"write" && argc == 5) {
        write_repeated(stdout, 'o', std::wcstol(argv[2], nullptr, 10));
        write_repeated(stderr, 'e', std::wcstol(argv[3], nullptr, 10));
        return static_cast<int>(std::wcstol(argv[4], nullptr, 10));
    }
    if (command == L"probe" && argc == 3) {
        long input_bytes = 0;
        while (std::fgetc(stdin) != EOF) {
            ++input_bytes;
        }
        const auto handle = reinterpret_cast<HANDLE>(std::wcstoull(argv[2], nullptr, 10));
        DWORD flags = 0;
        std::printf("stdin %ld\nhandle %s\n", input_bytes,
                    GetHandleInformation(handle, &flags) ? "open" : "closed");
        return 0;
    }
    if (command == L"sleep" && argc == 4) {
        std::FILE* pid_file = _wfopen(argv[3], L"w");
        if (pid_file == nullptr) {
            return 101;
        }
        std::fprintf(pid_file, "%lu\n", GetCurrentProcessId());
        std::fclose(pid_file);
        Sleep(static_cast<DWORD>(std::wcstol(argv[2], nullptr, 10)));
        return 0;
    }
    if (command == L"echo" && argc == 2) {
        _setmode(_fileno(stdin), _O_BINARY);
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
            std::fwrite(buffer, 1, n, stderr);
        }
        std::fflush(stderr);
        return 0;
    }
    if (command == L"refuse" && argc == 4) {
        _setmode(_fileno(stdin), _O_BINARY);
        for (long left = std::wcstol(argv[2], nullptr, 10); left > 0 && std::fgetc(stdin) != EOF;
             --left) {
        }
        std::fputs("bad input\n", stderr);
        std::fflush(stderr);
        return static_cast<int>(std::wcstol(argv[3], nullptr, 10));
    }
    if (command == L"args") {
        for (int i = 2; i < argc; ++i) {
            const std::string line = sonquill::narrow(argv[i]) + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        return 0;
    }
    return 100;
}
