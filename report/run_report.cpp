#include "report/run_report.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "util/paths.h"

namespace sonquill {

namespace {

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

file_report make_file_report(const std::string& path, file_outcome outcome) {
    file_report report;
    report.path = path;
    report.file = get_base_name(path);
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

}  // namespace sonquill
