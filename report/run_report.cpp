#include "report/run_report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "util/paths.h"

namespace sonquill {

namespace {

// Seconds since the epoch of a broken-down time read as if it were UTC.
long long get_seconds_as_utc(const std::tm& time) {
    using namespace std::chrono;
    const sys_days day{year{time.tm_year + 1900} / (time.tm_mon + 1) / time.tm_mday};
    return day.time_since_epoch().count() * 86400LL + time.tm_hour * 3600LL + time.tm_min * 60LL +
           time.tm_sec;
}

std::vector<std::string_view> split_nonblank_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        while (!line.empty() &&
               (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace

file_report make_file_report(const std::string& path, const std::string& name,
                             file_outcome outcome) {
    file_report report;
    report.path = path;
    report.file = name;
    report.result = std::move(outcome.result);
    report.profile = std::move(outcome.profile);
    if (!report.result) {
        report.error = std::move(outcome.error);
    }
    return report;
}

std::vector<named_figure> get_named_figures(const AnalysisResult& result) {
    return {{"rms_dbfs", result.rms_db, "RMS", "dBFS"},
            {"integrated_lufs", result.lufs, "Integrated", "LUFS"},
            {"true_peak_dbtp", result.true_peak_db, "True peak", "dBTP"},
            {"loudness_range_lu", result.lra, "LRA", "LU"}};
}

std::vector<named_figure> get_named_figures(const loudness_profile& profile) {
    return {{"max_momentary_lufs", profile.max_momentary_lufs, "Max momentary", "LUFS"},
            {"max_momentary_at_seconds", profile.max_momentary_at_seconds, "", "s"},
            {"max_short_term_lufs", profile.max_short_term_lufs, "Max short-term", "LUFS"},
            {"max_short_term_at_seconds", profile.max_short_term_at_seconds, "", "s"},
            {"sample_peak_dbfs", profile.sample_peak_dbfs, "Sample peak", "dBFS"}};
}

run_counts count_files(const std::vector<file_report>& files) {
    run_counts counts;
    counts.found = files.size();
    for (const file_report& report : files) {
        if (report.result) {
            ++counts.measured;
        }
        if (report.verdict && report.verdict->met) {
            ++counts.met_target;
        }
    }
    counts.failed = counts.found - counts.measured;
    counts.missed_target = counts.found - counts.met_target;
    return counts;
}

std::string_view select_ffmpeg_cause(const std::vector<std::string_view>& lines) {
    // What FFmpeg prints around its error: banner and build, the streams it found, the mapping,
    // progress and closing words. None of it says why a file failed.
    constexpr std::array<std::string_view, 13> noise_starts{
        "ffmpeg version ",
        "Input #",
        "Output #",
        "Stream mapping:",
        "Press [q]",
        "size=",
        "frame=",
        "video:",
        "Conversion failed!",
        "Exiting normally",
        "Consider increasing",
        "Guessed Channel Layout",
        "[out#",
    };
    // Words of FFmpeg's error lines (never of its informational ones).
    constexpr std::array<std::string_view, 12> error_words{
        "could not", "invalid",  "error",  "failed", "unsupported", "no such",
        "not found", "does not", "unable", "cannot", "denied",      "corrupt",
    };
    const auto is_noise = [&](std::string_view line) {
        if (line.front() == ' ' || line.front() == '\t') {
            return true;  // details under a heading: configuration, libraries, streams, metadata
        }
        return std::any_of(noise_starts.begin(), noise_starts.end(),
                           [&](std::string_view start) { return line.starts_with(start); });
    };
    const auto is_error = [&](std::string_view line) {
        std::string lower(line);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return std::any_of(error_words.begin(), error_words.end(), [&](std::string_view word) {
            return lower.find(word) != std::string::npos;
        });
    };
    std::string_view chosen;
    for (const std::string_view line : lines) {
        if (is_noise(line)) {
            continue;
        }
        if (is_error(line)) {
            chosen = line;
            break;
        }
        chosen = line;  // the last line that is not noise, failing an error line
    }
    if (chosen.empty()) {
        return lines.empty() ? std::string_view() : lines.back();
    }
    // "[flac @ 0x55d0c8a1e2c0] Could not ...": the component and its address mean nothing to a
    // reader of the message.
    if (chosen.front() == '[') {
        const std::size_t close = chosen.find("] ");
        if (close != std::string_view::npos &&
            chosen.substr(0, close).find(" @ ") != std::string_view::npos) {
            chosen.remove_prefix(close + 2);
        }
    }
    return chosen;
}

std::string make_one_line_error(std::string_view message) {
    std::vector<std::string_view> lines = split_nonblank_lines(message);
    if (lines.empty()) {
        return "";
    }
    const std::string_view first = lines.front();
    const std::size_t banner = first.find("ffmpeg version ");
    if (banner == std::string_view::npos || lines.size() == 1) {
        return std::string(first);
    }
    lines.front() = first.substr(banner);
    return std::string(first.substr(0, banner)) + std::string(select_ffmpeg_cause(lines));
}

std::string describe_failure_cause(const file_report& file) {
    if (file.stamp && file.stamp->size_bytes == 0) {
        return "Empty file (0 bytes)";
    }
    std::string_view whole = file.error;
    // A whole error report: what follows "Error: Failed to process <path> - ".
    constexpr std::string_view report_start = "Error: Failed to process ";
    if (const std::size_t dash = whole.find(" - ");
        whole.starts_with(report_start) && dash != std::string_view::npos) {
        whole.remove_prefix(dash + 3);
    }
    // Its lines that say something: not the trace, which is indented.
    std::vector<std::string_view> lines;
    for (const std::string_view line : split_nonblank_lines(whole)) {
        if (line.front() != ' ' && line.front() != '\t') {
            lines.push_back(line);
        }
    }
    std::string_view detail = lines.empty() ? std::string_view() : lines.front();
    // The words each layer put in front on its way out: which of them is there tells what failed.
    constexpr std::array<std::string_view, 4> layers{
        "FFmpeg measurement failed: ",
        "Failed to load audio with FFmpeg: ",
        "FFmpeg conversion failed: ",
        "FFmpeg execution failed: ",
    };
    bool decoding = false;
    bool scanning = false;
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string_view layer : layers) {
            if (detail.starts_with(layer)) {
                decoding = decoding || layer == layers[1] || layer == layers[2];
                scanning = scanning || layer == layers[3];
                detail.remove_prefix(layer.size());
                stripped = true;
            }
        }
    }
    // FFmpeg names its input before its complaint ("/home/me/ep01.wav: Invalid data ..."): the
    // folders are no one else's business, and the export names the file already.
    const std::string own_name = get_base_name(file.path) + ": ";
    const auto drop_own_name = [&](std::string_view line) {
        if (const std::size_t at = line.find(own_name); at != std::string_view::npos) {
            line.remove_prefix(at + own_name.size());
        }
        return line;
    };
    detail = drop_own_name(detail);
    // Our own words for where a decode broke off say it already.
    if (detail.starts_with("Decoding stopped at ")) {
        return std::string(detail);
    }
    // A phrase in the first line or in a later line of FFmpeg's that a whole report quotes; the
    // line that holds it becomes the detail.
    const auto mentions = [&](std::string_view words) {
        for (const std::string_view line : lines) {
            if (line.find(words) != std::string_view::npos) {
                detail = line == lines.front() ? detail : drop_own_name(line);
                return true;
            }
        }
        return false;
    };
    if (mentions("True Peak value not found") || mentions("LUFS value not found")) {
        // FFmpeg's scan gives no figure for a signal of nothing but zeros.
        return "Digital silence: nothing to measure";
    }
    if (mentions("does not contain any stream") || mentions("matches no streams") ||
        mentions("does not contain any audio")) {
        return "No audio stream in the file";
    }
    if (mentions("Invalid data found when processing input") ||
        mentions("Could not find codec parameters") || mentions("Unknown input format") ||
        mentions("moov atom not found")) {
        return "Not an audio file FFmpeg can read: " + std::string(detail);
    }
    if (detail.empty()) {
        return decoding ? "Not an audio file FFmpeg can read" : "Not measured";
    }
    if (scanning) {
        return "FFmpeg's loudness scan failed: " + std::string(detail);
    }
    if (decoding && !detail.starts_with("Command timed out")) {
        return "FFmpeg could not decode the file: " + std::string(detail);
    }
    return std::string(detail);
}

std::string format_local_time_iso8601(std::time_t time) {
    const std::tm local = fmt::localtime(time);
    const long long offset_minutes =
        (get_seconds_as_utc(local) - get_seconds_as_utc(fmt::gmtime(time))) / 60;
    const long long magnitude = std::llabs(offset_minutes);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}{:02}:{:02}", local, offset_minutes < 0 ? '-' : '+',
                       magnitude / 60, magnitude % 60);
}

std::string format_utc_time_iso8601(std::int64_t nanoseconds_since_epoch) {
    using namespace std::chrono;
    const sys_time<nanoseconds> time{nanoseconds{nanoseconds_since_epoch}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> clock{time - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

}  // namespace sonquill
