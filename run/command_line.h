// The command line: positional paths and the options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/run_report.h"

namespace sonquill {

struct command_line {
    std::vector<std::string> paths;
    std::optional<std::int64_t> cores;  // as requested; saturates at the int64 range
    bool show_help = false;
    bool show_version = false;
    bool recursive = false;  // search folders at every depth
    std::optional<std::string> csv_path;
    std::optional<std::string> json_path;
    std::optional<std::string> report_path;  // the HTML report
    std::optional<std::string>
        log_dir;  // where the run log goes instead of the first file's folder
    std::optional<delivery_target> target;
    // --update: the JSON file of an earlier run, whose unchanged files are not measured again;
    // the run's JSON goes back to it (json_path names it too).
    std::optional<std::string> update_path;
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
// and --csv, --json, --report and --update must not name one. Returns the usage error, or nothing.
std::optional<std::string> check_command_line_paths(const command_line& settings);

std::string get_usage_line();
std::string get_help_text();
// "sonquill " and the version the program was built as, with a line break.
std::string get_version_text();

}  // namespace sonquill
