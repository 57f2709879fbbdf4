// The command line: positional paths and the options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/run_report.h"

namespace sonquill {

// The settings as given. An option is one row of the table in command_line.cpp and one field
// here; the fields after the row-filled ones are settled from them once all are read.
struct command_line {
    std::vector<std::string> paths;
    std::optional<std::int64_t> cores;  // as requested; saturates at the int64 range
    bool show_help = false;
    bool show_version = false;
    bool recursive = false;  // search folders at every depth
    std::optional<std::string> csv_path;
    std::optional<std::string> json_path;
    std::optional<std::string> report_path;  // the HTML report
    bool album = false;                      // each folder's files also measured as an album
    std::optional<std::string> target_preset;
    std::optional<double> target_lufs;
    std::optional<double> tolerance;
    std::optional<double> max_true_peak;
    std::optional<double> max_short_term;
    std::optional<std::string>
        log_dir;  // where the run log goes instead of the first file's folder

    // Settled: the preset named, or a custom target from --target-lufs and its limits.
    std::optional<delivery_target> target;
};

// What parsing gave: settings, or an error text for the usage error.
struct parse_outcome {
    command_line settings;
    std::optional<std::string> error;
};

// Parses the arguments after the program name. Accepts "--option VALUE", "--option=VALUE",
// unambiguous abbreviations of the long options ("--c" stays "--cores", which it meant before
// "--csv" existed), "-h", and "--" before paths that begin with a dash. Paths must stand
// together, all before or all after the options.
parse_outcome parse_command_line(const std::vector<std::string>& args);

// The checks of the settings that look at the file system: --log-dir must be an existing folder,
// and --csv, --json and --report must not name one. Returns the usage error, or nothing.
std::optional<std::string> check_command_line_paths(const command_line& settings);

std::string get_usage_line();
std::string get_help_text();
// "sonquill " and the version the program was built as, with a line break.
std::string get_version_text();

}  // namespace sonquill
