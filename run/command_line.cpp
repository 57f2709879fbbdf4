#include "run/command_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "measure/channel_layout.h"
#include "os/file.h"
#include "os/file_system.h"
#include "results/targets.h"
#include "run/completion.h"
#include "run/cores.h"
#include "run/discovery.h"
#include "run/export_kinds.h"
#include "util/paths.h"
#include "util/unicode_path.h"

namespace sonquill {

namespace {

constexpr std::string_view program_name = "sonquill";
constexpr std::string_view description = "Sonquill (WAV/FLAC/M4A - FFmpeg EBU R128 Compliant)";
constexpr std::string_view paths_help = "Audio file or folder paths";

// Usage and help are wrapped to an 80-column terminal.
constexpr std::size_t text_width = 80;
constexpr std::size_t help_column = 24;

enum class value_kind {
    flag,          // no value
    whole_number,  // decimal digits with an optional sign
    decimal,       // the same with an optional fraction ("-23", "0.5", "+1.")
    text,          // taken as given
    choice,        // one of the names `choices` lists
};

struct value_range {
    double low = 0.0;
    double high = 0.0;
};

using option_field = std::variant<bool command_line::*, std::optional<std::string> command_line::*,
                                  std::optional<std::int64_t> command_line::*,
                                  std::optional<double> command_line::*>;

// Everything about one long option. Usage, help, abbreviations and the reading of the value all
// come from here, so a new option is a row and a field of `command_line`.
struct option_row {
    std::string_view name{};
    value_kind kind = value_kind::flag;
    option_field field{};
    std::string_view metavariable{};  // the value's name in usage and help
    std::optional<value_range> range{};
    std::vector<std::string> (*choices)() = nullptr;
    // Values completion offers for a text value, which may also be something else; with
    // `comma_separated`, a list of them.
    std::vector<std::string> (*suggestions)() = nullptr;
    bool comma_separated = false;
    std::string_view help{};
    std::string_view default_text{};         // shown after the range in the help
    std::optional<double> default_number{};  // the same, for a number shown to one decimal
    std::string_view short_name{};           // "-h"
    // An abbreviation that this option shares with others means this one, unless another of them
    // is marked too ("--c" is "--cores", not ambiguous with "--csv").
    bool wins_shared_abbreviation = false;
    bool or_next = false;  // usage shows it and the next row as alternatives
};

// The shells --completion writes for, through a function of this file: the table's consistency is
// checked at compile time, where another file's function has no constant address in every build
// (the sanitizers').
std::vector<std::string> list_completion_shells() {
    return get_completion_shells();
}

std::vector<std::string> get_preset_names() {
    std::vector<std::string> names;
    for (const delivery_target& preset : get_target_presets()) {
        names.push_back(preset.name);
    }
    return names;
}

std::vector<std::string> get_report_chart_choices() {
    return {"none", "failed", "all"};
}

// The names --formats takes: the extensions without their dot, and "all".
// The words --streams takes; a stream number or a joining of them is typed out.
std::vector<std::string> get_stream_words() {
    return {"default", "all"};
}

// The names of the channels of the 5.1 and 7.1 layouts, which --expect-silent takes beside
// numbers.
std::vector<std::string> get_channel_words() {
    std::vector<std::string> names = name_channels(6, get_ffmpeg_default_layout(6));
    for (std::string& name : name_channels(8, get_ffmpeg_default_layout(8))) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::vector<std::string> get_format_names() {
    std::vector<std::string> names;
    for (const std::string& extension : get_known_extensions()) {
        names.push_back(extension.substr(1));
    }
    names.emplace_back("all");
    return names;
}

constexpr value_range loudness_range{-70.0, 0.0};

// The help of --cores, which names the default cap from its constant.
constexpr auto make_cores_help() {
    static_assert(default_core_limit >= 1 && default_core_limit <= 9, "one digit");
    constexpr std::string_view text = "Number of CPU cores to use (default: auto-detect, max ?)";
    std::array<char, text.size()> help{};
    std::copy(text.begin(), text.end(), help.begin());
    help[text.size() - 2] = static_cast<char>('0' + default_core_limit);
    return help;
}
constexpr auto cores_help = make_cores_help();

constexpr std::array option_rows{
    option_row{.name = "--help",
               .field = &command_line::show_help,
               .help = "show this help message and exit",
               .short_name = "-h",
               .wins_shared_abbreviation = true},
    option_row{.name = "--version",
               .field = &command_line::show_version,
               .help = "show program's version number and exit"},
    option_row{.name = "--cores",
               .kind = value_kind::whole_number,
               .field = &command_line::cores,
               .metavariable = "CORES",
               .help = std::string_view(cores_help.data(), cores_help.size()),
               .wins_shared_abbreviation = true},
    option_row{.name = "--recursive",
               .field = &command_line::recursive,
               .help = "Search folders at every depth (symbolic links to folders are not "
                       "followed)"},
    option_row{.name = "--csv",
               .kind = value_kind::text,
               .field = &command_line::csv_path,
               .metavariable = "FILE",
               .help = "Write the results to a CSV file"},
    option_row{.name = "--json",
               .kind = value_kind::text,
               .field = &command_line::json_path,
               .metavariable = "FILE",
               .help = "Write the results to a JSON file"},
    option_row{.name = "--report",
               .kind = value_kind::text,
               .field = &command_line::report_path,
               .metavariable = "FILE",
               .help = "Write the results to an HTML report with a loudness chart per file"},
    option_row{.name = "--title",
               .kind = value_kind::text,
               .field = &command_line::title,
               .metavariable = "TEXT",
               .help = "Heading of the HTML report (default: Loudness report)"},
    option_row{.name = "--report-charts",
               .kind = value_kind::choice,
               .field = &command_line::report_charts,
               .metavariable = "WHICH",
               .choices = get_report_chart_choices,
               .help = "Files that get a loudness chart in the HTML report: none, failed (those "
                       "that missed the target or failed) or all",
               .default_text = "all up to 200 files, failed above"},
    option_row{.name = "--relative-paths",
               .field = &command_line::relative_paths,
               .help = "Show paths relative to the folders given, and those folders by their "
                       "names only, in the report and the CSV and JSON files"},
    option_row{.name = "--album",
               .field = &command_line::album,
               .help = "Also measure each folder's files together as one album"},
    option_row{.name = "--target",
               .kind = value_kind::choice,
               .field = &command_line::target_preset,
               .metavariable = "PRESET",
               .choices = get_preset_names,
               .help = "Judge every file against a delivery target preset",
               .or_next = true},
    option_row{.name = "--target-lufs",
               .kind = value_kind::decimal,
               .field = &command_line::target_lufs,
               .metavariable = "LUFS",
               .range = loudness_range,
               .help = "Judge every file against this integrated loudness instead, or with the "
                       "acx preset as well"},
    option_row{.name = "--tolerance",
               .kind = value_kind::decimal,
               .field = &command_line::tolerance,
               .metavariable = "LU",
               .range = value_range{0.0, 20.0},
               .help = "Tolerance around --target-lufs",
               .default_number = default_tolerance_lu},
    option_row{.name = "--max-true-peak",
               .kind = value_kind::decimal,
               .field = &command_line::max_true_peak,
               .metavariable = "DBTP",
               .range = loudness_range,
               .help = "True-peak limit with --target-lufs",
               .default_text = "none"},
    option_row{.name = "--max-short-term",
               .kind = value_kind::decimal,
               .field = &command_line::max_short_term,
               .metavariable = "LUFS",
               .range = loudness_range,
               .help = "Short-term loudness limit with --target-lufs",
               .default_text = "none"},
    option_row{.name = "--rms-range",
               .kind = value_kind::text,
               .field = &command_line::rms_range_given,
               .metavariable = "RANGE",
               .help = "RMS range LOW:HIGH (dB) with --target-lufs",
               .default_text = "none"},
    option_row{.name = "--max-sample-peak",
               .kind = value_kind::decimal,
               .field = &command_line::max_sample_peak,
               .metavariable = "DBFS",
               .range = loudness_range,
               .help = "Sample-peak limit with --target-lufs",
               .default_text = "none"},
    option_row{.name = "--max-noise-floor",
               .kind = value_kind::decimal,
               .field = &command_line::max_noise_floor,
               .metavariable = "DB",
               .range = value_range{-150.0, 0.0},
               .help = "Noise-floor limit with --target-lufs",
               .default_text = "none"},
    option_row{.name = "--mp3-min-bit-rate",
               .kind = value_kind::whole_number,
               .field = &command_line::mp3_min_bit_rate,
               .metavariable = "KBPS",
               .range = value_range{8.0, 640.0},
               .help = "Lowest bit rate of an MP3 file, in kbit/s, with --target-lufs",
               .default_text = "none"},
    option_row{.name = "--mp3-constant-bit-rate",
               .field = &command_line::mp3_constant_bit_rate,
               .help = "An MP3 file must have a constant bit rate, with --target-lufs"},
    option_row{.name = "--mp3-sample-rate",
               .kind = value_kind::whole_number,
               .field = &command_line::mp3_sample_rate,
               .metavariable = "HZ",
               .range = value_range{8000.0, 48000.0},
               .help = "Sample rate an MP3 file must have, with --target-lufs",
               .default_text = "any"},
    option_row{.name = "--mp3-mono",
               .field = &command_line::mp3_mono,
               .help = "An MP3 file must have one channel, with --target-lufs"},
    option_row{.name = "--log-dir",
               .kind = value_kind::text,
               .field = &command_line::log_dir,
               .metavariable = "DIR",
               .help = "Write the run log to this existing folder instead of the first file's "
                       "folder"},
    option_row{.name = "--update",
               .kind = value_kind::text,
               .field = &command_line::update_path,
               .metavariable = "FILE",
               .help = "Measure only the files that are new or changed since the run that wrote "
                       "this JSON file, take the others' figures from it, and write it afresh "
                       "(implies --json FILE)"},
    option_row{.name = "--formats",
               .kind = value_kind::text,
               .field = &command_line::formats_given,
               .metavariable = "LIST",
               .suggestions = get_format_names,
               .comma_separated = true,
               .help = "Audio formats to look for: comma-separated extensions, or all",
               .default_text = "wav,flac,m4a"},
    option_row{.name = "--dual-mono",
               .field = &command_line::dual_mono,
               .help = "Measure a one-channel file as the same signal on two loudspeakers "
                       "(+3 LU)"},
    option_row{.name = "--streams",
               .kind = value_kind::text,
               .field = &command_line::streams_given,
               .metavariable = "SPEC",
               .suggestions = get_stream_words,
               .help = "Audio streams to measure in each file: default (the container's "
                       "default one), all (each as an entry of its own), N (the N-th, from 1), "
                       "or N+M+... (those joined into one programme, channels in that order: "
                       "1+2 makes two mono tracks stereo)",
               .default_text = "default"},
    option_row{.name = "--expect-silent",
               .kind = value_kind::text,
               .field = &command_line::expect_silent_given,
               .metavariable = "CHANNELS",
               .suggestions = get_channel_words,
               .comma_separated = true,
               .help = "Channels meant to be silent, by name or number from 1, comma-separated "
                       "(LFE, or 7,8): no channel fault is named for them"},
    option_row{.name = "--no-pause",
               .field = &command_line::no_pause,
               .help = "End without waiting for Enter (also when an export goes to standard "
                       "output)"},
    option_row{.name = "--completion",
               .kind = value_kind::choice,
               .field = &command_line::completion_shell,
               .metavariable = "SHELL",
               .choices = list_completion_shells,
               .help = "Print the completion script for this shell and exit"},
};

constexpr bool is_number_kind(value_kind kind) {
    return kind == value_kind::whole_number || kind == value_kind::decimal;
}

// A row's kind, field and facts fit together, so storing a value never has to check.
constexpr bool is_row_consistent(const option_row& row) {
    const bool field_fits = [&] {
        switch (row.kind) {
            case value_kind::flag:
                return std::holds_alternative<bool command_line::*>(row.field);
            case value_kind::whole_number:
                return std::holds_alternative<std::optional<std::int64_t> command_line::*>(
                    row.field);
            case value_kind::decimal:
                return std::holds_alternative<std::optional<double> command_line::*>(row.field);
            case value_kind::text:
            case value_kind::choice:
                return std::holds_alternative<std::optional<std::string> command_line::*>(
                    row.field);
        }
        return false;
    }();
    return field_fits && row.name.starts_with("--") && !row.help.empty() &&
           (row.kind == value_kind::flag) == row.metavariable.empty() &&
           (row.kind == value_kind::choice) == (row.choices != nullptr) &&
           (!row.range || is_number_kind(row.kind)) &&
           (row.suggestions == nullptr || row.kind == value_kind::text) &&
           (!row.comma_separated || row.suggestions != nullptr);
}

static_assert(std::all_of(option_rows.begin(), option_rows.end(), is_row_consistent),
              "every option row's kind, field, metavariable, range and choices fit together");

using number = std::variant<std::int64_t, double>;

// Every number on the command line is read here, the same whatever the locale: decimal digits
// with an optional sign, and for a decimal an optional fraction; no exponents, no infinity or
// not-a-number. A whole number out of the int64 range saturates, since the only one, --cores, is
// clamped to the processor count anyway.
std::optional<number> parse_number(std::string_view text, value_kind kind) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    if (kind == value_kind::decimal) {
        double value = 0.0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                                  std::chars_format::fixed);
        if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
            return std::nullopt;
        }
        return negative ? -value : value;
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

// A negative number is a value or a path, not an option: "--cores -3", "-5" as a file name.
bool looks_like_negative_number(std::string_view arg, value_kind kind) {
    return arg.size() > 1 && arg[0] == '-' && parse_number(arg, kind).has_value();
}

// The edits (a character put in, left out, changed, or two neighbours swapped) that make one text
// the other.
std::size_t count_edits(std::string_view from, std::string_view to) {
    std::vector<std::vector<std::size_t>> d(from.size() + 1,
                                            std::vector<std::size_t>(to.size() + 1, 0));
    for (std::size_t i = 0; i <= from.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= to.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= from.size(); ++i) {
        for (std::size_t j = 1; j <= to.size(); ++j) {
            const std::size_t change = from[i - 1] == to[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[from.size()][to.size()];
}

// "unrecognized arguments: --recurse; did you mean --recursive?": the option nearest to a name
// that is none, when one is near enough to be what was meant.
std::string make_unknown_option_error(std::string_view name) {
    const option_row* nearest = nullptr;
    std::size_t fewest = 0;
    for (const option_row& row : option_rows) {
        const std::size_t edits = count_edits(name, row.name);
        if (nearest == nullptr || edits < fewest) {
            nearest = &row;
            fewest = edits;
        }
    }
    const std::size_t allowed = std::max<std::size_t>(2, name.size() / 4);
    if (nearest == nullptr || fewest > allowed) {
        return fmt::format("unrecognized arguments: {}", name);
    }
    return fmt::format("unrecognized arguments: {}; did you mean {}?", name, nearest->name);
}

// Resolves "--name" or an unambiguous prefix of it; the usage error otherwise.
expected<const option_row*, std::string> resolve_option(std::string_view name) {
    std::vector<const option_row*> matches;
    for (const option_row& row : option_rows) {
        if (row.name == name) {
            return &row;
        }
        if (name.size() > 2 && row.name.starts_with(name)) {
            matches.push_back(&row);
        }
    }
    if (matches.size() > 1) {
        std::vector<const option_row*> winners;
        for (const option_row* row : matches) {
            if (row->wins_shared_abbreviation) {
                winners.push_back(row);
            }
        }
        if (winners.size() == 1) {
            return winners.front();
        }
        // An option whose whole name begins every other match is the one meant: "--rep" is
        // "--report", not "--report-charts".
        for (const option_row* row : matches) {
            if (std::all_of(matches.begin(), matches.end(), [&](const option_row* other) {
                    return other->name.starts_with(row->name);
                })) {
                return row;
            }
        }
    }
    if (matches.size() == 1) {
        return matches.front();
    }
    if (matches.empty()) {
        return unexpected(make_unknown_option_error(name));
    }
    std::string list;
    for (const option_row* row : matches) {
        list += fmt::format("{}{}", list.empty() ? "" : ", ", row->name);
    }
    return unexpected(fmt::format("ambiguous option: {} could match {}", name, list));
}

std::string join_quoted(const std::vector<std::string>& names, std::string_view quote) {
    std::string list;
    for (const std::string& name : names) {
        list += fmt::format("{}{}{}{}", list.empty() ? "" : ", ", quote, name, quote);
    }
    return list;
}

// Stores a value into the row's field; the usage error when the value is no good for its kind.
expected<void, std::string> store_value(const option_row& row, const std::string& value,
                                        command_line& settings) {
    if (is_number_kind(row.kind)) {
        const std::optional<number> parsed = parse_number(value, row.kind);
        if (!parsed) {
            return unexpected(
                row.kind == value_kind::whole_number
                    ? fmt::format("argument {}: invalid int value: '{}'", row.name, value)
                    : fmt::format("argument {}: invalid number: '{}'", row.name, value));
        }
        const double as_double = std::visit([](auto n) { return static_cast<double>(n); }, *parsed);
        if (row.range && (as_double < row.range->low || as_double > row.range->high)) {
            return unexpected(fmt::format("argument {}: {} is out of range ({} to {})", row.name,
                                          value, row.range->low, row.range->high));
        }
        std::visit(
            [&](auto field, auto n) {
                using field_type = std::remove_reference_t<decltype(settings.*field)>;
                if constexpr (std::is_same_v<field_type, std::optional<decltype(n)>>) {
                    settings.*field = n;
                }
            },
            row.field, *parsed);
        return {};
    }
    if (row.choices != nullptr) {
        const std::vector<std::string> choices = row.choices();
        if (std::find(choices.begin(), choices.end(), value) == choices.end()) {
            return unexpected(fmt::format("argument {}: invalid choice: '{}' (choose from {})",
                                          row.name, value, join_quoted(choices, "'")));
        }
    }
    settings.*std::get<std::optional<std::string> command_line::*>(row.field) = value;
    return {};
}

// --rms-range's "LOW:HIGH", two decimals from -150 to 0 dB with LOW at most HIGH.
expected<std::pair<double, double>, std::string> parse_rms_range(std::string_view text) {
    const std::size_t colon = text.find(':');
    const auto parse_level = [](std::string_view part) -> std::optional<double> {
        double value = 0.0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || error != std::errc{} || end != part.data() + part.size() ||
            !std::isfinite(value) || value < -150.0 || value > 0.0) {
            return std::nullopt;
        }
        return value;
    };
    if (colon == std::string_view::npos) {
        return unexpected(fmt::format("'{}' is not LOW:HIGH (for example -23:-18)", text));
    }
    const std::optional<double> low = parse_level(text.substr(0, colon));
    const std::optional<double> high = parse_level(text.substr(colon + 1));
    if (!low || !high || *low > *high) {
        return unexpected(fmt::format(
            "'{}' is not LOW:HIGH with LOW at most HIGH, both from -150 to 0 dB", text));
    }
    return std::pair{*low, *high};
}

// Settles the target from --target or --target-lufs with its limits. A preset that judges no
// loudness (acx) takes --target-lufs and its limits as a loudness judgement of its own.
expected<void, std::string> settle_target(command_line& settings) {
    std::optional<delivery_target> preset;
    if (settings.target_preset) {
        preset = find_target_preset(*settings.target_preset);
    }
    if (settings.target_lufs && preset && preset->integrated_lufs) {
        return unexpected("argument --target-lufs: not allowed with argument --target");
    }
    if (!settings.target_lufs) {
        settings.target = preset;
        for (const auto& [limit, name] :
             {std::pair{settings.tolerance, "--tolerance"},
              std::pair{settings.max_true_peak, "--max-true-peak"},
              std::pair{settings.max_short_term, "--max-short-term"},
              std::pair{settings.rms_range_given ? std::optional(0.0) : std::nullopt,
                        "--rms-range"},
              std::pair{settings.max_sample_peak, "--max-sample-peak"},
              std::pair{settings.max_noise_floor, "--max-noise-floor"},
              std::pair{settings.mp3_min_bit_rate ? std::optional(0.0) : std::nullopt,
                        "--mp3-min-bit-rate"},
              std::pair{settings.mp3_constant_bit_rate ? std::optional(0.0) : std::nullopt,
                        "--mp3-constant-bit-rate"},
              std::pair{settings.mp3_sample_rate ? std::optional(0.0) : std::nullopt,
                        "--mp3-sample-rate"},
              std::pair{settings.mp3_mono ? std::optional(0.0) : std::nullopt, "--mp3-mono"}}) {
            if (limit) {
                return unexpected(
                    fmt::format("argument {}: only allowed with --target-lufs", name));
            }
        }
        return {};
    }
    delivery_target target = preset.value_or(delivery_target{"custom", {}, {}, {}, {}, {}});
    target.integrated_lufs = *settings.target_lufs;
    target.tolerance_lu = settings.tolerance.value_or(default_tolerance_lu);
    target.max_true_peak_dbtp = settings.max_true_peak;
    target.max_short_term_lufs = settings.max_short_term;
    if (settings.rms_range_given) {
        auto range = parse_rms_range(*settings.rms_range_given);
        if (!range) {
            return unexpected(fmt::format("argument --rms-range: {}", range.error()));
        }
        target.levels.min_rms_db = range->first;
        target.levels.max_rms_db = range->second;
    }
    if (settings.max_sample_peak) {
        target.levels.max_sample_peak_dbfs = settings.max_sample_peak;
    }
    if (settings.max_noise_floor) {
        target.levels.max_noise_floor_db = settings.max_noise_floor;
    }
    // The MP3 rules given join the preset's.
    if (settings.mp3_min_bit_rate) {
        target.mp3.min_bit_rate_kbps = static_cast<int>(*settings.mp3_min_bit_rate);
    }
    if (settings.mp3_sample_rate) {
        target.mp3.sample_rate_hz = static_cast<int>(*settings.mp3_sample_rate);
    }
    target.mp3.constant_bit_rate = target.mp3.constant_bit_rate || settings.mp3_constant_bit_rate;
    target.mp3.mono = target.mp3.mono || settings.mp3_mono;
    settings.target = std::move(target);
    return {};
}

// Settles the extensions to look for from --formats.
expected<void, std::string> settle_formats(command_line& settings) {
    if (!settings.formats_given) {
        // A target with MP3 rules (an audiobook store's) is for MP3 files: they are looked for
        // beside the usual three.
        if (settings.target && settings.target->mp3 != mp3_rules{}) {
            std::vector<std::string> formats = get_supported_extensions();
            formats.emplace_back(".mp3");
            settings.formats = std::move(formats);
        }
        return {};
    }
    auto formats = parse_format_list(*settings.formats_given);
    if (!formats) {
        return unexpected(fmt::format("argument --formats: {}", formats.error()));
    }
    settings.formats = std::move(*formats);
    return {};
}

// Settles the channels meant to be silent from --expect-silent.
expected<void, std::string> settle_expected_silent(command_line& settings) {
    if (!settings.expect_silent_given) {
        return {};
    }
    expected<expected_silent_channels, std::string> parsed =
        parse_expected_silent_channels(*settings.expect_silent_given);
    if (!parsed) {
        return unexpected(fmt::format("argument --expect-silent: {}", parsed.error()));
    }
    settings.expected_silent = std::move(*parsed);
    return {};
}

// The most streams a file's entry may name or join (FFmpeg's amerge takes at most 64 inputs).
constexpr int max_stream_number = 64;

// Settles the streams to measure from --streams: "default", "all", "2" or "1+2+3".
expected<void, std::string> settle_streams(command_line& settings) {
    if (!settings.streams_given || *settings.streams_given == "default") {
        return {};
    }
    const std::string& given = *settings.streams_given;
    if (given == "all") {
        settings.streams.all = true;
        return {};
    }
    const auto invalid = [&] {
        return unexpected(fmt::format(
            "argument --streams: invalid value: '{}' (use default, all, a stream number from 1 "
            "to {}, or numbers joined by +, such as 1+2)",
            given, max_stream_number));
    };
    std::vector<int> numbers;
    std::string_view rest = given;
    while (true) {
        const std::size_t end = std::min(rest.find('+'), rest.size());
        const std::string_view part = rest.substr(0, end);
        int number = 0;
        const auto [next, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (part.empty() || part.front() < '0' || part.front() > '9' || error != std::errc() ||
            next != part.data() + part.size() || number < 1 || number > max_stream_number) {
            return invalid();
        }
        if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) {
            return unexpected(
                fmt::format("argument --streams: stream {} is named twice in '{}'", number, given));
        }
        numbers.push_back(number);
        if (end == rest.size()) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    settings.streams.numbers = std::move(numbers);
    return {};
}

std::string format_invocation(const option_row& row) {
    if (row.kind == value_kind::flag) {
        return row.short_name.empty() ? std::string(row.name)
                                      : fmt::format("{}, {}", row.short_name, row.name);
    }
    return fmt::format("{} {}", row.name, row.metavariable);
}

std::string format_usage_item(const option_row& row) {
    const std::string_view name = row.short_name.empty() ? row.name : row.short_name;
    return row.kind == value_kind::flag ? std::string(name)
                                        : fmt::format("{} {}", name, row.metavariable);
}

// Words filled into lines of `width`, each line after the first indented by `indent`.
std::vector<std::string> wrap_words(const std::vector<std::string>& words, std::size_t first_used,
                                    std::size_t indent) {
    std::vector<std::string> lines{""};
    std::size_t used = first_used;
    for (const std::string& word : words) {
        if (!lines.back().empty() && used + 1 + word.size() > text_width) {
            lines.emplace_back();
            used = indent;
        }
        if (!lines.back().empty()) {
            lines.back() += ' ';
            ++used;
        }
        lines.back() += word;
        used += word.size();
    }
    return lines;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) {
            words.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

// One entry of the help: the invocation, then the text wrapped at the help column.
std::string format_help_entry(std::string_view invocation, std::string_view text) {
    std::string entry = fmt::format("  {}", invocation);
    if (entry.size() + 2 > help_column) {
        entry += '\n' + std::string(help_column, ' ');
    } else {
        entry += std::string(help_column - entry.size(), ' ');
    }
    const std::vector<std::string> lines = wrap_words(split_words(text), help_column, help_column);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        entry += (i == 0 ? "" : "\n" + std::string(help_column, ' ')) + lines[i];
    }
    return entry + '\n';
}

std::string get_row_help(const option_row& row) {
    std::vector<std::string> notes;
    if (row.range) {
        notes.push_back(fmt::format("from {} to {}", row.range->low, row.range->high));
    }
    if (row.choices != nullptr) {
        notes.push_back("choose from: " + join_quoted(row.choices(), ""));
    }
    if (!row.default_text.empty()) {
        notes.push_back(fmt::format("default: {}", row.default_text));
    }
    if (row.default_number) {
        notes.push_back(fmt::format("default: {:.1f}", *row.default_number));
    }
    std::string text(row.help);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        text += (i == 0 ? " (" : ", ") + notes[i] + (i + 1 == notes.size() ? ")" : "");
    }
    return text;
}

std::string wrap_paragraph(std::string_view text) {
    std::string wrapped;
    for (const std::string& line : wrap_words(split_words(text), 0, 0)) {
        wrapped += line + '\n';
    }
    return wrapped;
}

// The option an argument names: a short name whole, or a long one or its abbreviation before any
// "=VALUE".
expected<const option_row*, std::string> find_option_row(const std::string& arg,
                                                         std::string_view name) {
    for (const option_row& row : option_rows) {
        if (!row.short_name.empty() && row.short_name == arg) {
            return &row;
        }
    }
    if (!arg.starts_with("--")) {
        return unexpected(fmt::format("unrecognized arguments: {}", arg));
    }
    return resolve_option(name);
}

// The value of the option at args[i]: after its "=", or the next argument, which `i` then moves
// past. A next argument that begins with a dash is taken only where it cannot be an option: a
// negative number, or "-" for a file name.
expected<std::string, std::string> take_option_value(const std::vector<std::string>& args,
                                                     std::size_t& i, const option_row& row) {
    const std::string& arg = args[i];
    if (const std::size_t equals = arg.find('='); equals != std::string::npos) {
        return arg.substr(equals + 1);
    }
    if (i + 1 < args.size() &&
        (args[i + 1].empty() || args[i + 1][0] != '-' ||
         (row.kind == value_kind::text && args[i + 1] == standard_output_name) ||
         looks_like_negative_number(args[i + 1], value_kind::whole_number) ||
         (is_number_kind(row.kind) && looks_like_negative_number(args[i + 1], row.kind)) ||
         (row.name == std::string_view("--rms-range") && args[i + 1].size() > 1 &&
          args[i + 1][1] >= '0' && args[i + 1][1] <= '9'))) {
        return args[++i];
    }
    return unexpected(fmt::format("argument {}: expected one argument", row.name));
}

// Sets the field of the option at args[i] from it (and its value, which `i` then moves past).
expected<void, std::string> read_option(const std::vector<std::string>& args, std::size_t& i,
                                        command_line& settings) {
    const std::string& arg = args[i];
    const std::size_t equals = arg.find('=');
    const expected<const option_row*, std::string> found =
        find_option_row(arg, std::string_view(arg).substr(0, equals));
    if (!found) {
        return unexpected(found.error());
    }
    const option_row& row = **found;
    if (row.kind == value_kind::flag) {
        if (equals != std::string::npos) {
            const std::string shown = row.short_name.empty()
                                          ? std::string(row.name)
                                          : fmt::format("{}/{}", row.short_name, row.name);
            return unexpected(fmt::format("argument {}: ignored explicit argument '{}'", shown,
                                          arg.substr(equals + 1)));
        }
        settings.*std::get<bool command_line::*>(row.field) = true;
        return {};
    }
    const expected<std::string, std::string> value = take_option_value(args, i, row);
    if (!value) {
        return unexpected(value.error());
    }
    return store_value(row, *value, settings);
}

// The arguments read one by one: the options' fields set, the first group of paths taken, and
// the paths of any later group kept apart (paths must stand together).
struct read_arguments {
    command_line settings;
    std::vector<std::string> stray_paths;
};

expected<read_arguments, std::string> read_each_argument(const std::vector<std::string>& args) {
    read_arguments read;
    int path_groups = 0;
    bool in_path_group = false;
    bool only_paths = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_paths || arg == "-" || arg.empty() || arg[0] != '-' ||
            looks_like_negative_number(arg, value_kind::whole_number)) {
            if (!in_path_group) {
                in_path_group = true;
                ++path_groups;
            }
            (path_groups == 1 ? read.settings.paths : read.stray_paths).push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_paths = true;
            continue;
        }
        in_path_group = false;
        if (const auto stored = read_option(args, i, read.settings); !stored) {
            return unexpected(stored.error());
        }
    }
    return read;
}

// The options that cannot go together, and paths that do not stand together.
expected<void, std::string> check_option_combinations(command_line& settings,
                                                      const std::vector<std::string>& stray_paths) {
    if (!stray_paths.empty()) {
        std::string list;
        for (const auto& path : stray_paths) {
            list += (list.empty() ? "" : " ") + path;
        }
        return unexpected(fmt::format("unrecognized arguments: {}", list));
    }
    // --update writes the JSON file it reads; a --json naming another file would be a second one.
    if (settings.update_path) {
        if (settings.json_path && *settings.json_path != *settings.update_path) {
            return unexpected(
                std::string("argument --json: not allowed with argument --update, which writes its "
                            "own JSON file"));
        }
        if (*settings.update_path == standard_output_name) {
            return unexpected(
                std::string("argument --update: needs a JSON file to read and write, not '-'"));
        }
        settings.json_path = settings.update_path;
    }
    const std::vector<export_destination> exports = get_export_destinations(settings);
    if (std::count_if(exports.begin(), exports.end(), [](const export_destination& out) {
            return out.path == standard_output_name;
        }) > 1) {
        return unexpected(
            std::string("only one of --csv, --json and --report can write to standard output "
                        "('-')"));
    }
    return {};
}

}  // namespace

expected<command_line, std::string> parse_command_line(const std::vector<std::string>& args) {
    expected<read_arguments, std::string> read = read_each_argument(args);
    if (!read) {
        return unexpected(read.error());
    }
    command_line& settings = read->settings;
    if (settings.show_help || settings.show_version || settings.completion_shell) {
        return settings;
    }
    if (const auto checked = check_option_combinations(settings, read->stray_paths); !checked) {
        return unexpected(checked.error());
    }
    for (const auto settle :
         {&settle_target, &settle_formats, &settle_streams, &settle_expected_silent}) {
        if (const auto settled = settle(settings); !settled) {
            return unexpected(settled.error());
        }
    }
    return std::move(settings);
}

bool has_export_to_standard_output(const command_line& settings) {
    const std::vector<export_destination> exports = get_export_destinations(settings);
    return std::any_of(exports.begin(), exports.end(), [](const export_destination& out) {
        return out.path == standard_output_name;
    });
}

std::vector<export_destination> get_export_destinations(const command_line& settings) {
    std::vector<export_destination> exports;
    for (const export_kind& kind : get_export_kinds()) {
        if (const std::optional<std::string>& path = settings.*kind.path) {
            exports.push_back(export_destination{*path, &kind});
        }
    }
    return exports;
}

expected<void, std::string> check_command_line_paths(const command_line& settings) {
    if (settings.log_dir && get_path_kind(*settings.log_dir) != path_kind::folder) {
        return unexpected(
            fmt::format("argument --log-dir: not an existing folder: '{}'", *settings.log_dir));
    }
    const std::vector<export_destination> exports = get_export_destinations(settings);
    const std::vector<std::string>& audio_extensions = get_known_extensions();
    for (std::size_t i = 0; i < exports.size(); ++i) {
        const export_destination& out = exports[i];
        if (out.path.empty()) {
            return unexpected(fmt::format("argument {}: the file name is empty", out.kind->option));
        }
        if (out.path == standard_output_name) {
            continue;
        }
        const path_kind kind = get_path_kind(out.path);
        if (kind == path_kind::folder) {
            return unexpected(fmt::format("argument {}: is a folder, not a file: '{}'",
                                          out.kind->option, out.path));
        }
        // A device, a FIFO or a socket would take the file's place, or be replaced by it.
        if (kind == path_kind::other) {
            // --update names the JSON file it reads, which cannot be a stream.
            const bool is_update =
                out.kind->path == &command_line::json_path && settings.update_path;
            const bool may_go_to_stdout = out.kind->may_go_to_standard_output && !is_update;
            return unexpected(
                fmt::format("argument {}: '{}' is not a regular file{}",
                            is_update ? "--update" : out.kind->option, out.path,
                            may_go_to_stdout ? "; use - to write to standard output" : ""));
        }
        // A forgotten file name after the option, or a shell's glob, puts an input here.
        if (kind == path_kind::regular_file &&
            std::find(audio_extensions.begin(), audio_extensions.end(),
                      get_file_extension(out.path)) != audio_extensions.end()) {
            return unexpected(
                fmt::format("argument {}: is an audio file, which the {} file would replace: '{}'",
                            out.kind->option, out.kind->what, out.path));
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (is_same_file(out.path, exports[j].path)) {
                return unexpected(fmt::format("argument {}: is the same file as {}: '{}'",
                                              out.kind->option, exports[j].kind->option, out.path));
            }
        }
    }
    return {};
}

expected<void, std::string> check_exports_against_inputs(
    const command_line& settings, const std::vector<std::string>& audio_files) {
    for (const export_destination& out : get_export_destinations(settings)) {
        // Only a file that exists can be one of the files found.
        if (out.path == standard_output_name || get_path_kind(out.path) == path_kind::absent) {
            continue;
        }
        for (const std::string& input : audio_files) {
            if (is_same_file(out.path, input)) {
                return unexpected(
                    fmt::format("argument {}: is a file this run measures, which the {} file "
                                "would replace: '{}'",
                                out.kind->option, out.kind->what, out.path));
            }
        }
    }
    return {};
}

std::vector<option_summary> get_option_summaries() {
    std::vector<option_summary> summaries;
    for (const option_row& row : option_rows) {
        option_summary summary{std::string(row.name),
                               std::string(row.short_name),
                               std::string(row.metavariable),
                               std::string(row.help),
                               get_row_help(row),
                               value_completion::none,
                               {}};
        if (row.choices != nullptr) {
            summary.completion = value_completion::choice;
            summary.values = row.choices();
        } else if (row.suggestions != nullptr) {
            summary.completion =
                row.comma_separated ? value_completion::choice_list : value_completion::choice;
            summary.values = row.suggestions();
        } else if (row.kind == value_kind::text && row.metavariable == "FILE") {
            summary.completion = value_completion::file;
        } else if (row.kind == value_kind::text && row.metavariable == "DIR") {
            summary.completion = value_completion::folder;
        }
        summaries.push_back(std::move(summary));
    }
    return summaries;
}

std::string get_paths_help() {
    return std::string(paths_help);
}

const std::vector<std::pair<int, std::string_view>>& get_exit_statuses() {
    static const std::vector<std::pair<int, std::string_view>> statuses{
        {exit_ok,
         "every file found was measured (also: help shown, nothing found without a "
         "target, no folder chosen)"},
        {exit_no_ffmpeg, "FFmpeg is not available"},
        {exit_usage, "the command line is wrong"},
        {exit_environment,
         "the run log cannot be created or written, FFmpeg cannot be started or "
         "load, a CSV, JSON or report file cannot be written, or one is another "
         "user's symbolic link"},
        {exit_target_missed,
         "with a target: some file found misses it or could not be "
         "measured, no audio file was found, or with --album an album misses "
         "it or lacks a file"},
        {exit_not_measured,
         "without a target: some file found could not be measured, or a path "
         "given or a folder yielded nothing it might hold"},
        {130, "interrupted with Ctrl+C"},
        {143, "ended by SIGTERM (on Windows also Ctrl+Break or a closed console window)"},
    };
    return statuses;
}

std::string get_usage_line() {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < option_rows.size(); ++i) {
        // Appended rather than "[" + ..., which MinGW's GCC 12 misreads as an overlapping copy.
        std::string item = "[";
        item += format_usage_item(option_rows[i]);
        while (option_rows[i].or_next && i + 1 < option_rows.size()) {
            item += " | " + format_usage_item(option_rows[++i]);
        }
        items.push_back(item + "]");
    }
    const std::string prefix = fmt::format("usage: {} ", program_name);
    const std::string indent(prefix.size(), ' ');
    std::vector<std::string> lines = wrap_words(items, prefix.size(), prefix.size());
    // As argparse does: once the options take several lines, the paths get their own.
    if (lines.size() > 1) {
        lines.emplace_back("[paths ...]");
    } else {
        lines.back() += " [paths ...]";
    }
    std::string usage = prefix + lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        usage += '\n' + indent + lines[i];
    }
    return usage;
}

std::string get_help_text() {
    std::string help =
        fmt::format("{}\n\n{}\n\npositional arguments:\n", get_usage_line(), description);
    help += format_help_entry("paths", paths_help);
    help += "\noptions:\n";
    for (const option_row& row : option_rows) {
        help += format_help_entry(format_invocation(row), get_row_help(row));
    }
    help += "\ndelivery target presets:\n";
    for (const delivery_target& preset : get_target_presets()) {
        help += format_help_entry(preset.name, describe_target_limits(preset));
    }
    help += "\nexit status:\n";
    for (const auto& [status, meaning] : get_exit_statuses()) {
        help += format_help_entry(std::to_string(status), meaning);
    }
    help += '\n' + wrap_paragraph(
                       "A CSV, JSON or report file named '-' is written to standard output, and "
                       "every other line then goes to standard error. At the end the program "
                       "waits for Enter before it exits, unless --no-pause is given or an export "
                       "goes to standard output.");
    return help;
}

std::string get_version_text() {
    return fmt::format("{} {}\n", program_name, SONQUILL_VERSION);
}

}  // namespace sonquill
