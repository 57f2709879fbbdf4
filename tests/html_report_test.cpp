#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <regex>

#include <fmt/format.h>

#include "html/html_report.h"
#include "html/report_chart.h"
#include "measure/block_histogram.h"
#include "measure/history_summary.h"
#include "os/process.h"
#include "results/albums.h"
#include "results/targets.h"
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
    profile.channels = 2;
    profile.sample_rate_hz = 48000;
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
        if (t >= silent) {  // what the file adds to an album: its blocks at the curve's levels
            const double energy = std::pow(10.0, (lufs + 0.691) / 10.0);
            add_block_to_histogram(profile.blocks.momentary, lufs, energy);
            add_block_to_histogram(profile.blocks.short_term, lufs, energy);
        }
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
    // The 2 s sting has no short-term curve: its card holds its figures and no empty chart.
    EXPECT_EQ(count_occurrences(page, "<svg class=\"chart\""), 3u);
    EXPECT_EQ(count_occurrences(page, "<section class=\"chart-card figures-only\">"), 1u);
    EXPECT_EQ(count_occurrences(page, "<tr><td class=\"file\">"), 5u);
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
    // The table row of the missed target, in the exports' order: RMS, I, TP, LRA, max M, max S,
    // sample peak; the short-term figure over the limit stands out by weight and a symbol.
    EXPECT_NE(page.find("<td class=\"figure\">-25.9</td><td class=\"figure\">-22.8</td>"
                        "<td class=\"figure\">-1.3</td><td class=\"figure\">6.4</td>"
                        "<td class=\"figure\">-14.7</td><td class=\"figure beyond\" "
                        "title=\"Above what the target allows\"><span class=\"flag\">▲</span>"
                        "<strong>-16.4</strong></td><td class=\"figure\">-1.9</td>"),
              std::string::npos);
    EXPECT_EQ(count_occurrences(page, "<strong>"), 1u);
    EXPECT_NE(page.find("above and <b>▼</b> below what the target allows"), std::string::npos);
    // Duration, channels and sample rate in the table and the chart's caption.
    EXPECT_EQ(count_occurrences(page, "1:35 · 2 channels · 48 kHz"), 2u);
    EXPECT_EQ(count_occurrences(page, "0:02.0 · 2 channels · 48 kHz"), 2u);
    // The chart marks the loudest moment and draws the target band and the short-term limit.
    EXPECT_NE(page.find("Max -16.4 LUFS at 1:11"), std::string::npos);
    EXPECT_NE(page.find(">Target -23.0 ±0.5<"), std::string::npos);
    EXPECT_NE(page.find(">Short-term limit -18.0<"), std::string::npos);
    EXPECT_NE(page.find("shorter than the 3 s window: no short-term curve"), std::string::npos);
    // Names break at their separators only.
    EXPECT_NE(page.find("Spot_<wbr>30s_<wbr>final.wav"), std::string::npos);
    EXPECT_NE(page.find("<h1>Loudness report</h1>"), std::string::npos);
}

// A batch of `count` files as a sound-effects library holds them: most shorter than the 3 s
// window, every seventh of a programme's length, a few of those too loud for the target, and
// every hundredth one that could not be read.
run_report make_library_run(std::size_t count) {
    run_report run;
    run.started = "2026-12-15T10:42:07+01:00";
    run.paths = {"/srv/library"};
    run.target = find_target_preset("ebu-r128");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = fmt::format("SFX_{:04}_take.wav", i);
        if (i % 100 == 99) {
            run.files.push_back(make_failed_file(name, "Error: invalid data"));
            continue;
        }
        const bool long_one = i % 7 == 0;
        const double level = -23.0 + (i % 13 == 0 ? 4.5 : 0.1 * static_cast<double>(i % 9) - 0.4);
        file_report file = make_measured_file(name, long_one ? 30.0 : 2.0, level, level + 3.0,
                                              long_one ? 12.0 : 1.0, 0.0, run.target);
        // True peaks spread from -1.2 down to -9 dBTP, a few over the ceiling.
        file.result->true_peak_db = i % 17 == 0 ? -0.4 : -1.2 - 0.6 * static_cast<double>(i % 14);
        if (!long_one) {
            file.profile->short_term_history.clear();
        }
        file.verdict = evaluate_target(*run.target, *file.result, file.profile);
        run.files.push_back(std::move(file));
    }
    return run;
}

std::size_t count_missed(const run_report& run) {
    return static_cast<std::size_t>(
        std::count_if(run.files.begin(), run.files.end(),
                      [](const file_report& file) { return file.verdict && !file.verdict->met; }));
}

// The page opens with one chart of every measured file: a mark each at its integrated loudness
// and true peak, the ones that missed the target in red, and the target's band and ceiling.
TEST(HtmlReport, OverviewMarksEveryMeasuredFileTheMissedOnesInRed) {
    const std::string page = render_html_report(make_sample_run());
    const std::size_t overview = page.find("<h2>Overview</h2>");
    ASSERT_NE(overview, std::string::npos);
    EXPECT_LT(overview, page.find("<h2>Results</h2>"));
    EXPECT_EQ(count_occurrences(page, "<svg class=\"chart overview\""), 1u);
    EXPECT_EQ(count_occurrences(page, "<circle class=\"dot\""), 3u);
    EXPECT_EQ(count_occurrences(page, "<circle class=\"dot missed\""), 1u);
    EXPECT_NE(page.find("<title>Trailer – Café Müller (mix 2).flac: -22.8 LUFS, -1.3 dBTP</title>"),
              std::string::npos);
    EXPECT_NE(page.find("4 measured files: integrated loudness against true peak"),
              std::string::npos);
    EXPECT_NE(page.find("<b>1</b> missed the target (red)"), std::string::npos);

    // Drawn by itself: the missed marks come last, so that none hides under another; the
    // target's band, line and ceiling are there; a mark without figures is left out.
    const std::string svg =
        draw_overview_chart({{"a<b>.wav", -30.0, -3.0, true},
                             {"b.wav", -23.0, -1.5, false},
                             {"c.wav", negative_infinity, negative_infinity, false}},
                            find_target_preset("ebu-r128"));
    EXPECT_EQ(count_occurrences(svg, "<circle"), 2u);
    EXPECT_LT(svg.find("class=\"dot\""), svg.find("class=\"dot missed\""));
    EXPECT_NE(svg.find("a&lt;b&gt;.wav"), std::string::npos);
    EXPECT_EQ(count_occurrences(svg, "class=\"band\""), 1u);
    EXPECT_EQ(count_occurrences(svg, "class=\"limit-line\""), 1u);
    EXPECT_EQ(svg.find("nan"), std::string::npos);
    EXPECT_EQ(svg.find("inf"), std::string::npos);
    // Without a target there is no band and no red.
    const std::string plain = draw_overview_chart({{"b.wav", -23.0, -1.5, false}}, std::nullopt);
    EXPECT_EQ(plain.find("band"), std::string::npos);
    EXPECT_EQ(count_occurrences(plain, "<circle class=\"dot\""), 1u);
}

// Which files get a chart: every file up to 200, above that only those that missed the target,
// which the page says; --report-charts chooses otherwise. A file without a short-term curve that
// is chosen has its figures alone.
TEST(HtmlReport, ReportChartsChoosesTheFilesWithACharts) {
    const struct {
        std::size_t files;
        report_charts charts;
        bool all_charted;  // every measured file has its card, else only the missed ones
        bool none;
        std::string note;  // "" for none
    } cases[] = {
        {200, report_charts::automatic, true, false, ""},
        {201, report_charts::automatic, false, false,
         "Only the files that missed the target have a loudness chart: the run has 201 files, "
         "more than 200; --report-charts all draws every file's"},
        {201, report_charts::all, true, false, ""},
        {20, report_charts::failed, false, false, "(--report-charts failed)"},
        {20, report_charts::none, false, true,
         "No file's loudness chart is drawn (--report-charts none)"},
    };
    for (const auto& c : cases) {
        run_report run = make_library_run(c.files);
        run.charts = c.charts;
        const std::string page = render_html_report(run);
        std::size_t measured = 0;
        std::size_t with_curve = 0;
        std::size_t missed_with_curve = 0;
        for (const file_report& file : run.files) {
            if (file.result) {
                ++measured;
                const bool curve = !file.profile->short_term_history.empty();
                with_curve += curve ? 1 : 0;
                missed_with_curve += curve && !file.verdict->met ? 1 : 0;
            }
        }
        const std::size_t cards = count_occurrences(page, "<section class=\"chart-card");
        const std::size_t charts = count_occurrences(page, "<svg class=\"chart\"");
        SCOPED_TRACE(fmt::format("{} files, choice {}", c.files, static_cast<int>(c.charts)));
        EXPECT_EQ(cards, c.none ? 0u : c.all_charted ? measured : count_missed(run));
        EXPECT_EQ(charts, c.none ? 0u : c.all_charted ? with_curve : missed_with_curve);
        EXPECT_EQ(count_occurrences(page, "<svg class=\"chart overview\""), 1u);
        if (c.note.empty()) {
            EXPECT_EQ(page.find("class=\"chart-note\""), std::string::npos);
        } else {
            EXPECT_NE(page.find(c.note), std::string::npos) << page.substr(0, 0);
        }
    }
}

// An album's row names its missing file and its chart joins the measured files end to end, a
// line where each begins, labelled by name, or by number with the names in the caption when a
// name does not fit its stretch. Without --album the page has none of it.
TEST(HtmlReport, AlbumsHaveARowAndAChartOfTheirFilesJoined) {
    const std::optional<delivery_target> target = find_target_preset("ebu-r128-s1");
    struct example {
        std::string opening;
        double opening_seconds;
        bool numbered;
    };
    for (const auto& [opening, seconds, numbered] : std::vector<example>{
             {"1 intro.wav", 40.0, false}, {"1 an opening with a long name.wav", 5.0, true}}) {
        run_report run;
        run.target = target;
        run.files.push_back(
            make_measured_file(opening, seconds, -26.0, -24.0, seconds - 1.0, 0.0, target));
        run.files.push_back(
            make_measured_file("2 song.wav", 60.0, -20.0, -15.0, 30.0, 0.0, target));
        run.files.push_back(make_failed_file("3 broken.wav", "Error: invalid data"));
        const std::string without = render_html_report(run);
        EXPECT_EQ(without.find("Album"), std::string::npos);
        EXPECT_EQ(without.find("part-line"), std::string::npos);  // the style sheet's rules too

        run.with_albums = true;
        const std::string page = render_html_report(run);
        const std::vector<album_report> albums = make_album_reports(run.files, target);
        ASSERT_EQ(albums.size(), 1u);
        const std::string where = opening;
        EXPECT_NE(page.find("<h2>Albums</h2>"), std::string::npos) << where;
        EXPECT_NE(page.find("<span class=\"missing\">missing: 3 broken.wav</span></td>"
                            "<td class=\"count\">2 of 3 files</td>"),
                  std::string::npos)
            << where;
        EXPECT_NE(page.find(fmt::format("<td class=\"figure\">{}</td>",
                                        format_album_duration(60.0 + seconds))),
                  std::string::npos)
            << where;
        EXPECT_EQ(count_occurrences(page, "</span>Not met</span><span class=\"reason\">" +
                                              describe_album_failure(albums[0])),
                  2u)  // the row and the chart
            << where;
        EXPECT_NE(describe_album_failure(albums[0]).find("missing 3 broken.wav"),
                  std::string::npos);
        EXPECT_NE(page.find("Not in the chart, missing: 3 broken.wav"), std::string::npos);
        EXPECT_EQ(count_occurrences(page, "<svg class=\"chart\""), 3u) << where;
        // One line where the second file begins, and its key in the legend.
        EXPECT_EQ(count_occurrences(page, "<line class=\"part-line\""), 2u) << where;
        EXPECT_EQ(page.find(">Start of an album's next file<") != std::string::npos, true);
        const bool named = page.find(">2 song.wav</text>") != std::string::npos;
        EXPECT_EQ(named, !numbered) << where;
        EXPECT_EQ(page.find("<b>1</b> 1 an opening") != std::string::npos, numbered) << where;

        // On the joined timeline the second file's curve starts after the first file, the loudest
        // moment is the second file's, and the curve breaks between them.
        const auto timeline = join_album_files(albums[0], run.files);
        ASSERT_TRUE(timeline.has_value());
        ASSERT_EQ(timeline->parts.size(), 2u);
        EXPECT_EQ(timeline->parts[1].start_seconds, seconds);
        EXPECT_EQ(timeline->loudest_file, "2 song.wav");
        const loudness_profile& joined = *timeline->joined.profile;
        EXPECT_DOUBLE_EQ(joined.max_short_term_at_seconds, seconds + 30.0);
        EXPECT_NE(page.find(fmt::format("at {} (0:30.0 into 2 song.wav)",
                                        format_report_time(seconds + 30.0))),
                  std::string::npos)
            << where;
        EXPECT_EQ(timeline->joined.result->lufs, albums[0].figures->integrated_lufs);
        const auto gap =
            std::find_if(joined.short_term_history.begin(), joined.short_term_history.end(),
                         [](const loudness_point& point) { return std::isinf(point.lufs); });
        ASSERT_LT(gap + 1, joined.short_term_history.end());
        EXPECT_EQ(gap->seconds, seconds);
        EXPECT_EQ(gap->lufs, negative_infinity);
        EXPECT_DOUBLE_EQ((gap + 1)->seconds, seconds + 3.0);
    }
}

// The album charts follow --report-charts as the files' do: none, only the albums that miss the
// target, or every one. The card of an album is told by its caption's count of files.
TEST(HtmlReport, ReportChartsChoosesTheAlbumsWithACharts) {
    const std::optional<delivery_target> target = find_target_preset("ebu-r128-s1");
    run_report run;
    run.target = target;
    run.with_albums = true;
    for (const std::string folder : {"met/", "missed/"}) {
        const double level = folder == "met/" ? -22.5 : -16.0;
        for (const std::string name : {"1 a.wav", "2 b.wav"}) {
            run.files.push_back(
                make_measured_file(folder + name, 40.0, level, level + 1.0, 20.0, 0.0, target));
        }
    }
    const std::vector<album_report> albums = make_album_reports(run.files, target);
    ASSERT_EQ(albums.size(), 2u);
    ASSERT_TRUE(album_meets_target(albums[0])) << describe_album_failure(albums[0]);
    ASSERT_FALSE(album_meets_target(albums[1]));
    const struct {
        report_charts charts;
        std::size_t album_cards;
        bool missed_album_charted;
    } cases[] = {
        {report_charts::automatic, 2, true},
        {report_charts::all, 2, true},
        {report_charts::failed, 1, true},
        {report_charts::none, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.charts));
        run.charts = c.charts;
        const std::string page = render_html_report(run);
        EXPECT_EQ(count_occurrences(page, "<span class=\"kind\">Album</span>"), c.album_cards);
        EXPECT_EQ(page.find("missed</h3>") != std::string::npos, c.missed_album_charted);
        EXPECT_EQ(page.find("met</h3>") != std::string::npos, c.album_cards == 2);
    }
}

TEST(HtmlReport, MarksEveryFigureBeyondTheTarget) {
    // Too quiet with its true peak over the ceiling; too loud; on target.
    const std::optional<delivery_target> target = find_target_preset("ebu-r128-s1");
    run_report run;
    run.target = target;
    run.files.push_back(make_measured_file("quiet.wav", 20.0, -26.0, -24.0, 10.0, 0.0, target));
    run.files.back().result->true_peak_db = 0.2;
    run.files.back().verdict =
        evaluate_target(*target, *run.files.back().result, run.files.back().profile);
    run.files.push_back(make_measured_file("loud.wav", 20.0, -20.0, -17.0, 10.0, 0.0, target));
    run.files.push_back(make_measured_file("fine.wav", 20.0, -23.0, -20.0, 10.0, 0.0, target));
    const std::string page = render_html_report(run);
    const std::string table = page.substr(0, page.find("</table>"));
    auto row_of = [&](const std::string& name) {
        const std::size_t start = table.find(">" + name + "<");
        return table.substr(start, table.find("</tr>", start) - start);
    };
    EXPECT_NE(row_of("quiet.wav").find("▼</span><strong>-26.0</strong>"), std::string::npos);
    EXPECT_NE(row_of("quiet.wav").find("▲</span><strong>0.2</strong>"), std::string::npos);
    EXPECT_EQ(count_occurrences(row_of("quiet.wav"), "<strong>"), 2u);
    EXPECT_NE(row_of("loud.wav").find("▲</span><strong>-20.0</strong>"), std::string::npos);
    EXPECT_NE(row_of("loud.wav").find("▲</span><strong>-17.0</strong>"), std::string::npos);
    EXPECT_EQ(count_occurrences(row_of("loud.wav"), "<strong>"), 2u);
    EXPECT_EQ(row_of("fine.wav").find("<strong>"), std::string::npos);
}

TEST(HtmlReport, TitleReplacesTheHeading) {
    run_report run;
    run.title = "ACME Radio <spring> spots";
    run.files.push_back(make_measured_file("a.wav", 10.0, -14.0, -12.0, 5.0));
    const std::string page = render_html_report(run);
    EXPECT_NE(page.find("<h1>ACME Radio &lt;spring&gt; spots</h1>"), std::string::npos);
    EXPECT_NE(page.find("<title>ACME Radio &lt;spring&gt; spots"), std::string::npos);
}

// What shaped the figures and what cut the run short stand at the top; without either the header
// says nothing of them.
TEST(HtmlReport, HeaderSaysWhenDualMonoAppliedAndWhenTheRunWasInterrupted) {
    run_report run;
    run.files.push_back(make_measured_file("a.wav", 10.0, -14.0, -12.0, 5.0));
    run.files.push_back(make_failed_file("b.wav", "interrupted"));
    const std::string plain = render_html_report(run);
    EXPECT_EQ(plain.find("Dual mono"), std::string::npos);
    EXPECT_EQ(plain.find("Interrupted"), std::string::npos);

    run.settings.dual_mono = true;
    run.interrupted = true;
    run.completed_before_interrupt = 1;
    const std::string page = render_html_report(run);
    const std::size_t header_end = page.find("</header>");
    EXPECT_LT(page.find("Interrupted after 1 of 2 files."), header_end);
    EXPECT_LT(page.find("Dual mono"), header_end);
}

// A name's spaces are its own: a run of them is not folded into one, nor a leading one dropped.
TEST(HtmlReport, NamesKeepTheirSpaces) {
    run_report run;
    run.files.push_back(make_measured_file(" Take  2   final.wav", 10.0, -14.0, -12.0, 5.0));
    run.files.push_back(make_failed_file("Take  3.wav", "interrupted"));
    const std::string page = render_html_report(run);
    EXPECT_GE(count_occurrences(page, "&nbsp;Take &nbsp;2 &nbsp;&nbsp;final.wav"), 2u);
    EXPECT_GE(count_occurrences(page, "Take &nbsp;3.wav"), 2u);
    EXPECT_EQ(page.find(">Take  3"), std::string::npos);
}

// The time labels under a chart stay inside it, the last one too, whatever the length.
TEST(HtmlReport, TimeLabelsStayInsideTheChart) {
    for (const double seconds : {59.0, 25.0 * 60.0, 2.0 * 3600.0 + 5.0, 10.0 * 3600.0}) {
        run_report run;
        run.files.push_back(make_measured_file("long.wav", seconds, -14.0, -12.0, seconds / 2));
        const std::string page = render_html_report(run);
        const std::regex tick(
            R"re(<text class="tick" x="([0-9.]+)" y="[0-9.]+" text-anchor="(\w+)">([0-9:]+)</text>)re");
        int labels = 0;
        for (auto it = std::sregex_iterator(page.begin(), page.end(), tick);
             it != std::sregex_iterator(); ++it) {
            const text_box box =
                estimate_label_box((*it)[3].str(), std::stod((*it)[1].str()), 0.0, (*it)[2].str());
            constexpr double halo = 2.0;
            EXPECT_LE(box.right - halo, 720.0) << seconds << ": " << (*it)[0].str();
            EXPECT_GE(box.left + halo, 0.0) << seconds << ": " << (*it)[0].str();
            ++labels;
        }
        EXPECT_GE(labels, 2) << seconds;
    }
}

TEST(HtmlReport, LoudnessAxisFitsWhatItShowsInStepsOfOneTwoOrFive) {
    struct example {
        std::vector<double> levels;
        double top, bottom, step;
    };
    const std::vector<example> examples{
        // A spot within 5 LU: the integrated -17.6, the limit -18, the curve -21 to -17.
        {{-17.6, -18.0, -21.0, -17.0, -17.8}, -15.0, -23.0, 1.0},
        // A target band of -23 +/- 0.5 around a steady file.
        {{-23.5, -22.5, -23.1}, -19.0, -27.0, 1.0},
        // Some 20 LU of programme: steps of 5.
        {{-35.2, -14.9, -23.0}, -10.0, -40.0, 5.0},
        // 12 LU: steps of 2.
        {{-30.0, -18.0}, -16.0, -32.0, 2.0},
        // Fading into near silence: down to the floor, never below it.
        {{-75.0, -20.0}, -15.0, -60.0, 5.0},
        // Louder than 0 LUFS stays in view.
        {{-3.0, 0.6}, 3.0, -6.0, 1.0},
        // Nothing finite: the whole range.
        {{negative_infinity}, 0.0, -60.0, 10.0},
    };
    for (const auto& [levels, top, bottom, step] : examples) {
        const loudness_axis axis = choose_loudness_axis(levels);
        EXPECT_EQ(axis.top_lufs, top) << levels.front();
        EXPECT_EQ(axis.bottom_lufs, bottom) << levels.front();
        EXPECT_EQ(axis.step_lu, step) << levels.front();
        EXPECT_EQ(is_axis_cut(axis), top != 0.0 || bottom != -60.0) << levels.front();
    }
}

TEST(HtmlReport, ChartShowsTheFittedAxisAndSaysWhenItIsCut) {
    run_report run;
    run.files.push_back(make_measured_file("a.wav", 180.0, -14.0, -9.5, 100.0));
    const std::string page = render_html_report(run);
    const std::string chart = page.substr(page.find("<svg class=\"chart\""));
    for (const char* label : {">-14<", ">0:00<", ">0:30<", ">3:00<", ">LUFS<"}) {
        EXPECT_NE(chart.find(label), std::string::npos) << label;
    }
    for (const char* label : {">0<", ">-30<", ">-60<"}) {
        EXPECT_EQ(chart.find(label), std::string::npos) << label;
    }
    EXPECT_NE(page.find("<p class=\"axis-note\">The loudness axis shows "), std::string::npos);
    // A file from near silence to full scale needs the whole axis, and no note.
    run.files.front() = make_measured_file("b.wav", 180.0, -30.0, -0.5, 100.0, 0.0);
    run.files.front().profile->short_term_history.front().lufs = -58.9;
    const std::string whole = render_html_report(run);
    EXPECT_NE(whole.find(">-60<"), std::string::npos);
    EXPECT_EQ(whole.find("<p class=\"axis-note\""), std::string::npos);
    // No target: no band, no limit, no "met" count.
    EXPECT_EQ(page.find("Target -"), std::string::npos);
    EXPECT_EQ(page.find("met the target"), std::string::npos);
    EXPECT_NE(page.find("No target"), std::string::npos);
}

// Crowded charts: the integrated level, the short-term limit and the loudest moment within a
// fraction of an LU of one another, the loudest moment at either end, in the middle or at the top.
TEST(HtmlReport, ChartLabelsKeepClearOfEachOtherAndOfTheMarker) {
    const std::optional<delivery_target> target = find_target_preset("ebu-r128-s1");
    struct example {
        double level, peak, peak_at;
    };
    for (const auto& [level, peak, peak_at] : std::vector<example>{{-17.6, -17.8, 235.0},
                                                                   {-18.0, -17.9, 4.0},
                                                                   {-23.0, -22.9, 120.0},
                                                                   {-18.1, -18.0, 239.0},
                                                                   {-23.4, -18.2, 60.0},
                                                                   {-5.0, -0.4, 200.0}}) {
        const file_report file =
            make_measured_file("spot.wav", 240.0, level, peak, peak_at, 0.0, target);
        const chart_drawing chart = draw_loudness_chart(file, target);
        const std::string where = fmt::format("level {} peak {} at {}", level, peak, peak_at);
        ASSERT_GE(chart.labels.size(), 2u) << where;
        // The loudest moment's label is the most important: it is always there.
        EXPECT_TRUE(chart.labels.front().text.starts_with("Max ")) << where;
        const std::regex marker_at("<circle class=\"marker\" cx=\"([0-9.]+)\" cy=\"([0-9.]+)\"");
        std::smatch marker;
        ASSERT_TRUE(std::regex_search(chart.svg, marker, marker_at)) << where;
        const double x = std::stod(marker[1]);
        const double y = std::stod(marker[2]);
        const text_box marker_box{x - 4.5, y - 4.5, x + 4.5, y + 4.5};
        // No level line strikes through a label.
        std::vector<double> line_ys;
        const std::regex level_line(
            "<line class=\"(integrated|target|limit)-line\" x1=\"[0-9.]+\" "
            "x2=\"[0-9.]+\" y1=\"([0-9.]+)\"");
        for (auto it = std::sregex_iterator(chart.svg.begin(), chart.svg.end(), level_line);
             it != std::sregex_iterator(); ++it) {
            line_ys.push_back(std::stod((*it)[2]));
        }
        EXPECT_EQ(line_ys.size(), 3u) << where;
        for (std::size_t i = 0; i < chart.labels.size(); ++i) {
            EXPECT_FALSE(do_boxes_overlap(chart.labels[i].box, marker_box))
                << where << ": " << chart.labels[i].text;
            for (const double line_y : line_ys) {
                EXPECT_FALSE(chart.labels[i].box.top < line_y &&
                             line_y < chart.labels[i].box.bottom)
                    << where << ": " << chart.labels[i].text << " crossed at " << line_y;
            }
            for (std::size_t j = i + 1; j < chart.labels.size(); ++j) {
                EXPECT_FALSE(do_boxes_overlap(chart.labels[i].box, chart.labels[j].box))
                    << where << ": " << chart.labels[i].text << " / " << chart.labels[j].text;
            }
        }
    }
}

TEST(HtmlReport, LabelEstimatesAreNoNarrowerThanTheWidestCommonFaceSetsThem) {
    // Widths Chromium measured for these labels at 11 px in DejaVu Sans Bold, which a semibold
    // label falls back to on Debian. Estimates narrower than these let labels overprint.
    const struct {
        const char* text;
        double width;
    } measured[] = {
        {"Short-term limit -18.0", 135.4},
        {"Max -21.5 LUFS at 1:12", 143.4},
        {"Integrated -23.2", 101.4},
        {"Target -23.0 \u00b10.5", 107.5},
    };
    for (const auto& label : measured) {
        const text_box box = estimate_label_box(label.text, 0.0, 20.0, "start");
        EXPECT_GE(box.right - box.left, label.width) << label.text;
        EXPECT_LE(box.right - box.left, label.width * 1.1) << label.text;  // nor wastefully wide
    }
}

TEST(HtmlReport, LabelsGoToTheirFirstFreePlaceOrAreDropped) {
    const text_box bounds{0.0, 0.0, 300.0, 100.0};
    const std::vector<label_request> requests{
        {"First", "a", {{10.0, 50.0, "start"}}},
        {"Second", "b", {{10.0, 52.0, "start"}, {10.0, 80.0, "start"}}},
        {"Third", "c", {{12.0, 48.0, "start"}, {14.0, 54.0, "start"}}},  // nowhere free
        {"Outside", "d", {{290.0, 50.0, "start"}}},
    };
    const std::vector<placed_label> placed = place_labels(requests, {}, bounds);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].text, "First");
    EXPECT_EQ(placed[1].text, "Second");
    EXPECT_EQ(placed[1].at.y, 80.0);
    // An obstacle moves the first one too.
    const std::vector<placed_label> moved =
        place_labels({requests[1]}, {text_box{0.0, 40.0, 100.0, 60.0}}, bounds);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].at.y, 80.0);
}

TEST(HtmlReport, EscapesEveryTextItShows) {
    const std::string hostile = "<script>alert('x')</script>&\"\x01\xff";
    run_report run;
    run.started = hostile;
    run.paths = {hostile};
    run.ffmpeg_version = hostile;
    run.target = delivery_target{hostile, -16.0, 1.0, {}, {}, {}};
    run.files.push_back(make_measured_file(hostile, 10.0, -10.0, -8.0, 5.0, 0.0, run.target));
    // A broadcast-wave file's texts are its own; so may a stamp read back be.
    AnalysisResult& result = *run.files.back().result;
    result.bext_description = result.bext_originator = result.bext_origination_date = hostile;
    result.bit_depth = {};  // a lossy codec's: its bit rate instead
    result.bit_rate_bps = 192000;
    result.constant_bit_rate = true;
    run.files.back().stamp = file_stamp{12, "2026-12-15T<script>", "", ""};
    run.files.push_back(make_failed_file(hostile + "2", hostile));
    std::string page = render_html_report(run);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("alert('x')"), std::string::npos);
    // Names may break after their separators.
    page = std::regex_replace(page, std::regex("<wbr>"), "");
    EXPECT_GE(count_occurrences(page,
                                "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;"
                                "\uFFFD\\xff"),
              12u);
    EXPECT_NE(page.find(">192 kbit/s CBR · 12 B · modified 2026-12-15 &lt;scri UTC<"),
              std::string::npos);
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

TEST(HtmlReport, RoundsTimesToTenthsBelowAMinuteAndToSecondsFromThere) {
    const std::vector<std::pair<double, std::string>> examples{
        {0.0, "0:00.0"},   {40.8, "0:40.8"},    {9.99, "0:10.0"},      {59.94, "0:59.9"},
        {59.96, "1:00"},   {61.0, "1:01"},      {599.5, "10:00"},      {235.4, "3:55"},
        {3599.4, "59:59"}, {3599.6, "1:00:00"}, {37230.0, "10:20:30"}, {-1.0, "0:00.0"}};
    for (const auto& [seconds, text] : examples) {
        EXPECT_EQ(format_report_time(seconds), text) << seconds;
    }
}

#ifndef _WIN32
// Opens the sample report in headless Chromium: it must render without console errors, show a
// chart per measured file, request nothing, fit an A4 page, keep every text clear of every other,
// mark the one figure beyond the target, and print on three A4 pages with no chart split, the
// legend with the first chart and the closing note not alone. The page, its screenshots and the
// PDF stay in the build folder to be looked at; report-preview.png is the README's
// docs/report-preview.png.
TEST(HtmlReport, RendersInHeadlessChromium) {
    const std::string folder = SONQUILL_TEST_ARTIFACTS;
    std::filesystem::create_directories(folder);
    const std::string report = folder + "/sample-report.html";
    testing::write_text_file(report, render_html_report(make_sample_run()));
    const process_output check =
        run_process({"python3", SONQUILL_REPORT_CHECK, report, folder + "/sample-report.png",
                     "--print-png", folder + "/sample-report-print.png", "--charts", "3",
                     "--overview", "4", "--preview-png", folder + "/report-preview.png", "--pdf",
                     folder + "/sample-report.pdf", "--pages", "3", "--marked", "1"},
                    std::chrono::seconds(150));
    EXPECT_EQ(check.exit_status, 0) << check.standard_output << check.standard_error;
}

// A library of 10 and of 1,500 files: the page opens with its overview in Chromium, stays under
// a few megabytes and draws the charts of the missed files only above 200 files. The pages and
// their screenshots stay in the build folder to be looked at.
TEST(HtmlReport, LibraryOfFifteenHundredFilesStaysLightInChromium) {
    const std::string folder = SONQUILL_TEST_ARTIFACTS;
    std::filesystem::create_directories(folder);
    for (const std::size_t count : {std::size_t{10}, std::size_t{1500}}) {
        const run_report run = make_library_run(count);
        std::size_t marks = 0;
        std::size_t charts = 0;
        for (const file_report& file : run.files) {
            marks += file.result ? 1 : 0;
            charts += file.result && !file.profile->short_term_history.empty() &&
                              (count <= report_chart_file_limit || !file.verdict->met)
                          ? 1
                          : 0;
        }
        const std::string report = fmt::format("{}/library-{}.html", folder, count);
        testing::write_text_file(report, render_html_report(run));
        const process_output check = run_process(
            {"python3", SONQUILL_REPORT_CHECK, report,
             fmt::format("{}/library-{}.png", folder, count), "--charts", std::to_string(charts),
             "--overview", std::to_string(marks), "--max-bytes", std::to_string(4 << 20)},
            std::chrono::seconds(150));
        EXPECT_EQ(check.exit_status, 0) << check.standard_output << check.standard_error;
    }
}
#endif

}  // namespace
}  // namespace sonquill
