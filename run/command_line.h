// The command line: positional paths and the options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "results/run_report.h"
#include "util/expected.h"

namespace sonquill {

// Which audio streams of each file are measured: the one FFmpeg takes by default (neither `all`
// nor any number), every one as an entry of its own (`all`), or those numbered (from 1), several
// joined into one programme in the order given.
struct stream_choice {
    bool all = false;
    std::vector<int> numbers;

    bool operator==(const stream_choice&) const = default;
};
// Exit statuses.
inline constexpr int exit_ok = 0;
inline constexpr int exit_no_ffmpeg = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_environment = 3;  // log file, FFmpeg present but unusable, or an export
inline constexpr int exit_target_missed = 4;
inline constexpr int exit_not_measured = 5;  // without a target: a file found failed

// Every exit status with what it means, as the help lists them (the interrupts' too).
const std::vector<std::pair<int, std::string_view>>& get_exit_statuses();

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
    std::optional<std::string> report_path;    // the HTML report
    std::optional<std::string> title;          // the HTML report's heading
    std::optional<std::string> report_charts;  // --report-charts: none, failed or all
    bool relative_paths = false;  // paths in the report and exports relative to those given
    bool album = false;           // each folder's files also measured as an album
    std::optional<std::string> target_preset;
    std::optional<double> target_lufs;
    std::optional<double> tolerance;
    std::optional<double> max_true_peak;
    std::optional<double> max_short_term;
    std::optional<std::string> rms_range_given;  // --rms-range as given ("-23:-18")
    std::optional<double> max_sample_peak;
    std::optional<double> max_noise_floor;
    // An MP3 file's rules with --target-lufs: its lowest bit rate (kbit/s), a constant bit rate,
    // its sample rate (Hz), one channel.
    std::optional<std::int64_t> mp3_min_bit_rate;
    bool mp3_constant_bit_rate = false;
    std::optional<std::int64_t> mp3_sample_rate;
    bool mp3_mono = false;
    std::optional<std::string>
        log_dir;  // where the run log goes instead of the first file's folder
    std::optional<std::string> formats_given;  // --formats as given
    bool dual_mono = false;  // a one-channel file is measured as that signal on two loudspeakers
    std::optional<std::string> completion_shell;     // print this shell's completion script instead
    std::optional<std::string> streams_given;        // --streams as given
    std::optional<std::string> expect_silent_given;  // --expect-silent as given
    bool no_pause = false;                           // end without waiting for Enter

    // Settled: the preset named, or a custom target from --target-lufs and its limits.
    std::optional<delivery_target> target;
    // Settled: the extensions discovery takes (lower case, with the dot); the usual three when
    // absent.
    std::optional<std::vector<std::string>> formats;
    // Settled from --streams.
    stream_choice streams;
    // Settled from --expect-silent: the channels no fault is named for being silent.
    expected_silent_channels expected_silent;
    // --update: the JSON file of an earlier run, whose unchanged files are not measured again;
    // the run's JSON goes back to it (json_path names it too).
    std::optional<std::string> update_path;
    // Settled by the program's start, not by an option: the console is this process's own
    // (started from Explorer), so every end waits for Enter, at the very end of the run.
    bool own_console = false;

    bool operator==(const command_line&) const = default;
};

// Parses the arguments after the program name. Accepts "--option VALUE", "--option=VALUE",
// unambiguous abbreviations of the long options ("--c" stays "--cores", which it meant before
// "--csv" existed), "-h", and "--" before paths that begin with a dash. Paths must stand
// together, all before or all after the options. Returns the settings, or the usage error.
expected<command_line, std::string> parse_command_line(const std::vector<std::string>& args);

struct export_kind;  // run/export_kinds.h

// An export the settings ask for: its path and its kind (its option "--csv", what it is "CSV").
struct export_destination {
    std::string path;
    const export_kind* kind = nullptr;
};

// The name of an export that goes to standard output instead of a file.
inline constexpr std::string_view standard_output_name = "-";

// Whether an export goes to standard output ("--json -"); the console's lines then go to standard
// error, and the run ends without waiting for Enter.
bool has_export_to_standard_output(const command_line& settings);

// The exports asked for, in the order they are written.
std::vector<export_destination> get_export_destinations(const command_line& settings);

// The checks of the settings that look at the file system before anything else happens:
// --log-dir must be an existing folder; an export must have a name, must not name a folder or an
// existing audio file (the input a forgotten file name after the option would replace), nor
// something there that is no regular file (a device, a FIFO), nor the same file as another export.
// Returns the usage error, if any.
expected<void, std::string> check_command_line_paths(const command_line& settings);

// Whether an export names one of the files found (through a symbolic link, say, or a name that
// differs only in case on Windows). Returns the usage error, if any.
expected<void, std::string> check_exports_against_inputs(
    const command_line& settings, const std::vector<std::string>& audio_files);

// What completion offers for an option's value.
enum class value_completion {
    none,         // a flag, a number or free text: nothing to offer
    file,         // a file name
    folder,       // a folder name
    choice,       // one of `values`
    choice_list,  // a comma-separated list of `values`
};

// One option as usage, help, completion scripts and the manual page show it, in the order of
// the table.
struct option_summary {
    std::string name;          // "--cores"
    std::string short_name;    // "-h", or empty
    std::string metavariable;  // the value's name ("CORES"); empty for a flag
    std::string help;          // the help text alone
    std::string full_help;     // with the range, the choices and the default, as --help shows it
    value_completion completion = value_completion::none;
    std::vector<std::string> values;  // for a choice or a list of them
};

std::vector<option_summary> get_option_summaries();

// The positional paths' help text.
std::string get_paths_help();

std::string get_usage_line();
std::string get_help_text();
// "sonquill " and the version the program was built as, with a line break.
std::string get_version_text();

}  // namespace sonquill
