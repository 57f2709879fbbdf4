#include "run/command_line.h"

#include <array>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace sonquill {

namespace {

constexpr std::string_view program_name = "sonquill";

// A whole number in decimal with an optional sign; out-of-range values saturate, since the
// request is clamped to the processor count anyway.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    return negative ? -value : value;
}

bool looks_like_negative_number(std::string_view arg) {
    return arg.size() > 1 && arg[0] == '-' && parse_whole_number(arg).has_value();
}

enum class long_option { cores, help };

// Resolves "--name" or an unambiguous prefix of it; sets `error` otherwise.
std::optional<long_option> resolve_long_option(std::string_view name, std::string& error) {
    constexpr std::array<std::pair<std::string_view, long_option>, 2> options{
        {{"--cores", long_option::cores}, {"--help", long_option::help}}};
    std::optional<long_option> found;
    std::vector<std::string_view> matches;
    for (const auto& [full, option] : options) {
        if (full == name) {
            return option;
        }
        if (name.size() > 2 && full.starts_with(name)) {
            found = option;
            matches.push_back(full);
        }
    }
    if (matches.size() == 1) {
        return found;
    }
    if (matches.size() > 1) {
        error =
            fmt::format("ambiguous option: {} could match {}, {}", name, matches[0], matches[1]);
    } else {
        error = fmt::format("unrecognized arguments: {}", name);
    }
    return std::nullopt;
}

}  // namespace

parse_outcome parse_command_line(const std::vector<std::string>& args) {
    parse_outcome outcome;
    command_line& settings = outcome.settings;
    int path_groups = 0;
    bool in_path_group = false;
    bool only_paths = false;
    std::vector<std::string> stray_paths;

    const auto take_path = [&](const std::string& path) {
        if (!in_path_group) {
            in_path_group = true;
            ++path_groups;
        }
        (path_groups == 1 ? settings.paths : stray_paths).push_back(path);
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_paths || arg == "-" || arg.empty() || arg[0] != '-' ||
            looks_like_negative_number(arg)) {
            take_path(arg);
            continue;
        }
        if (arg == "--") {
            only_paths = true;
            continue;
        }
        in_path_group = false;
        if (arg == "-h") {
            settings.show_help = true;
            continue;
        }
        if (!arg.starts_with("--")) {
            outcome.error = fmt::format("unrecognized arguments: {}", arg);
            return outcome;
        }
        const std::size_t equals = arg.find('=');
        const std::string_view name = std::string_view(arg).substr(0, equals);
        std::string error;
        const auto option = resolve_long_option(name, error);
        if (!option) {
            outcome.error = error;
            return outcome;
        }
        if (*option == long_option::help) {
            if (equals != std::string::npos) {
                outcome.error = fmt::format("argument -h/--help: ignored explicit argument '{}'",
                                            arg.substr(equals + 1));
                return outcome;
            }
            settings.show_help = true;
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-' ||
                                           looks_like_negative_number(args[i + 1]))) {
            value = args[++i];
        } else {
            outcome.error = "argument --cores: expected one argument";
            return outcome;
        }
        const auto cores = parse_whole_number(value);
        if (!cores) {
            outcome.error = fmt::format("argument --cores: invalid int value: '{}'", value);
            return outcome;
        }
        settings.cores = *cores;
    }
    if (settings.show_help) {
        outcome.error.reset();
        return outcome;
    }
    if (!stray_paths.empty()) {
        std::string list;
        for (const auto& path : stray_paths) {
            list += (list.empty() ? "" : " ") + path;
        }
        outcome.error = fmt::format("unrecognized arguments: {}", list);
    }
    return outcome;
}

std::string get_usage_line() {
    return fmt::format("usage: {} [-h] [--cores CORES] [paths ...]", program_name);
}

std::string get_help_text() {
    return fmt::format(
        "{}\n"
        "\n"
        "Sonquill (WAV/FLAC/M4A - FFmpeg EBU R128 Compliant)\n"
        "\n"
        "positional arguments:\n"
        "  paths          Audio file or folder paths\n"
        "\n"
        "options:\n"
        "  -h, --help     show this help message and exit\n"
        "  --cores CORES  Number of CPU cores to use (default: auto-detect, max 4)\n",
        get_usage_line());
}

}  // namespace sonquill
