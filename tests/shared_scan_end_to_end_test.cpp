// The built program on a batch of short files, which share FFmpeg scans: far fewer scans than
// files, with one worker and with two, every figure as FFmpeg's own scan of the file gives it; a
// group whose scan fails, or a damaged file among them, costs only a scan of each file alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "measure/analyze.h"
#include "test_support.h"

namespace sonquill {
namespace {

using testing::agrees_with_ffmpeg;
using testing::read_json_entries;
using testing::read_text_file;
using testing::run_sonquill;
using testing::scan_figure;
using testing::scan_with_ffmpeg;
using testing::split_lines;

struct SharedScanRun : ::testing::Test {
    testing::scoped_temp_dir dir;
    std::string audio = dir / "audio";
    std::string bin = dir / "bin";
    std::string scans = dir / "scans.txt";
    std::string scans_seen;  // the notes take_scan_counts took last, for a failure to show

    SharedScanRun() {
        std::filesystem::create_directory(audio);
        std::filesystem::create_directory(bin);
    }

    // `count` stereo files of 0.5 to 2.2 s, each its own tone and level.
    void write_short_files(int count) {
        for (int i = 0; i < count; ++i) {
            const double seconds = 0.5 + 0.1 * (i * 7 % 18);
            testing::write_test_audio(
                fmt::format("{}/tone_{:02}.wav", audio, i),
                {{.amplitude = 0.05 + 0.02 * i, .frequency = 200.0 + 97.0 * i},
                 {.amplitude = 0.3, .frequency = 1000.0 + 13.0 * i}},
                seconds, 44100);
        }
    }

    // A stand-in ffmpeg that notes each loudness scan (on a line of its own: "group" for a scan
    // of several files, else "alone"), runs `group_action` (shell text) for a group's scan, and
    // hands every call on to the real FFmpeg.
    void write_counting_ffmpeg(const std::string& group_action = "") {
        testing::write_script(bin + "/ffmpeg",
                              "case \" $* \" in\n"
                              "  *asegment=*) echo \"group $*\" | cut -c1-120 >> '" +
                                  scans + "'\n" + group_action +
                                  "\n;;\n"
                                  "  *' pipe:0 '*) echo \"alone $*\" >> '" +
                                  scans +
                                  "' ;;\n"
                                  "esac\n"
                                  "exec '" +
                                  testing::find_program("ffmpeg") + "' \"$@\"");
    }

    // Each kind of scan and how often the stand-in saw it; the notes are cleared.
    std::map<std::string, int> take_scan_counts() {
        std::map<std::string, int> counts;
        scans_seen.clear();
        if (std::filesystem::exists(scans)) {
            scans_seen = read_text_file(scans);
            for (const std::string& line : split_lines(scans_seen)) {
                ++counts[line.substr(0, line.find(' '))];
            }
            std::filesystem::remove(scans);
        }
        return counts;
    }

    // Runs the program on the audio folder with a JSON export; its standard output.
    std::string run_batch(const std::string& cores, int expected_status = 0) {
        const std::string json = dir / "out.json";
        const process_output run = run_sonquill(
            {"--no-pause", "--cores", cores, "--log-dir", dir.path.string(), "--json", json, audio},
            bin, dir.path.string());
        EXPECT_EQ(run.exit_status, expected_status) << run.standard_output << run.standard_error;
        return run.standard_output + run.standard_error;
    }

    // Every file of the JSON export but those named is measured, with FFmpeg's figures of it.
    void expect_figures_as_ffmpeg(const std::vector<std::string>& failing = {}) {
        const auto entries = read_json_entries(dir / "out.json");
        for (const auto& entry : std::filesystem::directory_iterator(audio)) {
            const std::string name = entry.path().filename().string();
            SCOPED_TRACE(name);
            ASSERT_TRUE(entries.contains(name));
            const nlohmann::json& file = entries.at(name);
            if (std::find(failing.begin(), failing.end(), name) != failing.end()) {
                EXPECT_FALSE(file.contains("integrated_lufs") &&
                             file["integrated_lufs"].is_number());
                continue;
            }
            ASSERT_TRUE(file.contains("integrated_lufs")) << file.dump();
            const testing::ffmpeg_scan reference = scan_with_ffmpeg(entry.path().string());
            const std::vector<std::pair<const char*, scan_figure>> figures{
                {"integrated_lufs", scan_figure::integrated_lufs},
                {"true_peak_dbtp", scan_figure::true_peak_dbtp},
                {"loudness_range_lu", scan_figure::loudness_range_lu}};
            for (const auto& [key, figure] : figures) {
                // A loudness range needs more than a few seconds: null for these files.
                if (figure != scan_figure::loudness_range_lu || !file[key].is_null()) {
                    ASSERT_TRUE(file[key].is_number()) << key << ": " << file.dump();
                    EXPECT_TRUE(
                        agrees_with_ffmpeg(file[key].get<double>(), reference, figure, 0.1));
                }
            }
        }
    }
};

// Each file's progress line is followed by its result line or its error report, in turn.
void expect_lines_per_file(const std::string& output, int count) {
    const std::vector<std::string> lines = split_lines(output);
    int files = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("Processing... (")) {
            ++files;
            ASSERT_LT(i + 1, lines.size());
            EXPECT_TRUE(lines[i + 1].starts_with("  -> RMS:")) << output;
        }
    }
    EXPECT_EQ(files, count) << output;
}

TEST_F(SharedScanRun, ThirtyShortFilesTakeFarFewerScansThanFiles) {
    write_short_files(30);
    write_counting_ffmpeg();
    for (const std::string cores : {"1", "2"}) {
        SCOPED_TRACE("--cores " + cores);
        const std::string output = run_batch(cores);
        expect_lines_per_file(output, 30);
        const std::map<std::string, int> counts = take_scan_counts();
        // One worker takes them in as few groups as a scan's memory allows; two share the last
        // few out one by one.
        const int groups = counts.count("group") ? counts.at("group") : 0;
        const int alone = counts.count("alone") ? counts.at("alone") : 0;
        const auto per_group = static_cast<int>(get_shared_scan_group_files(2, 44100));
        EXPECT_GE(groups, 1) << scans_seen;
        EXPECT_LE(groups + alone, cores == "1" ? (30 + per_group - 1) / per_group : 12)
            << scans_seen;
        expect_figures_as_ffmpeg();
    }
}

TEST_F(SharedScanRun, AFailedGroupScanFallsBackToAScanOfEachFile) {
    write_short_files(12);
    write_counting_ffmpeg("echo 'Error initializing complex filters.' >&2; exit 1");
    for (const std::string cores : {"1", "2"}) {
        SCOPED_TRACE("--cores " + cores);
        const std::string output = run_batch(cores);
        expect_lines_per_file(output, 12);
        const std::map<std::string, int> counts = take_scan_counts();
        EXPECT_GE(counts.count("group") ? counts.at("group") : 0, 1) << output;
        EXPECT_EQ(counts.count("alone") ? counts.at("alone") : 0, 12) << output;
        expect_figures_as_ffmpeg();
    }
}

TEST_F(SharedScanRun, ADamagedFileAmongShortOnesReportsAsAloneAndSparesItsNeighbours) {
    // A FLAC cut short: its header promises two seconds, its frames end before.
    const std::string whole = dir / "whole.flac";
    testing::run_ffmpeg_or_fail({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "anoisesrc=d=2:a=0.3:r=44100:seed=3", "-ac", "2", "-c:a", "flac",
                                 "-sample_fmt", "s16", whole});
    const std::string text = read_text_file(whole);
    write_counting_ffmpeg();
    // Alone first, for the report it gives by itself.
    const std::string damaged = "tone_04_cut.flac";
    testing::write_text_file(audio + "/" + damaged, text.substr(0, text.size() * 9 / 10));
    const std::string alone = run_batch("1", 5);
    const auto report_of = [&](const std::string& output) {
        for (const std::string& line : split_lines(output)) {
            if (line.starts_with("Error: Failed to process")) {
                return line.substr(line.find(damaged));
            }
        }
        return std::string("no report in:\n" + output);
    };
    ASSERT_NE(report_of(alone).find("Decoding stopped"), std::string::npos) << alone;
    // Then among short FLACs of its format, before and after it in the list.
    for (int i = 0; i < 9; ++i) {
        testing::run_ffmpeg_or_fail(
            {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
             fmt::format("sine=f={}:d={}:sample_rate=44100", 300 + 50 * i, 0.5 + 0.1 * i), "-ac",
             "2", "-c:a", "flac", "-sample_fmt", "s16",
             fmt::format("{}/tone_{:02}.flac", audio, i)});
    }
    take_scan_counts();
    for (const std::string cores : {"1", "2"}) {
        SCOPED_TRACE("--cores " + cores);
        const std::string output = run_batch(cores, 5);
        EXPECT_EQ(report_of(output), report_of(alone));
        EXPECT_GE(take_scan_counts().count("group"), 1U) << output;
        expect_figures_as_ffmpeg({damaged});
    }
}

}  // namespace
}  // namespace sonquill
