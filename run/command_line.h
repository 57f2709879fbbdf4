// The command line: positional paths and --cores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonquill {

struct command_line {
    std::vector<std::string> paths;
    std::optional<std::int64_t> cores;  // as requested; saturates at the int64 range
    bool show_help = false;
};

// What parsing gave: settings, or an error text for the usage error.
struct parse_outcome {
    command_line settings;
    std::optional<std::string> error;
};

// Parses the arguments after the program name. Accepts "--cores N", "--cores=N", unambiguous
// abbreviations of the long options, "-h", and "--" before paths that begin with a dash. Paths
// must stand together, all before or all after the options.
parse_outcome parse_command_line(const std::vector<std::string>& args);

std::string get_usage_line();
std::string get_help_text();

}  // namespace sonquill
