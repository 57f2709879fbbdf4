// The built program writing the HTML report beside the CSV and JSON files, with the real FFmpeg,
// and the report opened in headless Chromium.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace sonquill {
namespace {

namespace fs = std::filesystem;
using testing::run_sonquill;
using testing::scoped_temp_dir;
using testing::split_lines;

// One stretch of a generated signal: a 1 kHz sine in both channels at `lufs` (FFmpeg reads a
// stereo sine of amplitude a as 20 * log10(a) LUFS), or silence.
struct stretch {
    double seconds;
    std::optional<double> lufs;
};

void write_stretches(const std::string& path, const std::vector<stretch>& stretches) {
    constexpr int rate = 48000;
    std::vector<double> samples;
    std::size_t frame = 0;
    for (const auto& [seconds, lufs] : stretches) {
        const double amplitude = lufs ? std::pow(10.0, *lufs / 20.0) : 0.0;
        for (int i = 0; i < static_cast<int>(seconds * rate); ++i, ++frame) {
            const double value = amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                      static_cast<double>(frame) / rate);
            samples.insert(samples.end(), {value, value});
        }
    }
    testing::write_interleaved_audio(path, samples, 2, rate);
}

TEST(ReportEndToEnd, ReportCsvAndJsonShowTheSameLoudnessOverTime) {
    scoped_temp_dir music;
    scoped_temp_dir out;
    // Too loud for 3 s in the middle: over the short-term limit, and louder on the whole.
    write_stretches(music / "a_burst.wav", {{4.0, -26.0}, {3.0, -12.0}, {3.0, -26.0}});
    // Silent at first, then on target throughout.
    write_stretches(music / "b_steady.wav", {{4.0, std::nullopt}, {6.0, -23.0}});
    testing::write_text_file(music / "c_broken.wav", "not audio");

    const auto output =
        run_sonquill({"--cores", "2", "--target", "ebu-r128-s1", "--report", out / "report.html",
                      "--csv", out / "out.csv", "--json", out / "out.json", "--log-dir",
                      out.path.string(), music.path.string()});
    EXPECT_EQ(output.exit_status, 4) << output.standard_error;
    const auto lines = split_lines(output.standard_output);
    const auto heading = std::find(lines.begin(), lines.end(),
                                   "Target: ebu-r128-s1 (-23.0 LUFS +/- 0.5 LU, true peak at most "
                                   "-1.0 dBTP, short-term loudness at most -18.0 LUFS)");
    ASSERT_GE(lines.end() - heading, 4) << output.standard_output;
    EXPECT_TRUE(std::regex_match(
        heading[1], std::regex("FAIL a_burst\\.wav: too loud by [0-9.]+ LU, short-term loudness "
                               "over the limit by [56]\\.[0-9] LU")))
        << heading[1];
    EXPECT_EQ(heading[2], "PASS b_steady.wav");
    EXPECT_EQ(heading[3], "FAIL c_broken.wav: not measured");

    const nlohmann::json data = nlohmann::json::parse(testing::read_text_file(out / "out.json"));
    const nlohmann::json& burst = data["files"][0];
    const nlohmann::json& steady = data["files"][1];
    // The loudest 3 s are the burst's, ending where it ends; its 400 ms windows peak inside it.
    EXPECT_NEAR(burst["max_short_term_lufs"].get<double>(), -12.0, 0.2);
    EXPECT_NEAR(burst["max_short_term_at_seconds"].get<double>(), 7.0, 0.15);
    EXPECT_NEAR(burst["max_momentary_lufs"].get<double>(), -12.0, 0.2);
    EXPECT_GT(burst["max_momentary_at_seconds"].get<double>(), 4.3);
    EXPECT_LT(burst["max_momentary_at_seconds"].get<double>(), 7.1);
    EXPECT_EQ(burst["sample_peak_dbfs"], -12.0);
    // A point every 100 ms from the first whole window on; silence is null.
    const nlohmann::json& history = steady["short_term_history"];
    ASSERT_EQ(history.size(), 71u);
    EXPECT_EQ(history[0], nlohmann::json::parse("[3.0, null]"));
    EXPECT_NEAR(history[70][0].get<double>(), 10.0, 1e-9);
    EXPECT_NEAR(history[70][1].get<double>(), -23.0, 0.2);
    EXPECT_TRUE(data["files"][2]["short_term_history"].is_null());

    // The report shows what the exports hold: the table's figures, the one over the short-term
    // limit marked, and the marked loudest moment.
    const std::string page = testing::read_text_file(out / "report.html");
    for (const nlohmann::json& file : {burst, steady}) {
        const double short_term = file["max_short_term_lufs"].get<double>();
        const std::string short_term_cell =
            short_term > -18.0
                ? fmt::format(
                      "<td class=\"figure beyond\" title=\"Above what the target "
                      "allows\"><span class=\"flag\">▲</span><strong>{:.1f}</strong></td>",
                      short_term)
                : fmt::format("<td class=\"figure\">{:.1f}</td>", short_term);
        const std::string cells =
            fmt::format("<td class=\"figure\">{:.1f}</td>{}<td class=\"figure\">{:.1f}</td>",
                        file["max_momentary_lufs"].get<double>(), short_term_cell,
                        file["sample_peak_dbfs"].get<double>());
        EXPECT_NE(page.find(cells), std::string::npos) << cells;
    }
    EXPECT_NE(page.find(fmt::format("Max {:.1f} LUFS at 0:07",
                                    burst["max_short_term_lufs"].get<double>())),
              std::string::npos);
    EXPECT_NE(page.find("short-term loudness over the limit by"), std::string::npos);
    // The folder measured, in the header (names may break after their separators).
    EXPECT_NE(std::regex_replace(page, std::regex("<wbr>"), "").find(music.path.string()),
              std::string::npos);

    // Chromium: no console errors, nothing fetched, a chart per measured file, no text over
    // another, the burst's integrated and short-term figures marked, no chart split in print. The
    // screenshot and the PDF stay in the build folder to be looked at.
    const std::string artifacts = SONQUILL_TEST_ARTIFACTS;
    fs::create_directories(artifacts);
    fs::copy_file(out / "report.html", artifacts + "/end-to-end-report.html",
                  fs::copy_options::overwrite_existing);
    const process_output check =
        run_process({"python3", SONQUILL_REPORT_CHECK, out / "report.html",
                     artifacts + "/end-to-end-report.png", "--charts", "2", "--marked", "2",
                     "--pdf", artifacts + "/end-to-end-report.pdf"},
                    std::chrono::seconds(150));
    EXPECT_EQ(check.exit_status, 0) << check.standard_output << check.standard_error;
}

// With --album, a row and a chart per album: the row's integrated loudness is the console's album
// figure, the chart marks where each file after the first begins, and the page still reads and
// prints cleanly.
TEST(ReportEndToEnd, AlbumRowAndChartAgreeWithTheConsole) {
    scoped_temp_dir music;
    scoped_temp_dir out;
    write_stretches(music / "1 loud.wav", {{6.0, -16.0}});
    write_stretches(music / "2 quiet.wav", {{8.0, -40.0}});
    write_stretches(music / "3 varied.wav", {{4.0, -20.0}, {4.0, -28.0}});

    const auto output = run_sonquill({"--album", "--cores", "2", "--report", out / "report.html",
                                      "--log-dir", out.path.string(), music.path.string()});
    EXPECT_EQ(output.exit_status, 0) << output.standard_error;
    const auto lines = split_lines(output.standard_output);
    const auto albums = std::find(lines.begin(), lines.end(), "Albums:");
    ASSERT_LT(albums + 1, lines.end()) << output.standard_output;
    const std::string& line = albums[1];
    const std::string console_lufs =
        line.substr(line.find("LUFS:") + 5, line.find(" TP:") - line.find("LUFS:") - 5);

    const std::string page = testing::read_text_file(out / "report.html");
    std::smatch row;
    ASSERT_TRUE(std::regex_search(page, row,
                                  std::regex("<td class=\"count\">3 files</td><td "
                                             "class=\"figure\">0:22</td><td "
                                             "class=\"figure\">(-?[0-9]+\\.[0-9])</td>")))
        << line;
    EXPECT_EQ(row[1], console_lufs) << line;
    // Two lines in the chart and one in the legend.
    const std::regex part_line("<line class=\"part-line\"");
    EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), part_line),
                            std::sregex_iterator()),
              3);

    const std::string artifacts = SONQUILL_TEST_ARTIFACTS;
    fs::create_directories(artifacts);
    fs::copy_file(out / "report.html", artifacts + "/album-report.html",
                  fs::copy_options::overwrite_existing);
    const process_output check = run_process(
        {"python3", SONQUILL_REPORT_CHECK, out / "report.html", artifacts + "/album-report.png",
         "--charts", "4", "--pdf", artifacts + "/album-report.pdf"},
        std::chrono::seconds(150));
    EXPECT_EQ(check.exit_status, 0) << check.standard_output << check.standard_error;
}

// --relative-paths keeps the engineer's folders out of what goes to a client: files by their path
// inside the folder given, a file given by itself by its name, the folders by their names; --title
// heads the report. The console's table is as it always is.
TEST(ReportEndToEnd, RelativePathsAndTitleReachTheReportAndTheExports) {
    scoped_temp_dir music;
    scoped_temp_dir elsewhere;
    scoped_temp_dir out;
    fs::create_directory(music.path / "Album one");
    write_stretches(music / "Album one/01 intro.wav", {{3.5, -20.0}});
    write_stretches(music / "single.wav", {{3.5, -23.0}});
    write_stretches(elsewhere / "loose.wav", {{3.5, -16.0}});

    const auto output = run_sonquill(
        {"--cores", "1", "--recursive", "--relative-paths", "--title", "Spring <spots>", "--report",
         out / "report.html", "--csv", out / "out.csv", "--json", out / "out.json", "--log-dir",
         out.path.string(), music.path.string(), elsewhere / "loose.wav"});
    EXPECT_EQ(output.exit_status, 0) << output.standard_error;

    const nlohmann::json data = nlohmann::json::parse(testing::read_text_file(out / "out.json"));
    std::vector<std::string> paths;
    for (const nlohmann::json& file : data["files"]) {
        paths.push_back(file["path"].get<std::string>());
    }
    // In the order of discovery, which is that of the full paths, whichever temporary folder
    // comes first.
    std::sort(paths.begin(), paths.end());
    const std::string separator(1, fs::path::preferred_separator);
    EXPECT_EQ(paths, (std::vector<std::string>{"Album one" + separator + "01 intro.wav",
                                               "loose.wav", "single.wav"}));
    const std::string csv = testing::read_text_file(out / "out.csv");
    // Names may break after their separators.
    const std::string page =
        std::regex_replace(testing::read_text_file(out / "report.html"), std::regex("<wbr>"), "");
    for (const std::string* text : {&csv, &page}) {
        EXPECT_EQ(text->find(music.path.string()), std::string::npos);
        EXPECT_EQ(text->find(elsewhere.path.string()), std::string::npos);
    }
    // With --recursive a file is named by its path inside the folder given, there as everywhere.
    EXPECT_NE(csv.find("\r\nAlbum one" + separator + "01 intro.wav,Album one" + separator +
                       "01 intro.wav,ok,"),
              std::string::npos);
    EXPECT_NE(page.find("<dd>" + music.path.filename().string() + "<br>loose.wav</dd>"),
              std::string::npos);
    EXPECT_NE(page.find("<h1>Spring &lt;spots&gt;</h1>"), std::string::npos);
}

}  // namespace
}  // namespace sonquill
