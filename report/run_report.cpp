#include "report/run_report.h"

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
    return {{"rms_dbfs", result.rms_db},
            {"integrated_lufs", result.lufs},
            {"true_peak_dbtp", result.true_peak_db},
            {"loudness_range_lu", result.lra}};
}

std::vector<named_figure> get_named_figures(const loudness_profile& profile) {
    return {{"max_momentary_lufs", profile.max_momentary_lufs},
            {"max_momentary_at_seconds", profile.max_momentary_at_seconds},
            {"max_short_term_lufs", profile.max_short_term_lufs},
            {"max_short_term_at_seconds", profile.max_short_term_at_seconds},
            {"sample_peak_dbfs", profile.sample_peak_dbfs}};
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

std::string make_one_line_error(std::string_view message) {
    const std::vector<std::string_view> lines = split_nonblank_lines(message);
    if (lines.empty()) {
        return "";
    }
    const std::string_view first = lines.front();
    const std::size_t banner = first.find("ffmpeg version ");
    if (banner != std::string_view::npos && lines.size() > 1) {
        return std::string(first.substr(0, banner)) + std::string(lines.back());
    }
    return std::string(first);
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
