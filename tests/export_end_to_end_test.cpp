// The built program with a delivery target and exports, with the real FFmpeg; the files it writes
// are read back with Python's csv and json modules.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "os/file.h"
#include "report/results_table.h"
#include "test_support.h"

namespace sonquill {
namespace {

namespace fs = std::filesystem;
using testing::run_sonquill;
using testing::scoped_temp_dir;
using testing::split_lines;

// A stereo 16-bit WAV of a 1 kHz sine at `amplitude` in both channels, which FFmpeg reads as an
// integrated loudness of 20 * log10(amplitude) LUFS, with one sample of `spike` in the first
// channel one second in (0 for none): it raises the true peak and leaves the loudness as it is.
void write_sine(const std::string& path, double amplitude, double spike = 0.0) {
    constexpr int rate = 48000;
    std::vector<double> samples(3 * rate * 2);
    for (std::size_t frame = 0; frame < samples.size() / 2; ++frame) {
        const double value = amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                  static_cast<double>(frame) / rate);
        samples[2 * frame] = frame == rate && spike != 0.0 ? spike : value;
        samples[2 * frame + 1] = value;
    }
    testing::write_interleaved_audio(path, samples, 2, rate);
}

// Reads the CSV and the JSON file as a spreadsheet or a script would and prints one line per file
// from each, "csv" or "json" first, the same fields in both; exits non-zero when the files break
// the format (no byte-order mark, a bare line feed between records, counts that do not add up).
const char* const export_reader = R"(
import csv, json, sys
raw = open(sys.argv[1], 'rb').read()
assert raw.startswith(b'\xef\xbb\xbf'), 'no byte-order mark'
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    rows = list(csv.reader(f))
assert raw.count(b'\r\n') == len(rows) and raw.count(b'\n') == len(rows), 'not CRLF throughout'
header, rows = rows[0], rows[1:]
with open(sys.argv[2], encoding='utf-8') as f:
    data = json.load(f)
fields = ['path', 'file', 'status', 'rms_dbfs', 'integrated_lufs', 'true_peak_dbtp',
          'loudness_range_lu', 'max_momentary_lufs', 'max_momentary_at_seconds',
          'max_short_term_lufs', 'max_short_term_at_seconds', 'sample_peak_dbfs', 'target_met',
          'gain_to_target_db', 'true_peak_after_gain_dbtp', 'error']
assert header == fields, header
keys = (fields[:2] + ['size_bytes', 'modified'] + fields[2:12] +
        ['duration_seconds', 'short_term_history', 'block_loudness'] + fields[12:])
for row in rows:
    print('\t'.join(['csv'] + row))
def show(value):
    if value is None:
        return ''
    if isinstance(value, bool):
        return 'true' if value else 'false'
    if isinstance(value, float):
        return '%.1f' % value
    return str(value)
for entry in data['files']:
    assert list(entry) == keys, list(entry)
    history = entry['short_term_history']
    assert (history is None) == (entry['status'] == 'failed'), history
    # A 3 s file has one whole short-term window: at its end, the loudest.
    assert history is None or history == [[3.0, entry['max_short_term_lufs']]], history
    print('\t'.join(['json'] + [show(entry[key]) for key in fields]))
summary = data['summary']
print('summary', summary['found'], summary['measured'], summary['failed'], summary['met_target'],
      summary['missed_target'], data['target']['name'], data['cores'])
)";

struct export_rows {
    std::vector<std::vector<std::string>> csv;
    std::vector<std::vector<std::string>> json;
    std::string summary;
};

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    return fields;
}

export_rows read_exports(const std::string& folder) {
    const std::string script = folder + "/read_exports.py";
    testing::write_text_file(script, export_reader);
    const process_output output = run_process(
        {"python3", script, folder + "/out.csv", folder + "/out.json"}, std::chrono::seconds(60));
    EXPECT_EQ(output.exit_status, 0) << output.standard_error;
    export_rows rows;
    for (const std::string& line : split_lines(output.standard_output)) {
        std::vector<std::string> fields = split_tabs(line);
        const std::string kind = fields.front();
        fields.erase(fields.begin());
        if (kind == "csv") {
            rows.csv.push_back(fields);
        } else if (kind == "json") {
            rows.json.push_back(fields);
        } else {
            rows.summary = line;
        }
    }
    return rows;
}

TEST(ExportEndToEnd, TargetRunJudgesEveryFileAndExportsWhatTheTableShows) {
    scoped_temp_dir music;
    const std::string odd_name = "e, \"quoted\" ünï.wav";
    write_sine(music / "a_on_target.wav", std::pow(10.0, -23.0 / 20.0));
    write_sine(music / "b_too_loud.wav", std::pow(10.0, -14.0 / 20.0));
    write_sine(music / "c_peak_over.wav", std::pow(10.0, -23.0 / 20.0), 0.95);
    testing::write_text_file(music / "d_broken.wav", "not audio");
    fs::create_directory(music.path / "sub");
    write_sine(music / ("sub/" + odd_name), std::pow(10.0, -23.0 / 20.0));

    // One worker and a pool: the pool's failure message crosses the worker pipe.
    std::vector<std::vector<std::vector<std::string>>> csv_by_cores;
    for (const std::string cores : {"1", "2"}) {
        SCOPED_TRACE("--cores " + cores);
        scoped_temp_dir out;
        const auto output = run_sonquill(
            {"--cores", cores, "--target", "ebu-r128", "--csv", out / "out.csv", "--json",
             out / "out.json", "--recursive", "--log-dir", out.path.string(), music.path.string()});
        EXPECT_EQ(output.exit_status, 4);
        // The failed file's report on standard error is as it always was.
        EXPECT_NE(
            output.standard_error.find("Error: Failed to process " + (music / "d_broken.wav") +
                                       " - Failed to load audio with FFmpeg: "),
            std::string::npos);

        // The target section stands between the table and "Log file saved", in table order.
        const auto lines = split_lines(output.standard_output);
        const auto heading = std::find(lines.begin(), lines.end(),
                                       "Target: ebu-r128 (-23.0 LUFS +/- 0.5 LU, true peak at "
                                       "most -1.0 dBTP)");
        ASSERT_NE(heading, lines.end()) << output.standard_output;
        ASSERT_GE(lines.end() - heading, 9);
        EXPECT_EQ(*(heading - 1), "");
        EXPECT_EQ(*(heading - 2), std::string(87, '-'));
        const std::vector<std::string> section_patterns{
            "PASS a_on_target\\.wav",
            "FAIL b_too_loud\\.wav: too loud by (8\\.9|9\\.0|9\\.1) LU",
            "FAIL c_peak_over\\.wav: true peak over the limit by 0\\.[4-6] dB",
            "FAIL d_broken\\.wav: not measured",
            "PASS e, \"quoted\" ünï\\.wav",
            "2 of 5 files meet the target\\.",
            "",
        };
        for (std::size_t i = 0; i < section_patterns.size(); ++i) {
            EXPECT_TRUE(std::regex_match(heading[1 + i], std::regex(section_patterns[i])))
                << heading[1 + i];
        }
        EXPECT_TRUE(heading[8].starts_with("Log file saved: " + out.path.string() + "/"));
        for (const std::string& name : testing::list_folder(music.path.string())) {
            EXPECT_FALSE(name.starts_with("audio_analysis_log_")) << "log beside the music";
        }
        // The log holds the section too: it is the console's lines from the start line on.
        const std::string log_name = heading[8].substr(heading[8].rfind('/') + 1);
        const auto log_lines = split_lines(testing::read_text_file(out / log_name));
        EXPECT_NE(std::find(log_lines.begin(), log_lines.end(), *heading), log_lines.end());

        const export_rows rows = read_exports(out.path.string());
        EXPECT_EQ(rows.csv, rows.json);
        EXPECT_EQ(rows.summary, "summary 5 4 1 2 3 ebu-r128 " + cores);
        ASSERT_EQ(rows.csv.size(), 5u);
        const std::vector<std::pair<std::string, std::string>> expected{
            {music / "a_on_target.wav", "true"},   {music / "b_too_loud.wav", "false"},
            {music / "c_peak_over.wav", "false"},  {music / "d_broken.wav", "false"},
            {music / ("sub/" + odd_name), "true"},
        };
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::vector<std::string>& row = rows.csv[i];
            ASSERT_EQ(row.size(), 16u);
            EXPECT_EQ(row[0], expected[i].first);
            EXPECT_EQ(row[12], expected[i].second) << row[0];
            if (row[2] == "ok") {
                // The figures are the table's: its row for this file holds the same four.
                const std::string table_row =
                    fmt::format("{}{} {:>8} {:>8} {:>8} {:>8}", row[1],
                                std::string(20 - get_display_width(row[1]), ' '), row[3], row[4],
                                row[5], row[6]);
                EXPECT_NE(std::find(lines.begin(), lines.end(), table_row), lines.end())
                    << table_row;
                EXPECT_EQ(row[15], "");
                // A steady sine: its loudest moments are about its integrated loudness; one
                // whole 3 s window; a sample peak of 0.95 where there is the spike.
                EXPECT_NEAR(std::stod(row[7]), std::stod(row[4]), 0.15) << row[0];
                EXPECT_NEAR(std::stod(row[9]), std::stod(row[4]), 0.15) << row[0];
                EXPECT_EQ(row[10], "3.0") << row[0];
                EXPECT_EQ(row[11], i == 2 ? "-0.4" : row[4]) << row[0];
            }
        }
        EXPECT_EQ(rows.csv[3][2], "failed");
        std::string blank;
        for (std::size_t column = 3; column < 15; ++column) {
            blank += rows.csv[3][column] == "false" ? "" : rows.csv[3][column];
        }
        EXPECT_EQ(blank, "");
        EXPECT_TRUE(std::regex_match(
            rows.csv[3][15],
            std::regex(
                "Failed to load audio with FFmpeg: FFmpeg conversion failed: .*d_broken\\.wav: "
                "Invalid data found when processing input")))
            << rows.csv[3][15];
        csv_by_cores.push_back(rows.csv);
        EXPECT_EQ(testing::list_folder(out.path.string()).size(), 4u);  // no temporary left over
    }
    EXPECT_EQ(csv_by_cores[0], csv_by_cores[1]);
}

TEST(ExportEndToEnd, ExportThatCannotBeWrittenEndsWithStatusThreeAfterTheSummary) {
    scoped_temp_dir dir;
    write_sine(dir / "a.wav", 0.5);  // about -6 LUFS: misses the target as well
    testing::write_text_file(dir / "not-a-folder", "");
    struct sample {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<sample> samples{
        {{"--csv", dir / "missing/out.csv", "--json", dir / "out.json"},
         "ERROR: The CSV file was not written: Cannot write " + (dir / "missing/out.csv") +
             ": No such file or directory"},
        {{"--json", dir / "not-a-folder/out.json", "--csv", dir / "out.csv", "--target", "podcast"},
         "ERROR: The JSON file was not written: Cannot write " + (dir / "not-a-folder/out.json") +
             ": Not a directory"},
        {{"--report", dir / "missing/r.html", "--json", dir / "out.json"},
         "ERROR: The HTML report file was not written: Cannot write " + (dir / "missing/r.html") +
             ": No such file or directory"},
    };
    for (const auto& [args, error] : samples) {
        fs::remove(dir / "out.json");
        fs::remove(dir / "out.csv");
        std::vector<std::string> command{"--cores", "1"};
        command.insert(command.end(), args.begin(), args.end());
        command.push_back(dir / "a.wav");
        const auto output = run_sonquill(command);
        EXPECT_EQ(output.exit_status, 3) << error;
        EXPECT_EQ(output.standard_error, error + "\n");
        EXPECT_TRUE(
            output.standard_output.ends_with("Total files processed: 1\n\nPress Enter to exit..."))
            << output.standard_output;
        // The other export is written all the same.
        EXPECT_TRUE(fs::exists(dir / "out.json") || fs::exists(dir / "out.csv"));
    }
    // A file in the way is replaced whole, and no temporary is left beside it. A path with a line
    // break, a comma and a quote comes back from Python's csv module as it was.
    const std::string odd_path = dir / "line\nbreak, \"q\".wav";
    fs::copy_file(dir / "a.wav", odd_path);
    testing::write_text_file(dir / "out.csv", "old");
    const auto output = run_sonquill({"--csv", dir / "out.csv", dir / "a.wav", odd_path});
    EXPECT_EQ(output.exit_status, 0);
    const process_output paths = run_process(
        {"python3", "-c",
         "import csv, json, sys\n"
         "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8-sig')))\n"
         "print(json.dumps([row[0] for row in rows[1:]]))\n",
         dir / "out.csv"},
        std::chrono::seconds(60));
    ASSERT_EQ(paths.exit_status, 0) << paths.standard_error;
    EXPECT_EQ(nlohmann::json::parse(paths.standard_output),
              nlohmann::json({dir / "a.wav", odd_path}));
    for (const std::string& name : testing::list_folder(dir.path.string())) {
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
}

TEST(ExportEndToEnd, OptionErrorsEndBeforeTheBanner) {
    scoped_temp_dir dir;
    const std::vector<std::pair<std::vector<std::string>, std::string>> samples{
        {{"--log-dir", dir / "missing", dir.path.string()},
         "argument --log-dir: not an existing folder"},
        {{"--csv", dir.path.string(), dir.path.string()}, "argument --csv: is a folder"},
        {{"--report", dir.path.string(), dir.path.string()}, "argument --report: is a folder"},
        {{"--target", "ebu-r128", "--max-short-term", "-18", dir.path.string()},
         "argument --max-short-term: only allowed with --target-lufs"},
        {{"--target", "loud", dir.path.string()}, "argument --target: invalid choice: 'loud'"},
    };
    for (const auto& [args, message] : samples) {
        const auto output = run_sonquill(args);
        EXPECT_EQ(output.exit_status, 2);
        EXPECT_EQ(output.standard_output, "");
        EXPECT_NE(output.standard_error.find("sonquill: error: " + message), std::string::npos)
            << output.standard_error;
    }
}

}  // namespace
}  // namespace sonquill
