#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <regex>

#include "measure/loudness_profile.h"
#include "os/process.h"
#include "report/html_report.h"
#include "report/targets.h"
#include "test_support.h"
#include "util/utf8.h"

namespace sonquill {
namespace {

constexpr double negative_infinity = -std::numeric_limits<double>::infinity();

std::size_t count_occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// A measured file whose short-term loudness wanders around `level` as programme material does,
// swells to its loudest, `peak` LUFS, at `peak_at` seconds, and is silent for its first `silent`
// seconds; summarised as a measurement summarises it. Judged against `target` when there is one.
file_report make_measured_file(const std::string& name, double seconds, double level, double peak,
                               double peak_at, double silent = 0.0,
                               const std::optional<delivery_target>& target = std::nullopt) {
    file_report file;
    file.path = "/srv/deliveries/" + name;
    file.file = name;
    file.result = AnalysisResult{name, level - 3.1, level, -1.3, 6.4};
    loudness_profile& profile = file.profile.emplace();
    profile.duration_seconds = seconds;
    profile.sample_peak_dbfs = -1.9;
    profile.max_momentary_lufs = peak + 1.7;
    profile.max_momentary_at_seconds = peak_at - 0.8;
    profile.max_short_term_lufs = peak;
    profile.max_short_term_at_seconds = peak_at;
    history_summary history;
    std::uint32_t random = 12345;
    double drift = 0.0;
    double aim = 0.0;
    for (int tenth = 30; tenth <= static_cast<int>(seconds * 10.0); ++tenth) {
        const double t = tenth / 10.0;
        if (tenth % 20 == 0) {  // a new passage every 2 s, between 4 LU below and 2 LU above
            random = random * 1664525u + 1013904223u;
            aim = -4.0 + 6.0 * (random >> 8) / 16777216.0;
        }
        drift += 0.08 * (aim - drift);
        const double bump = std::exp(-std::pow((t - peak_at) / 3.0, 2.0));
        const double lufs = level + drift + (peak - level - drift) * bump;
        add_history_point(history, {t, t < silent ? negative_infinity : lufs});
    }
    profile.short_term_history = get_history_points(history);
    if (target) {
        file.verdict = evaluate_target(*target, *file.result, file.profile);
    }
    return file;
}

file_report make_failed_file(const std::string& name, const std::string& error) {
    file_report file;
    file.path = "/srv/deliveries/" + name;
    file.file = name;
    file.error = error;
    return file;
}

// A run like a client's batch: a target with a short-term limit, files that meet it, one that
// does not, one too short for short-term loudness, a long one and one that failed.
run_report make_sample_run() {
    run_report run;
    run.started = "2026-12-15T10:42:07+01:00";
    run.paths = {"/srv/deliveries/Autumn campaign", "/srv/deliveries/Radio"};
    run.ffmpeg_version =
        "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg "
        "developers";
    run.target = find_target_preset("ebu-r128-s1");
    run.files.push_back(
        make_measured_file("Spot_30s_final.wav", 30.0, -23.1, -19.2, 21.4, 0.0, run.target));
    run.files.push_back(make_measured_file("Trailer – Café Müller (mix 2).flac", 95.0, -22.8, -16.4,
                                           71.3, 4.0, run.target));
    run.files.push_back(make_measured_file("Sting_2s.wav", 2.0, -23.0, negative_infinity, 0.0));
    run.files.back().profile->short_term_history.clear();
    run.files.back().profile->max_momentary_lufs = -20.3;
    run.files.back().profile->max_momentary_at_seconds = 1.4;
    run.files.back().verdict =
        evaluate_target(*run.target, *run.files.back().result, run.files.back().profile);
    run.files.push_back(make_measured_file("Episode 12 - full programme.flac", 1712.0, -23.2, -19.8,
                                           1204.0, 0.0, run.target));
    run.files.push_back(make_failed_file(
        "broken_export.wav",
        "Error: Failed to process /srv/deliveries/Radio/broken_export.wav - Failed to load audio "
        "with FFmpeg: FFmpeg conversion failed: [wav @ 0x5581] invalid start code\n"
        "/srv/deliveries/Radio/broken_export.wav: Invalid data found when processing input\n"
        "  in analyze_audio_file, at load_audio_with_ffmpeg"));
    return run;
}

TEST(HtmlReport, ShowsEveryFileWithItsVerdictAndAChartPerMeasuredFile) {
    const std::string page = render_html_report(make_sample_run());
    EXPECT_EQ(count_occurrences(page, "<svg class=\"chart\""), 4u);
    EXPECT_EQ(count_occurrences(page, "<tr><td>"), 5u);
    // Counts found, measured, failed, met the target.
    EXPECT_NE(page.find("<b>5</b><span>found</span></li><li><b>4</b><span>measured</span></li>"
                        "<li><b>1</b><span>failed</span></li><li><b>3</b><span>met the target"),
              std::string::npos);
    // Badges say it in words, not only in colour; the reason goes with a missed target.
    EXPECT_EQ(count_occurrences(page, "</span>Met</span>"), 2u * 3u);  // table and chart
    EXPECT_EQ(count_occurrences(page, "</span>Not met</span>"), 2u);
    // Worded as in the console's target section.
    EXPECT_NE(page.find("short-term loudness over the limit by 1.6 LU"), std::string::npos);
    EXPECT_NE(page.find("Invalid data found when processing input"), std::string::npos);
    EXPECT_NE(page.find("ebu-r128-s1 (-23.0 LUFS +/- 0.5 LU, true peak at most -1.0 dBTP, "
                        "short-term loudness at most -18.0 LUFS)"),
              std::string::npos);
    EXPECT_NE(page.find("2026-12-15 10:42:07 +01:00"), std::string::npos);
    // The table row of the missed target: RMS, I, TP, LRA, sample peak, max M, max S.
    EXPECT_NE(page.find("<td>-25.9</td><td>-22.8</td><td>-1.3</td><td>6.4</td><td>-1.9</td>"
                        "<td>-14.7</td><td>-16.4</td>"),
              std::string::npos);
    // The chart marks the loudest moment and draws the target band and the short-term limit.
    EXPECT_NE(page.find("Max -16.4 LUFS at 1:11"), std::string::npos);
    EXPECT_NE(page.find(">Target -23.0 ±0.5<"), std::string::npos);
    EXPECT_NE(page.find(">Short-term limit -18.0<"), std::string::npos);
    EXPECT_NE(page.find("No short-term loudness"), std::string::npos);  // the 2 s sting
}

TEST(HtmlReport, ChartAxesHaveAFixedFloorAndTimesInMinutes) {
    run_report run;
    run.files.push_back(make_measured_file("a.wav", 180.0, -14.0, -9.5, 100.0));
    const std::string page = render_html_report(run);
    const std::string chart = page.substr(page.find("<svg class=\"chart\""));
    for (const char* label : {">0<", ">-30<", ">-60<", ">0:00<", ">0:30<", ">3:00<", ">LUFS<"}) {
        EXPECT_NE(chart.find(label), std::string::npos) << label;
    }
    EXPECT_EQ(chart.find(">-70<"), std::string::npos);
    // No target: no band, no limit, no "met" count.
    EXPECT_EQ(page.find("Target -"), std::string::npos);
    EXPECT_EQ(page.find("met the target"), std::string::npos);
    EXPECT_NE(page.find("No target"), std::string::npos);
}

TEST(HtmlReport, EscapesEveryTextItShows) {
    const std::string hostile = "<script>alert('x')</script>&\"\x01\xff";
    run_report run;
    run.started = hostile;
    run.paths = {hostile};
    run.ffmpeg_version = hostile;
    run.target = delivery_target{hostile, -16.0, 1.0, {}, {}};
    run.files.push_back(make_measured_file(hostile, 10.0, -10.0, -8.0, 5.0, 0.0, run.target));
    run.files.push_back(make_failed_file(hostile + "2", hostile));
    const std::string page = render_html_report(run);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("alert('x')"), std::string::npos);
    EXPECT_GE(count_occurrences(page,
                                "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;"
                                "\uFFFD\uFFFD"),
              9u);
    EXPECT_EQ(sanitize_utf8(page), page);
    EXPECT_EQ(page.find('\x01'), std::string::npos);
}

TEST(HtmlReport, NeedsNothingFromElsewhere) {
    const std::string page = render_html_report(make_sample_run());
    for (const char* reference : {"http:", "https:", "//", "src=", "href=", "<script", "<link",
                                  "url(", "@import", "<img", "<iframe"}) {
        EXPECT_EQ(page.find(reference), std::string::npos) << reference;
    }
}

TEST(HtmlReport, FormatsTimesAsMinutesAndSeconds) {
    const std::vector<std::pair<double, std::string>> examples{
        {0.0, "0:00"},     {9.99, "0:09"},      {61.0, "1:01"},        {599.5, "9:59"},
        {3599.9, "59:59"}, {3600.0, "1:00:00"}, {37230.0, "10:20:30"}, {-1.0, "0:00"}};
    for (const auto& [seconds, text] : examples) {
        EXPECT_EQ(format_report_time(seconds), text) << seconds;
    }
}

#ifndef _WIN32
// Opens the sample report in headless Chromium: it must render without console errors, show a
// chart per measured file, request nothing and fit an A4 page. The page and its screenshots stay
// in the build folder to be looked at; report-preview.png is the README's docs/report-preview.png.
TEST(HtmlReport, RendersInHeadlessChromium) {
    const std::string folder = SONQUILL_TEST_ARTIFACTS;
    std::filesystem::create_directories(folder);
    const std::string report = folder + "/sample-report.html";
    testing::write_text_file(report, render_html_report(make_sample_run()));
    const process_output check =
        run_process({"python3", SONQUILL_REPORT_CHECK, report, folder + "/sample-report.png",
                     "--print-png", folder + "/sample-report-print.png", "--charts", "4",
                     "--preview-png", folder + "/report-preview.png"},
                    std::chrono::seconds(150));
    EXPECT_EQ(check.exit_status, 0) << check.standard_output << check.standard_error;
}
#endif

}  // namespace
}  // namespace sonquill
