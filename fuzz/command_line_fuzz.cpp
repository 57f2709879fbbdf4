// libFuzzer target: the command-line parser, fed arguments one per line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "run/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto outcome = sonquill::parse_command_line(args);
    // A usage error says what is wrong.
    if (!outcome) {
        if (outcome.error().empty()) {
            std::abort();
        }
        return 0;
    }
    // Every path taken is one of the arguments, in their order.
    auto next = args.begin();
    for (const std::string& path : outcome->paths) {
        next = std::find(next, args.end(), path);
        if (next == args.end()) {
            std::abort();
        }
        ++next;
    }
    return 0;
}
