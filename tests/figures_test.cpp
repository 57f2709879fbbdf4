// The table of figures: every writer and the JSON import walk its rows, so a figure given a row
// is written, shown and read back everywhere without more code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exports/csv_report.h"
#include "exports/json_import.h"
#include "exports/json_report.h"
#include "html/html_report.h"
#include "results/figures.h"
#include "util/text_lines.h"

namespace sonquill {
namespace {

// A measured file whose every figure has a value of its own: -1.5 for the first row, -2.5 for
// the next, and so on, so that a figure read from the wrong field shows.
// A file of `seconds` has either the gated figures (from 0.4 s on) or the ungated one.
file_report make_distinct_file(double seconds = 10.0) {
    file_report file;
    file.path = "/music/a.wav";
    file.file = "a.wav";
    AnalysisResult& result = file.result.emplace();
    result.file = file.file;
    result.duration_seconds = seconds;
    result.channels = 2;
    result.sample_rate_hz = 48000;
    result.format = "pcm_s16le";
    result.stream = "0:a:0";
    loudness_profile& profile = file.profile.emplace();
    profile.duration_seconds = 10.0;
    double value = -1.5;
    for (const figure_row& figure : get_figure_rows()) {
        if (figure.result_member != nullptr) {
            result.*figure.result_member = value;
        } else if (figure.profile_member != nullptr) {
            profile.*figure.profile_member = value;
        }
        value -= 1.0;
    }
    return file;
}

std::vector<std::string> split_csv_line(std::string_view line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

// Whether a file of that length has the row's figure.
bool has_figure(const figure_row& figure, double seconds) {
    return figure.presence == figure_presence::always ||
           (figure.presence == figure_presence::gated) == (seconds >= gating_block_seconds);
}

TEST(Figures, EveryRowIsWrittenUnderItsKeyAndReadBackIntoItsField) {
    for (const double seconds : {10.0, 0.3}) {
        SCOPED_TRACE(seconds);
        run_report run;
        run.tool_version = "1.0";
        run.files.push_back(make_distinct_file(seconds));
        const file_report& file = run.files.front();

        const std::string csv = format_csv_report(run).substr(3);  // past the byte-order mark
        const std::vector<std::string_view> lines = split_nonblank_lines(csv);
        ASSERT_EQ(lines.size(), 2U);
        const std::vector<std::string> header = split_csv_line(lines[0]);
        const std::vector<std::string> cells = split_csv_line(lines[1]);
        ASSERT_EQ(header.size(), cells.size());

        const nlohmann::json json = nlohmann::json::parse(format_json_report(run));
        const nlohmann::json& entry = json["files"][0];
        const json_import read = read_json_report(json.dump());
        ASSERT_TRUE(read.report) << read.error;
        const file_report& back = read.report->files.at(0);
        ASSERT_TRUE(back.result && back.profile);

        double want = -1.5;
        for (const figure_row& figure : get_figure_rows()) {
            SCOPED_TRACE(std::string(figure.key));
            const auto column = std::find(header.begin(), header.end(), figure.key);
            ASSERT_NE(column, header.end());
            EXPECT_EQ(std::count(header.begin(), header.end(), figure.key), 1);
            ASSERT_TRUE(entry.contains(figure.key));
            if (figure.derive != nullptr) {
                // Worked out from the others (ReplayGainFiguresAreWorkedOutFromTheOthers).
                EXPECT_EQ(cells[column - header.begin()].empty(),
                          std::isnan(*read_figure(figure, file)));
            } else if (has_figure(figure, seconds)) {
                EXPECT_EQ(read_figure(figure, file), want);
                EXPECT_EQ(cells[column - header.begin()], format_figure(figure, want));
                EXPECT_EQ(entry[std::string(figure.key)], want);
                EXPECT_EQ(read_figure(figure, back), want);
            } else {
                EXPECT_TRUE(std::isnan(read_figure(figure, file).value_or(0.0)));
                EXPECT_EQ(cells[column - header.begin()], "");
                EXPECT_TRUE(entry[std::string(figure.key)].is_null());
                EXPECT_TRUE(std::isnan(read_figure(figure, back).value_or(0.0)));
            }
            want -= 1.0;
        }
    }
}

TEST(Figures, WhatIsNotANumberIsNullAndReadsBackAsTheRowSays) {
    run_report run;
    run.tool_version = "1.0";
    run.files.push_back(make_distinct_file());
    file_report& file = run.files.front();
    for (const figure_row& figure : get_figure_rows()) {
        const double none = -std::numeric_limits<double>::infinity();
        if (figure.result_member != nullptr) {
            (*file.result).*figure.result_member = none;
        } else if (figure.profile_member != nullptr) {
            (*file.profile).*figure.profile_member = none;
        }
    }
    const nlohmann::json json = nlohmann::json::parse(format_json_report(run));
    // Each field comes back as the row says a null reads: a file of 0.4 s or more stored without
    // its integrated loudness had no block above the absolute gate, and keeps FFmpeg's floor
    // for the console; it has no ungated loudness.
    const json_import read = read_json_report(json.dump());
    ASSERT_TRUE(read.report) << read.error;
    const file_report& back = read.report->files.at(0);
    EXPECT_TRUE(back.result->below_absolute_gate);
    EXPECT_EQ(back.result->ungated_lufs, 0.0);
    for (const figure_row& figure : get_figure_rows()) {
        SCOPED_TRACE(std::string(figure.key));
        EXPECT_TRUE(json["files"][0][std::string(figure.key)].is_null());
        if (figure.presence == figure_presence::ungated) {
            continue;
        }
        const double got = figure.result_member != nullptr
                               ? (*back.result).*figure.result_member
                               : read_figure(figure, back).value_or(0.0);
        if (std::isnan(figure.read_from_null)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_EQ(got, figure.read_from_null);
        }
    }
}

// ReplayGain's gain is the reference (-18 LUFS) less the integrated loudness, and does not exist
// where the loudness does not; its peak is the loudest channel's sample peak as a ratio to full
// scale. The figures themselves are compared with loudgain's in the end-to-end tests.
TEST(Figures, ReplayGainFiguresAreWorkedOutFromTheOthers) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    const double silence = -std::numeric_limits<double>::infinity();
    struct replaygain_case {
        const char* name;
        double lufs;
        double seconds;
        bool below_absolute_gate;
        std::vector<double> channel_peaks_dbfs;
        double gain_db;
        double peak;
        const char* gain_cell;
        const char* peak_cell;
        double largest_sample = 0.0;  // as measured; 0 for a record that does not hold it
    };
    const std::vector<replaygain_case> cases{
        {"quiet", -23.7, 10.0, false, {-24.1, -30.0}, 5.7, 0.062373, "5.70", "0.062373"},
        {"loud", -5.7, 10.0, false, {-6.0, -5.9}, -12.3, 0.506991, "-12.30", "0.506991"},
        {"at the reference", -18.0, 10.0, false, {0.0}, 0.0, 1.0, "0.00", "1.000000"},
        {"over full scale", -8.0, 10.0, false, {0.4}, -10.0, 1.047129, "-10.00", "1.047129"},
        {"below the gate", -70.0, 10.0, true, {-80.0}, none, 0.0001, "", "0.000100"},
        {"shorter than a block", -70.0, 0.3, false, {-20.0}, none, 0.1, "", "0.100000"},
        {"digital silence", -70.0, 10.0, true, {silence, silence}, none, 0.0, "", "0.000000"},
        {"read back without channels", -20.0, 10.0, false, {}, 2.0, none, "2.00", ""},
        // The largest sample as measured, not its peak in dB to the tenth (0.501187).
        {"measured", -6.0, 10.0, false, {-6.0, -7.5}, -12.0, 0.5012, "-12.00", "0.501200", 0.5012},
        {"read back from before it was kept",
         -6.0,
         10.0,
         false,
         {-6.0},
         -12.0,
         0.501187,
         "-12.00",
         "0.501187",
         none},
    };
    for (const replaygain_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_report run;
        run.tool_version = "1.0";
        run.files.push_back(make_distinct_file(c.seconds));
        AnalysisResult& result = *run.files.front().result;
        result.lufs = c.lufs;
        result.below_absolute_gate = c.below_absolute_gate;
        result.per_channel.largest_sample = c.largest_sample;
        for (const double peak : c.channel_peaks_dbfs) {
            result.per_channel.channels.push_back({.name = "L", .sample_peak_dbfs = peak});
        }
        const nlohmann::json entry = nlohmann::json::parse(format_json_report(run))["files"][0];
        const std::string csv = format_csv_report(run).substr(3);
        const std::vector<std::string_view> lines = split_nonblank_lines(csv);
        const std::vector<std::string> header = split_csv_line(lines.at(0));
        const std::vector<std::string> cells = split_csv_line(lines.at(1));
        const auto cell = [&](std::string_view key) {
            return cells.at(std::find(header.begin(), header.end(), key) - header.begin());
        };
        for (const auto& [key, want, text] :
             {std::tuple{"replaygain_track_gain_db", c.gain_db, c.gain_cell},
              std::tuple{"replaygain_track_peak", c.peak, c.peak_cell}}) {
            SCOPED_TRACE(key);
            if (std::isnan(want)) {
                EXPECT_TRUE(entry[key].is_null());
            } else {
                EXPECT_DOUBLE_EQ(entry[key].get<double>(), want);
            }
            EXPECT_EQ(cell(key), text);
        }
    }
}

TEST(Figures, TheReportsTableHasAHeadingForEveryRowWithOne) {
    run_report run;
    run.tool_version = "1.0";
    run.files.push_back(make_distinct_file());
    const std::string page = render_html_report(run);
    // Follows the same sequence as make_distinct_file, so the value expected for a row depends on
    // its position in the whole table.
    double value = -1.5;
    for (const figure_row& figure : get_figure_rows()) {
        if (!figure.heading.empty()) {
            SCOPED_TRACE(std::string(figure.key));
            EXPECT_NE(
                page.find(fmt::format("<th>{}<small>{}</small></th>", figure.heading, figure.unit)),
                std::string::npos);
            // The search covers the whole page rather than one column; the distinct values are
            // what tie a cell to its row.
            EXPECT_NE(page.find(fmt::format("<td class=\"figure\">{}</td>",
                                            format_figure(figure, value))),
                      std::string::npos);
        }
        // Steps for rows without a heading too. If the second row had none, the third would still
        // be expected to show -3.5.
        value -= 1.0;
    }
}

}  // namespace
}  // namespace sonquill
