// The built program with a delivery target and exports, with the real FFmpeg; the files it writes
// are read back with Python's csv and json modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <regex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "os/file.h"
#include "results/results_table.h"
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
          'max_short_term_lufs', 'max_short_term_at_seconds', 'sample_peak_dbfs', 'ungated_lufs',
          'replaygain_track_gain_db', 'replaygain_track_peak', 'loudness_note', 'target_met',
          'gain_to_target_db', 'true_peak_after_gain_dbtp', 'target', 'target_reason',
          'duration_seconds', 'channels', 'sample_rate_hz', 'format', 'stream', 'audio_streams',
          'dc_offset', 'reused', 'error']
# The compact channel columns, which the JSON gives as its channel_statistics and channel_faults.
channel_fields = ['channel_layout', 'channel_names', 'channel_sample_peak_dbfs',
                  'channel_true_peak_dbtp', 'channel_rms_db', 'channel_dc_offset',
                  'channel_clipped_samples',
                  'noise_floor_db', 'leading_silence_seconds', 'trailing_silence_seconds',
                  'longest_gap_seconds', 'channel_faults']
# The catalogue's facts, the same in both files; the JSON gives the size and time of change first.
catalogue_fields = ['bit_depth', 'size_bytes', 'modified', 'bext_description', 'bext_originator',
                    'bext_origination_date', 'bit_rate_bps', 'constant_bit_rate']
at = fields.index('dc_offset') + 1
assert header == fields[:at] + channel_fields + catalogue_fields + fields[at:], header
keys = [key for key in fields[:2] + ['size_bytes', 'modified', 'changed', 'identity'] +
        fields[2:16] + ['duration_seconds', 'short_term_history', 'block_loudness'] +
        fields[16:-5] + ['dc_offset', 'stream', 'audio_streams', 'channel_statistics',
                         'bit_depth', 'bext_description', 'bext_originator',
                         'bext_origination_date', 'bit_rate_bps', 'constant_bit_rate',
                         'channel_faults', 'reused',
                         'error']
        if key not in ('target', 'duration_seconds')]
keys.insert(keys.index('short_term_history'), 'duration_seconds')
# The CSV's target cell is the run's target in the target section's words.
target = data['target']
data_target = '%s (%.1f LUFS +/- %.1f LU, true peak at most %.1f dBTP)' % (
    target['name'], target['integrated_lufs'], target['tolerance_lu'],
    target['max_true_peak_dbtp'])
skipped = len(channel_fields) + len(catalogue_fields)
for row in rows:
    print('\t'.join(['csv'] + row[:at] + row[at + skipped:]))
def show(value, key):
    if key == 'duration_seconds' and value is not None:
        return '%.3f' % value
    if key == 'dc_offset':
        # The CSV names only the offsets beyond 1 % of full scale; these files have none.
        return '' if value is None or all(abs(v) <= 0.01 for v in value) else 'notable'
    if value is None:
        return ''
    # ReplayGain's figures as its tags write them: the gain to the hundredth, the peak to six.
    if key == 'replaygain_track_gain_db':
        return '%.2f' % value
    if key == 'replaygain_track_peak':
        return '%.6f' % value
    if isinstance(value, bool):
        return 'true' if value else 'false'
    if isinstance(value, float):
        return '%.1f' % value
    return str(value)
for row, entry in zip(rows, data['files']):
    assert list(entry) == keys, list(entry)
    assert entry['bit_depth'] == (None if entry['status'] == 'failed' else 16), entry['bit_depth']
    catalogue = row[at + len(channel_fields):at + skipped]
    assert catalogue == [show(entry[key], key) for key in catalogue_fields], catalogue
    history = entry['short_term_history']
    assert (history is None) == (entry['status'] == 'failed'), history
    # A 3 s file has one whole short-term window: at its end, the loudest.
    assert history is None or history == [[3.0, entry['max_short_term_lufs']]], history
    assert entry['stream'] == (None if history is None else '0:a:0'), entry['stream']
    print('\t'.join(['json'] + [data_target if key == 'target' else show(entry[key], key)
                                 for key in fields]))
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

// The cells of a CSV line that holds no line break and no doubled quote.
std::vector<std::string> split_commas(const std::string& line) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else if (c != '\r') {
            cells.back() += c;
        }
    }
    return cells;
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
            "PASS sub/e, \"quoted\" ünï\\.wav",  // with --recursive, as the table names it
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
        // With --recursive the table names each measured file by its path inside the folder.
        const auto get_table_name = [&](const std::string& path) {
            return path.substr(music.path.string().size() + 1);
        };
        std::size_t name_width = 20;
        for (const std::vector<std::string>& row : rows.csv) {
            if (row[2] == "ok") {
                name_width = std::max(name_width, get_display_width(get_table_name(row[0])));
            }
        }
        const std::vector<std::pair<std::string, std::string>> expected{
            {music / "a_on_target.wav", "true"},   {music / "b_too_loud.wav", "false"},
            {music / "c_peak_over.wav", "false"},  {music / "d_broken.wav", "false"},
            {music / ("sub/" + odd_name), "true"},
        };
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::vector<std::string>& row = rows.csv[i];
            ASSERT_EQ(row.size(), 30u);
            EXPECT_EQ(row[0], expected[i].first);
            EXPECT_EQ(row[16], expected[i].second) << row[0];
            EXPECT_EQ(row[19], "ebu-r128 (-23.0 LUFS +/- 0.5 LU, true peak at most -1.0 dBTP)");
            // Why a file misses the target, in the target section's words.
            EXPECT_EQ(row[20].empty() ? "PASS " + row[1] : "FAIL " + row[1] + ": " + row[20],
                      heading[1 + i]);
            if (row[2] == "ok") {
                // The figures are the table's: its row for this file holds the same four.
                const std::string name = get_table_name(row[0]);
                const std::string table_row =
                    fmt::format("{}{} {:>8} {:>8} {:>8} {:>8}", name,
                                std::string(name_width - get_display_width(name), ' '), row[3],
                                row[4], row[5], row[6]);
                EXPECT_NE(std::find(lines.begin(), lines.end(), table_row), lines.end())
                    << table_row;
                EXPECT_EQ(row[29], "");       // no DC offset to name
                EXPECT_EQ(row[28], "false");  // measured in this run
                EXPECT_EQ(row[29], "");
                EXPECT_EQ(
                    std::vector<std::string>(row.begin() + 21, row.begin() + 27),
                    (std::vector<std::string>{"3.000", "2", "48000", "pcm_s16le", "0:a:0", "1"}));
                // A steady sine: its loudest moments are about its integrated loudness; one
                // whole 3 s window; a sample peak of 0.95 where there is the spike.
                EXPECT_NEAR(std::stod(row[7]), std::stod(row[4]), 0.15) << row[0];
                EXPECT_NEAR(std::stod(row[9]), std::stod(row[4]), 0.15) << row[0];
                EXPECT_EQ(row[10], "3.0") << row[0];
                EXPECT_EQ(row[11], i == 2 ? "-0.4" : row[4]) << row[0];
                // ReplayGain's gain brings the file to -18 LUFS
                // (ReplayGainFiguresAgreeWithLoudgain).
                EXPECT_EQ(row[13], fmt::format("{:.2f}", -18.0 - std::stod(row[4]))) << row[0];
            }
        }
        EXPECT_EQ(rows.csv[3][2], "failed");
        std::string blank;
        // Every figure and fact of a failed file is empty; only the verdict and the target speak.
        for (std::size_t column = 3; column < 28; ++column) {
            if (column != 16 && column != 19 && column != 20) {
                blank += rows.csv[3][column];
            }
        }
        EXPECT_EQ(rows.csv[3][20], "not measured");
        EXPECT_EQ(blank, "");
        // Its cause, without the folders FFmpeg named it by.
        EXPECT_EQ(rows.csv[3][29],
                  "Not an audio file FFmpeg can read: Invalid data found when processing input");
        csv_by_cores.push_back(rows.csv);
        EXPECT_EQ(testing::list_folder(out.path.string()).size(), 4u);  // no temporary left over
    }
    EXPECT_EQ(csv_by_cores[0], csv_by_cores[1]);
}

TEST(ExportEndToEnd, FilesTooShortToJudgeMissEveryTargetWithTheReason) {
    // A 0.3 s sting holds no 400 ms block, so it has no integrated loudness or loudness range
    // (FFmpeg prints its -70 floor, which the console keeps); a 2 s file has them, but no 3 s
    // window for a short-term ceiling. What cannot be judged never passes.
    scoped_temp_dir music;
    const double amplitude = std::pow(10.0, -23.0 / 20.0);
    testing::write_test_audio(music / "sting.wav", {{amplitude}, {amplitude}}, 0.3);
    testing::write_test_audio(music / "spot.wav", {{amplitude}, {amplitude}}, 2.0);
    const std::string short_sting =
        "too short to measure (0.3 s; integrated loudness needs at least 0.4 s)";
    const std::string short_spot =
        "short-term limit not judged (2.0 s; short-term loudness needs at least 3 s)";
    const struct {
        std::vector<std::string> target;
        std::string spot_reason;  // empty: the 2 s file meets the target
    } cases[] = {
        {{"--target", "ebu-r128"}, ""},
        {{"--target", "ebu-r128-s1"}, short_spot},
        {{"--target-lufs", "-23", "--max-true-peak", "-1", "--max-short-term", "-18"}, short_spot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.front() + " " + c.target[1]);
        scoped_temp_dir out;
        std::vector<std::string> args{
            "--cores",       "1",         "--json",         out / "out.json", "--csv",
            out / "out.csv", "--log-dir", out.path.string()};
        args.insert(args.end(), c.target.begin(), c.target.end());
        args.push_back(music.path.string());
        const auto output = run_sonquill(args);
        EXPECT_EQ(output.exit_status, 4);
        EXPECT_NE(output.standard_output.find("LUFS:-70.0"), std::string::npos)
            << output.standard_output;
        EXPECT_NE(output.standard_output.find("FAIL sting.wav: " + short_sting), std::string::npos)
            << output.standard_output;
        EXPECT_NE(output.standard_output.find(
                      c.spot_reason.empty() ? "PASS spot.wav" : "FAIL spot.wav: " + c.spot_reason),
                  std::string::npos)
            << output.standard_output;

        const auto json = nlohmann::json::parse(testing::read_text_file(out / "out.json"));
        const auto& spot = json["files"][0];
        const auto& sting = json["files"][1];
        ASSERT_EQ(sting["file"], "sting.wav");
        for (const char* key : {"integrated_lufs", "loudness_range_lu", "gain_to_target_db",
                                "true_peak_after_gain_dbtp"}) {
            EXPECT_TRUE(sting[key].is_null()) << key;
            EXPECT_TRUE(spot[key].is_number()) << key;
        }
        EXPECT_TRUE(sting["true_peak_dbtp"].is_number());
        EXPECT_EQ(sting["target_met"], false);
        EXPECT_EQ(sting["target_reason"], short_sting);
        EXPECT_EQ(spot["target_met"], c.spot_reason.empty());
        // The CSV leaves the same figures empty.
        const auto lines = split_lines(testing::read_text_file(out / "out.csv"));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[2].find("sting.wav,ok,"), std::string::npos);
        EXPECT_NE(lines[2].find(",false,,,"), std::string::npos) << lines[2];
    }
}

TEST(ExportEndToEnd, ADcOffsetIsNamedOnStandardErrorAndInTheExportsAlone) {
    scoped_temp_dir music;
    testing::write_test_audio(music / "dc.wav", {{0.3, 1000.0, 0.35}, {0.3, 500.0, 0.004}}, 1.0);
    write_sine(music / "plain.wav", 0.1);
    for (const std::string cores : {"1", "2"}) {
        SCOPED_TRACE("--cores " + cores);
        scoped_temp_dir out;
        const auto output =
            run_sonquill({"--cores", cores, "--csv", out / "out.csv", "--json", out / "out.json",
                          "--log-dir", out.path.string(), music.path.string()});
        EXPECT_EQ(output.exit_status, 0);
        EXPECT_EQ(output.standard_error,
                  "DC offset in dc.wav: 35.0 % of full scale on channel 1\n");
        EXPECT_EQ(output.standard_output.find("DC offset"), std::string::npos);
        const auto lines = split_lines(testing::read_text_file(out / "out.csv"));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[1].find(",35.0 % of full scale on channel 1,"), std::string::npos)
            << lines[1];
        const auto json = nlohmann::json::parse(testing::read_text_file(out / "out.json"));
        ASSERT_EQ(json["files"][0]["dc_offset"].size(), 2u);
        EXPECT_NEAR(json["files"][0]["dc_offset"][0].get<double>(), 0.35, 1e-3);
        EXPECT_NEAR(json["files"][0]["dc_offset"][1].get<double>(), 0.004, 1e-3);
        EXPECT_NEAR(json["files"][1]["dc_offset"][0].get<double>(), 0.0, 1e-4);
    }
}

TEST(ExportEndToEnd, ExportThatCannotBeWrittenEndsWithStatusThreeBeforeTheFirstFile) {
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
        // Found before the first file is measured, not after an hour of measuring.
        EXPECT_EQ(output.standard_output.find("Processing..."), std::string::npos)
            << output.standard_output;
        EXPECT_FALSE(fs::exists(dir / "out.json") || fs::exists(dir / "out.csv"));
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

TEST(ExportEndToEnd, BrokenInputsCarryTheLineThatStatesTheCause) {
    scoped_temp_dir dir;
    write_sine(dir / "whole.wav", 0.5);
    struct sample {
        std::string name;
        std::string contents;
        std::string message;  // the cause, with FFmpeg's line that states it where it adds one
    };
    const std::vector<sample> samples{
        {"empty.flac", "", "Empty file (0 bytes)"},
        {"empty.m4a", "", "Empty file (0 bytes)"},
        {"text.m4a", "not audio", "Not an audio file FFmpeg can read: moov atom not found"},
        {"text.wav", "not audio",
         "Not an audio file FFmpeg can read: Invalid data found when processing input"},
    };
    for (const sample& broken : samples) {
        testing::write_text_file(dir / broken.name, broken.contents);
    }
    for (const std::string cores : {"1", "2"}) {
        SCOPED_TRACE("--cores " + cores);
        const auto output =
            run_sonquill({"--cores", cores, "--target", "podcast", "--csv", dir / "out.csv",
                          "--json", dir / "out.json", "--report", dir / "out.html", "--log-dir",
                          dir.path.string(), dir.path.string()});
        ASSERT_EQ(output.exit_status, 4) << output.standard_error;
        // Standard error keeps FFmpeg's whole account, banner and all.
        EXPECT_NE(output.standard_error.find("ffmpeg version"), std::string::npos);
        const export_rows rows = read_exports(dir.path.string());
        EXPECT_EQ(rows.csv, rows.json);
        const std::string html = testing::read_text_file(dir / "out.html");
        ASSERT_EQ(rows.csv.size(), samples.size() + 1);
        for (const sample& broken : samples) {
            const auto row = std::find_if(rows.csv.begin(), rows.csv.end(),
                                          [&](const auto& r) { return r[1] == broken.name; });
            ASSERT_NE(row, rows.csv.end()) << broken.name;
            const std::string& error = row->back();
            EXPECT_EQ(error, broken.message);
            EXPECT_EQ(error.find("Conversion failed!"), std::string::npos) << error;
            EXPECT_EQ(error.find(" @ 0x"), std::string::npos) << error;
            EXPECT_NE(html.find(broken.message), std::string::npos) << broken.name;
        }
    }
}

TEST(ExportEndToEnd, CellsThatASpreadsheetWouldRunAreTextWhileTheJsonKeepsTheNames) {
    scoped_temp_dir dir;
    const std::vector<std::string> names{"=HYPERLINK(\"https:x\";\"x\")+1.wav", "+1.wav", "-1.wav",
                                         "@SUM(1).wav"};
    std::vector<std::string> args{"--cores", "1", "--csv", "out.csv", "--json", "out.json", "--"};
    for (const std::string& name : names) {
        write_sine(dir / name, 0.5);
        args.push_back(name);
    }
    const auto output = run_sonquill(args, "", dir.path.string());
    ASSERT_EQ(output.exit_status, 0) << output.standard_error;
    const process_output cells = run_process(
        {"python3", "-c",
         "import csv, json, sys\n"
         "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8-sig')))\n"
         "files = json.load(open(sys.argv[2], encoding='utf-8'))['files']\n"
         "print(json.dumps([[row[0], row[1], row[4]] for row in rows[1:]]))\n"
         "print(json.dumps([[f['path'], f['file'], f['integrated_lufs']] for f in files]))\n",
         dir / "out.csv", dir / "out.json"},
        std::chrono::seconds(60));
    ASSERT_EQ(cells.exit_status, 0) << cells.standard_error;
    const std::vector<std::string> lines = split_lines(cells.standard_output);
    ASSERT_EQ(lines.size(), 2u) << cells.standard_output;
    const nlohmann::json csv_cells = nlohmann::json::parse(lines[0]);
    const nlohmann::json json_cells = nlohmann::json::parse(lines[1]);
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(csv_cells.size(), sorted.size());
    ASSERT_EQ(json_cells.size(), sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(csv_cells[i][0], "'" + sorted[i]);
        EXPECT_EQ(csv_cells[i][1], "'" + sorted[i]);
        EXPECT_EQ(csv_cells[i][2], "-6.0");  // a negative figure stays a number
        EXPECT_EQ(json_cells[i][0], sorted[i]);
        EXPECT_EQ(json_cells[i][1], sorted[i]);
        EXPECT_EQ(json_cells[i][2], -6.0);
    }
}

TEST(ExportEndToEnd, DestinationsThatWouldLoseAFileOrAnHourAreRefusedBeforeMeasuring) {
    scoped_temp_dir dir;
    scoped_temp_dir elsewhere;
    write_sine(dir / "a.wav", 0.5);
    write_sine(dir / "b.wav", 0.25);
    write_sine(elsewhere / "other.flac", 0.25);
    fs::create_symlink(dir.path / "b.wav", elsewhere.path / "link.csv");
    // As root a folder's permissions stop nobody; /sys refuses new files to root too.
    std::string read_only = "/sys";
    if (::geteuid() != 0) {
        fs::create_directory(elsewhere.path / "read-only");
        fs::permissions(elsewhere.path / "read-only",
                        fs::perms::owner_read | fs::perms::owner_exec);
        read_only = elsewhere / "read-only";
    }
    const auto checksum = [](const std::string& path) {
        return std::hash<std::string>{}(testing::read_text_file(path));
    };
    const std::vector<std::string> inputs{dir / "a.wav", dir / "b.wav", elsewhere / "other.flac"};
    std::vector<std::size_t> before;
    for (const std::string& input : inputs) {
        before.push_back(checksum(input));
    }
    struct sample {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<sample> samples{
        {{"--csv", dir / "a.wav"}, 2, "sonquill: error: argument --csv: is an audio file"},
        {{"--json", elsewhere / "other.flac"},
         2,
         "sonquill: error: argument --json: is an audio file"},
        {{"--report", elsewhere / "link.csv"},
         2,
         "sonquill: error: argument --report: is a file this run measures"},
        {{"--csv", elsewhere / "x.csv", "--json", elsewhere / "x.csv"},
         2,
         "sonquill: error: argument --json: is the same file as --csv"},
        {{"--csv=", "--json", elsewhere / "x.json"},
         2,
         "sonquill: error: argument --csv: the file name is empty"},
        {{"--json", elsewhere / "missing/out.json"},
         3,
         "ERROR: The JSON file was not written: Cannot write " + (elsewhere / "missing/out.json") +
             ": No such file or directory"},
        {{"--csv", read_only + "/out.csv"},
         3,
         "ERROR: The CSV file was not written: Cannot write " + read_only +
             "/out.csv: Permission "
             "denied"},
    };
    for (const auto& [args, status, message] : samples) {
        std::vector<std::string> command{"--cores", "1"};
        command.insert(command.end(), args.begin(), args.end());
        command.insert(command.end(), {dir / "a.wav", dir / "b.wav"});
        const auto output = run_sonquill(command);
        EXPECT_EQ(output.exit_status, status) << message;
        EXPECT_NE(output.standard_error.find(message), std::string::npos) << output.standard_error;
        EXPECT_EQ(output.standard_output.find("Processing..."), std::string::npos) << message;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_EQ(checksum(inputs[i]), before[i]) << inputs[i] << " after " << message;
        }
        EXPECT_FALSE(fs::exists(elsewhere / "x.json")) << message;
        EXPECT_FALSE(fs::exists(elsewhere / "x.csv")) << message;
    }
    // A run log that cannot be created beside the first file points to --log-dir.
    const auto now = std::chrono::system_clock::now();
    for (int s = 0; s < 30; ++s) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        fs::create_directory(
            dir.path / fmt::format("audio_analysis_log_{:%Y%m%d_%H%M%S}.txt", fmt::localtime(t)));
    }
    const auto log_output = run_sonquill({"--cores", "1", dir / "a.wav"});
    EXPECT_EQ(log_output.exit_status, 3);
    EXPECT_NE(
        log_output.standard_error.find("Use --log-dir DIR to write the run log to another folder."),
        std::string::npos)
        << log_output.standard_error;
    EXPECT_EQ(checksum(dir / "a.wav"), before[0]);
    if (::geteuid() != 0) {
        fs::permissions(elsewhere.path / "read-only", fs::perms::owner_all);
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

// Audiobook chapters made by FFmpeg: 220 Hz bursts, one second on and one off, over uniform noise
// at a known level (its RMS is its amplitude over the root of 3), judged by the ACX rules. Each
// failing chapter breaks one rule; the passing one meets them all.
TEST(ExportEndToEnd, LevelRulesJudgeAudiobookChapters) {
    scoped_temp_dir dir;
    const auto write_chapter = [&](const std::string& name, double tone, double noise_db,
                                   double click) {
        const double noise = std::pow(10.0, noise_db / 20.0) * std::sqrt(3.0);
        testing::run_ffmpeg_or_fail(
            {"-f", "lavfi", "-i",
             fmt::format(
                 "aevalsrc={}*sin(2*PI*220*t)*lt(mod(t\\,2)\\,1)+{}*(2*random(0)-1)+{}*eq(n\\,"
                 "60000):s=44100:d=8",
                 tone, noise, click),
             "-c:a", "pcm_s16le", "file:" + (dir / name)});
    };
    // A sine of amplitude 0.2 is -17.0 dB RMS; on half the time, -20.0 dB.
    write_chapter("pass.wav", 0.2, -70.0, 0.0);
    write_chapter("quiet.wav", 0.1, -70.0, 0.0);  // RMS -26.0 dB
    write_chapter("peak.wav", 0.2, -70.0, 0.9);   // one sample at -0.9 dBFS, between bursts
    write_chapter("noisy.wav", 0.2, -52.0, 0.0);  // noise floor -52.0 dB
    const auto output = run_sonquill(
        {"--no-pause", "--album", "--target-lufs", "-20", "--tolerance", "20", "--rms-range",
         "-23:-18", "--max-sample-peak", "-3", "--max-noise-floor", "-60", dir.path.string()});
    EXPECT_EQ(output.exit_status, 4) << output.standard_error;
    const std::vector<std::string> lines = split_lines(output.standard_output);
    const auto find_line = [&](const std::string& start) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with(start);
        });
        return found == lines.end() ? std::string() : *found;
    };
    EXPECT_EQ(find_line("PASS pass.wav"), "PASS pass.wav") << output.standard_output;
    // The rules judge each chapter; the album is judged by its loudness and peaks alone.
    EXPECT_EQ(find_line("PASS " + dir.path.string()), "PASS " + dir.path.string())
        << output.standard_output;
    const std::vector<std::pair<std::string, std::regex>> failing{
        {"quiet.wav", std::regex(R"(FAIL quiet\.wav: RMS -2[56]\.\d dB below -23)")},
        {"peak.wav", std::regex(R"(FAIL peak\.wav: sample peak -(0\.[89]|1\.0) dBFS above -3)")},
        {"noisy.wav", std::regex(R"(FAIL noisy\.wav: noise floor -5[12]\.\d dB above -60)")},
    };
    for (const auto& [name, expected] : failing) {
        const std::string line = find_line("FAIL " + name);
        EXPECT_TRUE(std::regex_match(line, expected)) << line << "\n" << output.standard_output;
    }
    EXPECT_NE(find_line("Target: custom (-20.0 LUFS +/- 20.0 LU, no true-peak limit, RMS -23.0 to "
                        "-18.0 dB, sample peak at most -3.0 dBFS, noise floor at most -60.0 dB)"),
              "");
}

// ReplayGain's figures against loudgain's (libebur128) on the same files: three tones at
// different levels as an album; an album of two room tones below the absolute gate (-75 dBFS,
// -80 dBFS) and one of a sting shorter than a block, which have no gain, nor have their albums
// (loudgain prints "inf dB"). loudgain's peak is the true peak, which for a 1 kHz sine at 48 kHz
// in 24 bits lies within 0.03 dB of its sample peak; the peaks are held to FFmpeg's sample peak
// too.
TEST(ExportEndToEnd, ReplayGainFiguresAgreeWithLoudgain) {
    scoped_temp_dir dir;
    fs::create_directories(dir.path / "album");
    fs::create_directories(dir.path / "quiet");
    fs::create_directories(dir.path / "sting");
    struct tone {
        std::string name;
        double left_db;
        double right_db;
        double seconds;
    };
    const std::vector<tone> tones{
        {"album/01.wav", -23.0, -26.0, 4.0},        {"album/02.wav", -12.0, -12.0, 6.0},
        {"album/03.wav", -30.0, -8.5, 3.0},         {"quiet/roomtone.wav", -75.0, -75.0, 3.0},
        {"quiet/roomtone2.wav", -80.0, -80.0, 2.0}, {"sting/sting.wav", -10.0, -10.0, 0.3},
    };
    for (const tone& t : tones) {
        testing::write_test_audio(
            dir / t.name, {{std::pow(10.0, t.left_db / 20.0)}, {std::pow(10.0, t.right_db / 20.0)}},
            t.seconds, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    }
    const auto output =
        run_sonquill({"--no-pause", "--album", "--json", dir / "out.json", "--csv", dir / "out.csv",
                      "--log-dir", dir.path.string(), dir / "album", dir / "quiet", dir / "sting"});
    ASSERT_EQ(output.exit_status, 0) << output.standard_error;

    // loudgain -O: File, Loudness, Range, True_Peak, True_Peak_dBTP, Reference, Will_clip,
    // Clip_prevent, Gain ("5.74 dB"), ...; the album's line is named "Album".
    std::map<std::string, std::pair<double, double>> reference;  // gain, peak
    for (const std::string folder : {"album", "quiet", "sting"}) {
        std::vector<std::string> argv{"loudgain", "-q", "-O", "-s", "s", "-a"};
        for (const tone& t : tones) {
            if (t.name.starts_with(folder + "/")) {
                argv.push_back(dir / t.name);
            }
        }
        const process_output peer = run_process(argv, std::chrono::seconds(120));
        ASSERT_EQ(peer.exit_status, 0) << peer.standard_error;
        for (const std::string& line : split_lines(peer.standard_output)) {
            const std::vector<std::string> cells = split_tabs(line);
            if (cells.size() < 9 || cells[0] == "File") {
                continue;
            }
            const std::string name = cells[0] == "Album"
                                         ? folder
                                         : fs::path(cells[0]).lexically_relative(dir.path).string();
            reference[name] = {std::stod(cells[8]), std::stod(cells[3])};
        }
    }
    ASSERT_EQ(reference.size(), tones.size() + 3) << ::testing::PrintToString(reference);

    // FFmpeg's sample peak of each file (ebur128=peak=sample), and of each album the highest of
    // its files'.
    std::map<std::string, double> sample_peaks;
    for (const tone& t : tones) {
        const double peak = testing::scan_with_ffmpeg(dir / t.name).sample_peak_dbfs;
        sample_peaks[t.name] = peak;
        const std::string folder = fs::path(t.name).parent_path().string();
        sample_peaks[folder] =
            std::max(sample_peaks.contains(folder) ? sample_peaks[folder] : -1e9, peak);
    }

    // Our loudness is shown to the tenth: half a step, and the meters' own difference. An album's
    // also counts the blocks that span two files, which loudgain's leaves out (-11.9 against
    // -11.82 LUFS here). The peak is FFmpeg's sample peak as a ratio, both from a sample peak
    // shown to the tenth of a dB; and where the file is gated, loudgain's true peak within 1 %
    // (loudgain's true peak of a faint tone reads well above its samples: 0.000126, -78 dBTP, for
    // a -80 dBFS sine).
    const auto agrees = [&](const std::string& name, const nlohmann::json& gain,
                            const nlohmann::json& peak, double tolerance) {
        const auto [peer_gain, peer_peak] = reference.at(name);
        if (std::isinf(peer_gain)) {
            EXPECT_TRUE(gain.is_null()) << gain;
        } else {
            EXPECT_NEAR(gain.get<double>(), peer_gain, tolerance);
            EXPECT_NEAR(peak.get<double>(), peer_peak, peer_peak * 0.01);
        }
        EXPECT_NEAR(20.0 * std::log10(peak.get<double>()), sample_peaks.at(name), 0.05);
    };
    const nlohmann::json json = nlohmann::json::parse(testing::read_text_file(dir / "out.json"));
    for (const nlohmann::json& entry : json["files"]) {
        const std::string name =
            fs::path(entry["path"].get<std::string>()).lexically_relative(dir.path).string();
        SCOPED_TRACE(name);
        ASSERT_TRUE(reference.contains(name));
        agrees(name, entry["replaygain_track_gain_db"], entry["replaygain_track_peak"], 0.1);
    }
    ASSERT_EQ(json["albums"].size(), 3u);
    for (const nlohmann::json& album : json["albums"]) {
        const std::string name =
            fs::path(album["folder"].get<std::string>()).lexically_relative(dir.path).string();
        SCOPED_TRACE(name);
        ASSERT_TRUE(reference.contains(name));
        agrees(name, album["replaygain_album_gain_db"], album["replaygain_album_peak"], 0.15);
    }

    // The CSV gives the same figures, the gain to the hundredth and the peak to six decimals,
    // each file's row with its album's.
    const std::vector<std::string> rows =
        split_lines(testing::read_text_file(dir / "out.csv").substr(3));
    ASSERT_EQ(rows.size(), tones.size() + 1);
    const std::vector<std::string> header = split_commas(rows[0]);
    const auto column = [&](std::string_view key) {
        const auto found = std::find(header.begin(), header.end(), key);
        EXPECT_NE(found, header.end()) << key;
        return static_cast<std::size_t>(found - header.begin());
    };
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string> cells = split_commas(rows[i]);
        const std::string name = fs::path(cells[0]).lexically_relative(dir.path).string();
        SCOPED_TRACE(name);
        const nlohmann::json& entry = *std::find_if(
            json["files"].begin(), json["files"].end(),
            [&](const nlohmann::json& e) { return e["path"].get<std::string>() == cells[0]; });
        const nlohmann::json& album = *std::find_if(
            json["albums"].begin(), json["albums"].end(), [&](const nlohmann::json& a) {
                return cells[0].starts_with(a["folder"].get<std::string>() + "/");
            });
        const auto text = [](const nlohmann::json& value, int decimals) {
            return value.is_null() ? std::string()
                                   : fmt::format("{:.{}f}", value.get<double>(), decimals);
        };
        EXPECT_EQ(cells[column("replaygain_track_gain_db")],
                  text(entry["replaygain_track_gain_db"], 2));
        EXPECT_EQ(cells[column("replaygain_track_peak")], text(entry["replaygain_track_peak"], 6));
        EXPECT_EQ(cells[column("replaygain_album_gain_db")],
                  text(album["replaygain_album_gain_db"], 2));
        EXPECT_EQ(cells[column("replaygain_album_peak")], text(album["replaygain_album_peak"], 6));
    }
}

}  // namespace
}  // namespace sonquill
