#include <gtest/gtest.h>

#include <limits>

#include "results/results_table.h"

namespace sonquill {
namespace {

const std::string equals_rule(87, '=');
const std::string dash_rule(87, '-');

AnalysisResult make_result(std::string file, double rms_db = -3.0) {
    return AnalysisResult{std::move(file), rms_db, -23.0, -1.5, 4.2};
}

// The rows of a table (the lines between the header's rule and the closing rule).
std::vector<std::string> rows_of(const std::vector<AnalysisResult>& results) {
    const auto lines = format_results_table(results);
    return std::vector<std::string>(lines.begin() + 6, lines.end() - 1);
}

TEST(ResultsTable, WholeTableWithShortNames) {
    const auto lines = format_results_table({make_result("a.wav"), make_result("b.flac")});
    const std::vector<std::string> expected{
        equals_rule,
        "Audio File Analysis Results (FFmpeg EBU R128 Compliant)",
        equals_rule,
        "",
        "Filename                  RMS     LUFS       TP      LRA",
        dash_rule,
        "a.wav                    -3.0    -23.0     -1.5      4.2",
        "b.flac                   -3.0    -23.0     -1.5      4.2",
        dash_rule,
    };
    EXPECT_EQ(lines, expected);
}

TEST(ResultsTable, EmptyListIsOneLine) {
    EXPECT_EQ(format_results_table({}), std::vector<std::string>{"No measurement results."});
}

TEST(ResultsTable, NameCells) {
    const std::string wide30 = [] {
        std::string text;
        for (int i = 0; i < 30; ++i) {
            text += "\xE4\xB8\xAD";  // U+4E2D, two columns
        }
        return text;
    }();
    struct sample {
        std::vector<std::string> names;
        std::string expected_first_cell;
    };
    const std::vector<sample> samples{
        // A 60-character name sets the width to 50 and is cut to 47 characters and "...".
        {{std::string(60, 'x'), "short.wav"}, std::string(47, 'x') + "..."},
        {{"short.wav", std::string(60, 'x')}, "short.wav" + std::string(41, ' ')},
        // 30 wide characters (60 columns): 23 of them (46 columns), "..." and one space.
        {{wide30}, wide30.substr(0, 23 * 3) + "... "},
        // Latin-1 letters count one column each: 25 columns sets W = 25.
        {{"\xC3\xA9" + std::string(24, 'e')}, "\xC3\xA9" + std::string(24, 'e')},
        // An invalid byte counts and shows as U+FFFD, two columns.
        {{"a\xFF.wav"}, "a\xEF\xBF\xBD.wav" + std::string(13, ' ')},
    };
    for (const auto& [names, expected_first_cell] : samples) {
        std::vector<AnalysisResult> results;
        for (const auto& name : names) {
            results.push_back(make_result(name));
        }
        const std::string row = rows_of(results).front();
        EXPECT_EQ(row.substr(0, row.size() - 36), expected_first_cell);
    }
}

TEST(ResultsTable, ValueFields) {
    const double negative_infinity = -std::numeric_limits<double>::infinity();
    const auto rows = rows_of({AnalysisResult{"x.wav", negative_infinity, -123456.7, 0.0, 0.0}});
    EXPECT_EQ(rows.front(), "x.wav                    -inf -123456.7      0.0      0.0");
}

}  // namespace
}  // namespace sonquill
