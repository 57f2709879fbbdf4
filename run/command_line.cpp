#include "run/command_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "report/targets.h"
#include "util/unicode_path.h"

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

// A decimal number with an optional sign and fraction ("-23", "0.5", "+1."), read the same
// whatever the locale. No exponents, no infinity or not-a-number.
std::optional<double> parse_decimal_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    double value = 0.0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

bool looks_like_negative_number(std::string_view arg) {
    return arg.size() > 1 && arg[0] == '-' && parse_whole_number(arg).has_value();
}

bool looks_like_negative_decimal(std::string_view arg) {
    return arg.size() > 1 && arg[0] == '-' && parse_decimal_number(arg).has_value();
}

enum class long_option {
    cores,
    help,
    version,
    recursive,
    csv,
    json,
    target,
    target_lufs,
    tolerance,
    max_true_peak,
    max_short_term,
    log_dir,
    report,
    update,
};

struct long_option_entry {
    std::string_view name;
    long_option option;
    bool takes_value;
    // The options of the first release keep the abbreviations they had then, even where a later
    // option begins the same way ("--c" is still "--cores", not ambiguous with "--csv").
    bool first_release;
};

constexpr std::array<long_option_entry, 14> long_options{{
    {"--cores", long_option::cores, true, true},
    {"--help", long_option::help, false, true},
    {"--version", long_option::version, false, false},
    {"--recursive", long_option::recursive, false, false},
    {"--csv", long_option::csv, true, false},
    {"--json", long_option::json, true, false},
    {"--target", long_option::target, true, false},
    {"--target-lufs", long_option::target_lufs, true, false},
    {"--tolerance", long_option::tolerance, true, false},
    {"--max-true-peak", long_option::max_true_peak, true, false},
    {"--max-short-term", long_option::max_short_term, true, false},
    {"--log-dir", long_option::log_dir, true, false},
    {"--report", long_option::report, true, false},
    {"--update", long_option::update, true, false},
}};

// Resolves "--name" or an unambiguous prefix of it; sets `error` otherwise.
const long_option_entry* resolve_long_option(std::string_view name, std::string& error) {
    std::vector<const long_option_entry*> matches;
    for (const long_option_entry& entry : long_options) {
        if (entry.name == name) {
            return &entry;
        }
        if (name.size() > 2 && entry.name.starts_with(name)) {
            matches.push_back(&entry);
        }
    }
    if (matches.size() > 1) {
        std::vector<const long_option_entry*> first;
        for (const long_option_entry* entry : matches) {
            if (entry->first_release) {
                first.push_back(entry);
            }
        }
        if (first.size() == 1) {
            return first.front();
        }
    }
    if (matches.size() == 1) {
        return matches.front();
    }
    if (matches.size() > 1) {
        std::string list;
        for (const long_option_entry* entry : matches) {
            list += fmt::format("{}{}", list.empty() ? "" : ", ", entry->name);
        }
        error = fmt::format("ambiguous option: {} could match {}", name, list);
    } else {
        error = fmt::format("unrecognized arguments: {}", name);
    }
    return nullptr;
}

bool takes_decimal(long_option option) {
    return option == long_option::target_lufs || option == long_option::tolerance ||
           option == long_option::max_true_peak || option == long_option::max_short_term;
}

// Reads a decimal option's value and checks it against its range.
std::optional<double> parse_ranged_value(std::string_view option, const std::string& value,
                                         double low, double high, std::string& error) {
    const auto number = parse_decimal_number(value);
    if (!number) {
        error = fmt::format("argument {}: invalid number: '{}'", option, value);
        return std::nullopt;
    }
    if (*number < low || *number > high) {
        error = fmt::format("argument {}: {} is out of range ({} to {})", option, value, low, high);
        return std::nullopt;
    }
    return number;
}

std::string list_preset_names(std::string_view quote) {
    std::string list;
    for (const delivery_target& preset : get_target_presets()) {
        list += fmt::format("{}{}{}{}", list.empty() ? "" : ", ", quote, preset.name, quote);
    }
    return list;
}

// The values of a custom target's options, settled into a target once all are read.
struct custom_target_values {
    std::optional<double> target_lufs;
    std::optional<double> tolerance;
    std::optional<double> max_true_peak;
    std::optional<double> max_short_term;
};

// Takes one option's value into the settings; sets `error` when the value is no good.
void apply_option_value(long_option option, std::string_view name, const std::string& value,
                        command_line& settings, custom_target_values& custom, std::string& error) {
    switch (option) {
        case long_option::cores:
            if (const auto cores = parse_whole_number(value)) {
                settings.cores = *cores;
            } else {
                error = fmt::format("argument --cores: invalid int value: '{}'", value);
            }
            break;
        case long_option::csv:
            settings.csv_path = value;
            break;
        case long_option::json:
            settings.json_path = value;
            break;
        case long_option::log_dir:
            settings.log_dir = value;
            break;
        case long_option::report:
            settings.report_path = value;
            break;
        case long_option::update:
            settings.update_path = value;
            break;
        case long_option::target:
            settings.target = find_target_preset(value);
            if (!settings.target) {
                error = fmt::format("argument --target: invalid choice: '{}' (choose from {})",
                                    value, list_preset_names("'"));
            }
            break;
        case long_option::target_lufs:
            custom.target_lufs = parse_ranged_value(name, value, -70.0, 0.0, error);
            break;
        case long_option::tolerance:
            custom.tolerance = parse_ranged_value(name, value, 0.0, 20.0, error);
            break;
        case long_option::max_true_peak:
            custom.max_true_peak = parse_ranged_value(name, value, -70.0, 0.0, error);
            break;
        case long_option::max_short_term:
            custom.max_short_term = parse_ranged_value(name, value, -70.0, 0.0, error);
            break;
        case long_option::help:
        case long_option::version:
        case long_option::recursive:
            break;
    }
}

// Settles the target from --target or --target-lufs with its limits.
std::optional<std::string> settle_target(command_line& settings,
                                         const custom_target_values& custom) {
    if (settings.target && custom.target_lufs) {
        return "argument --target-lufs: not allowed with argument --target";
    }
    if (!custom.target_lufs) {
        for (const auto& [limit, name] : {std::pair{custom.tolerance, "--tolerance"},
                                          std::pair{custom.max_true_peak, "--max-true-peak"},
                                          std::pair{custom.max_short_term, "--max-short-term"}}) {
            if (limit) {
                return fmt::format("argument {}: only allowed with --target-lufs", name);
            }
        }
        return std::nullopt;
    }
    settings.target = delivery_target{"custom", *custom.target_lufs, custom.tolerance.value_or(1.0),
                                      custom.max_true_peak, custom.max_short_term};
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
    custom_target_values custom;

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
        const long_option_entry* entry = resolve_long_option(name, error);
        if (entry == nullptr) {
            outcome.error = error;
            return outcome;
        }
        if (!entry->takes_value) {
            if (equals != std::string::npos) {
                const std::string_view shown =
                    entry->option == long_option::help ? "-h/--help" : entry->name;
                outcome.error = fmt::format("argument {}: ignored explicit argument '{}'", shown,
                                            arg.substr(equals + 1));
                return outcome;
            }
            (entry->option == long_option::help      ? settings.show_help
             : entry->option == long_option::version ? settings.show_version
                                                     : settings.recursive) = true;
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size() &&
                   (args[i + 1].empty() || args[i + 1][0] != '-' ||
                    looks_like_negative_number(args[i + 1]) ||
                    (takes_decimal(entry->option) && looks_like_negative_decimal(args[i + 1])))) {
            value = args[++i];
        } else {
            outcome.error = fmt::format("argument {}: expected one argument", entry->name);
            return outcome;
        }
        apply_option_value(entry->option, entry->name, value, settings, custom, error);
        if (!error.empty()) {
            outcome.error = error;
            return outcome;
        }
    }
    if (settings.show_help || settings.show_version) {
        outcome.error.reset();
        return outcome;
    }
    if (!stray_paths.empty()) {
        std::string list;
        for (const auto& path : stray_paths) {
            list += (list.empty() ? "" : " ") + path;
        }
        outcome.error = fmt::format("unrecognized arguments: {}", list);
        return outcome;
    }
    // --update writes the JSON file it reads; a --json naming another file would be a second one.
    if (settings.update_path) {
        if (settings.json_path && *settings.json_path != *settings.update_path) {
            outcome.error =
                "argument --json: not allowed with argument --update, which writes its "
                "own JSON file";
            return outcome;
        }
        settings.json_path = settings.update_path;
    }
    outcome.error = settle_target(settings, custom);
    return outcome;
}

std::optional<std::string> check_command_line_paths(const command_line& settings) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (settings.log_dir && !fs::is_directory(path_from_utf8(*settings.log_dir), error)) {
        return fmt::format("argument --log-dir: not an existing folder: '{}'", *settings.log_dir);
    }
    for (const auto& [path, name] :
         {std::pair{settings.csv_path, "--csv"}, std::pair{settings.update_path, "--update"},
          std::pair{settings.json_path, "--json"}, std::pair{settings.report_path, "--report"}}) {
        if (path && fs::is_directory(path_from_utf8(*path), error)) {
            return fmt::format("argument {}: is a folder, not a file: '{}'", name, *path);
        }
    }
    return std::nullopt;
}

std::string get_usage_line() {
    return fmt::format(
        "usage: {} [-h] [--version] [--cores CORES] [--recursive] [--csv FILE]\n"
        "                [--json FILE] [--report FILE]\n"
        "                [--target PRESET | --target-lufs LUFS] [--tolerance LU]\n"
        "                [--max-true-peak DBTP] [--max-short-term LUFS] [--log-dir DIR]\n"
        "                [--update FILE] [paths ...]",
        program_name);
}

std::string get_help_text() {
    return fmt::format(
        "{}\n"
        "\n"
        "Sonquill (WAV/FLAC/M4A - FFmpeg EBU R128 Compliant)\n"
        "\n"
        "positional arguments:\n"
        "  paths                 Audio file or folder paths\n"
        "\n"
        "options:\n"
        "  -h, --help            show this help message and exit\n"
        "  --version             show program's version number and exit\n"
        "  --cores CORES         Number of CPU cores to use (default: auto-detect, max 4)\n"
        "  --recursive           Search folders at every depth (symbolic links to folders are\n"
        "                        not followed)\n"
        "  --csv FILE            Write the results to a CSV file\n"
        "  --json FILE           Write the results to a JSON file\n"
        "  --report FILE         Write the results to an HTML report with a loudness chart\n"
        "                        per file\n"
        "  --target PRESET       Judge every file against a delivery target preset:\n"
        "                        {}\n"
        "  --target-lufs LUFS    Judge every file against this integrated loudness instead\n"
        "  --tolerance LU        Tolerance around --target-lufs (default: 1.0)\n"
        "  --max-true-peak DBTP  True-peak limit with --target-lufs (default: none)\n"
        "  --max-short-term LUFS\n"
        "                        Short-term loudness limit with --target-lufs (default: none)\n"
        "  --log-dir DIR         Write the run log to this existing folder instead of the\n"
        "                        first file's folder\n"
        "  --update FILE         Measure only the files that are new or changed since the run\n"
        "                        that wrote this JSON file, take the others' figures from it,\n"
        "                        and write it afresh (implies --json FILE)\n"
        "\n"
        "With a target, the exit status is 4 when any file misses it or cannot be measured.\n",
        get_usage_line(), list_preset_names(""));
}

std::string get_version_text() {
    return fmt::format("{} {}\n", program_name, SONQUILL_VERSION);
}

}  // namespace sonquill
