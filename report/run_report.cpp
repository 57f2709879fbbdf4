#include "report/run_report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "util/paths.h"

namespace sonquill {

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

bool is_shorter_than(const AnalysisResult& result, double window_seconds) {
    // Durations are frames over the rate, a binary hair off a whole window of them.
    return result.duration_seconds > 0.0 && result.duration_seconds < window_seconds - 1e-9;
}

std::vector<named_figure> get_named_figures(const AnalysisResult& result) {
    const bool gated = !is_shorter_than(result, gating_block_seconds);
    const double none = std::numeric_limits<double>::quiet_NaN();
    return {{"rms_dbfs", result.rms_db, "RMS", "dBFS"},
            {"integrated_lufs", gated ? result.lufs : none, "Integrated", "LUFS"},
            {"true_peak_dbtp", result.true_peak_db, "True peak", "dBTP"},
            {"loudness_range_lu", gated ? result.lra : none, "LRA", "LU"}};
}

std::vector<named_figure> get_named_figures(const loudness_profile& profile) {
    return {{"max_momentary_lufs", profile.max_momentary_lufs, "Max momentary", "LUFS"},
            {"max_momentary_at_seconds", profile.max_momentary_at_seconds, "", "s"},
            {"max_short_term_lufs", profile.max_short_term_lufs, "Max short-term", "LUFS"},
            {"max_short_term_at_seconds", profile.max_short_term_at_seconds, "", "s"},
            {"sample_peak_dbfs", profile.sample_peak_dbfs, "Sample peak", "dBFS"}};
}

std::string describe_dc_offsets(const AnalysisResult& result) {
    std::string text;
    for (std::size_t c = 0; c < result.dc_offset.size(); ++c) {
        const double offset = result.dc_offset[c];
        if (std::abs(offset) <= notable_dc_offset) {
            continue;
        }
        text += fmt::format("{}{:.1f} %{} on channel {}", text.empty() ? "" : ", ", offset * 100.0,
                            text.empty() ? " of full scale" : "", c + 1);
    }
    return text;
}

namespace {

// The stream numbers, from 1, in a specifier list such as "0:a:0+0:a:1".
std::vector<int> read_stream_numbers(std::string_view specifiers) {
    std::vector<int> numbers;
    while (!specifiers.empty()) {
        const std::size_t end = std::min(specifiers.find('+'), specifiers.size());
        const std::string_view one = specifiers.substr(0, end);
        const std::size_t colon = one.rfind(':');
        int index = 0;
        if (colon == std::string_view::npos ||
            std::from_chars(one.data() + colon + 1, one.data() + one.size(), index).ec !=
                std::errc()) {
            return {};
        }
        numbers.push_back(index + 1);
        specifiers.remove_prefix(std::min(end + 1, specifiers.size()));
    }
    return numbers;
}

std::vector<int> get_listed_streams(const file_report& file) {
    if (!file.streams.numbers.empty() || !file.result) {
        return file.streams.numbers;
    }
    return read_stream_numbers(file.result->stream);
}

}  // namespace

std::string describe_streams(const stream_selection& streams,
                             const std::optional<AnalysisResult>& result) {
    std::vector<int> numbers = streams.numbers;
    if (numbers.empty() && result) {
        numbers = read_stream_numbers(result->stream);
    }
    const int count = result ? result->audio_streams : streams.audio_streams;
    if (numbers.empty() || count == 1) {
        return "";
    }
    std::string text = numbers.size() == 1 ? "stream " : "streams ";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        text += fmt::format("{}{}", i == 0 ? "" : "+", numbers[i]);
    }
    return count > 1 ? fmt::format("{} of {}", text, count) : text;
}

std::string get_stream_specifiers(const file_report& file) {
    if (file.result) {
        return file.result->stream;
    }
    std::string names;
    for (const int stream : file.streams.numbers) {
        names += fmt::format("{}0:a:{}", names.empty() ? "" : "+", stream - 1);
    }
    return names;
}

std::optional<int> get_audio_stream_count(const file_report& file) {
    if (file.result) {
        return file.result->audio_streams;
    }
    if (file.streams.audio_streams > 0) {
        return file.streams.audio_streams;
    }
    return std::nullopt;
}

bool is_listed_before(const file_report& a, const file_report& b) {
    if (a.path != b.path) {
        return a.path < b.path;
    }
    return get_listed_streams(a) < get_listed_streams(b);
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

}  // namespace sonquill
