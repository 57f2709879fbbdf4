#include <string>
#include <vector>

#include "os/win32_text.h"
#include "run/coordinator.h"

// The arguments arrive in UTF-16, whatever the system's code page; the program works in UTF-8.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        args.push_back(sonquill::narrow(argv[i]));
    }
    return sonquill::run_program(args);
}
