// Stored figures across re-runs and albums of many files: the built program with the real FFmpeg
// (a stand-in first on PATH where a fault or another version is played), its figures compared
// with FFmpeg's scans of the sources.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "measure/ffmpeg_report.h"
#include "measure/ffmpeg_tool.h"
#include "test_support.h"

namespace sonquill {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::run_sonquill;
using testing::scoped_temp_dir;
using testing::split_lines;

constexpr int rate = 48000;

// A stereo 1 kHz sine at `lufs` (FFmpeg reads a sine of amplitude A in both channels as
// 20 log10 A LUFS), `frames` long, its phase running on from `first_frame`.
std::vector<double> make_sine(double lufs, std::size_t frames, std::size_t first_frame = 0) {
    const double amplitude = std::pow(10.0, lufs / 20.0);
    std::vector<double> samples;
    samples.reserve(2 * frames);
    for (std::size_t frame = first_frame; frame < first_frame + frames; ++frame) {
        const double value =
            amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(frame) /
                                 static_cast<double>(rate));
        samples.insert(samples.end(), {value, value});
    }
    return samples;
}

void write_sine(const std::string& path, double lufs, double seconds) {
    testing::write_interleaved_audio(
        path, make_sine(lufs, static_cast<std::size_t>(std::lround(seconds * rate))), 2, rate);
}

using testing::agrees_with_ffmpeg;
using testing::ffmpeg_scan;
using testing::scan_figure;
using testing::scan_with_ffmpeg;

std::vector<std::string> find_lines(const std::string& output, const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& line : split_lines(output)) {
        if (line.starts_with(start)) {
            found.push_back(line);
        }
    }
    return found;
}

// The files of a JSON export by path.
std::map<std::string, json> read_files(const std::string& path) {
    const json root = json::parse(testing::read_text_file(path));
    std::map<std::string, json> files;
    for (const json& entry : root["files"]) {
        files[entry["path"].get<std::string>()] = entry;
    }
    return files;
}

// The figures of a stored entry, without its stamp and the flag that says whether it was reused.
json get_figures(json entry) {
    for (const char* key : {"size_bytes", "modified", "changed", "identity", "reused"}) {
        entry.erase(key);
    }
    return entry;
}

std::string total_line(const std::string& output) {
    const auto lines = find_lines(output, "Total files processed:");
    return lines.empty() ? "" : lines.front();
}

TEST(AlbumJoined, EqualsFFmpegOnTheFilesJoinedEndToEndWhateverTheirLengths) {
    struct sample {
        std::size_t files;
        double seconds;
    };
    // Short-term blocks spanning dozens of files, momentary blocks spanning two, long files, and
    // files that end between two 100 ms blocks.
    for (const sample& s : {sample{100, 0.2}, sample{10, 2.0}, sample{3, 30.0}, sample{8, 1.25}}) {
        SCOPED_TRACE(::testing::Message() << s.files << " files of " << s.seconds << " s");
        scoped_temp_dir music;
        scoped_temp_dir out;
        const auto frames = static_cast<std::size_t>(std::lround(s.seconds * rate));
        std::vector<double> joined;
        for (std::size_t i = 0; i < s.files; ++i) {
            // Alternating levels, the phase running on as in one programme.
            const std::vector<double> part =
                make_sine(i % 2 == 0 ? -18.0 : -31.0, frames, i * frames);
            testing::write_interleaved_audio(music / fmt::format("{:04}.wav", i), part, 2, rate);
            joined.insert(joined.end(), part.begin(), part.end());
        }
        testing::write_interleaved_audio(out / "joined.wav", joined, 2, rate);
        const ffmpeg_scan reference = scan_with_ffmpeg(out / "joined.wav");

        const std::string results = out / "results.json";
        const auto first = run_sonquill({"--album", "--cores", "2", "--update", results,
                                         "--log-dir", out.path.string(), music.path.string()});
        ASSERT_EQ(first.exit_status, 0) << first.standard_error;
        const json album = json::parse(testing::read_text_file(results))["albums"].at(0);
        EXPECT_TRUE(agrees_with_ffmpeg(album["integrated_lufs"].get<double>(), reference,
                                       scan_figure::integrated_lufs, 0.1));
        EXPECT_TRUE(agrees_with_ffmpeg(album["loudness_range_lu"].get<double>(), reference,
                                       scan_figure::loudness_range_lu, 0.2));

        // Taken from the JSON file, the files still join as they did.
        const auto again = run_sonquill({"--album", "--cores", "1", "--update", results,
                                         "--log-dir", out.path.string(), music.path.string()});
        ASSERT_EQ(again.exit_status, 0) << again.standard_error;
        EXPECT_EQ(json::parse(testing::read_text_file(results))["albums"].at(0), album);
    }
}

TEST(AlbumJoined, RelativePathsKeepTheAlbumsTheConsoleShows) {
    scoped_temp_dir music;
    scoped_temp_dir out;
    fs::create_directories(music.path / "alb" / "A");
    fs::create_directories(music.path / "alb" / "B");
    write_sine(music / "alb/A/1.wav", -26.0, 3.0);
    write_sine(music / "alb/B/1.wav", -9.5, 3.0);
    write_sine(music / "alb/B/2.wav", -9.5, 3.0);
    const auto output =
        run_sonquill({"--album", "--relative-paths", "--cores", "1", "--json", out / "out.json",
                      "--csv", out / "out.csv", "--log-dir", out.path.string(), "alb/A", "alb/B"},
                     "", music.path.string());
    ASSERT_EQ(output.exit_status, 0) << output.standard_error;
    const auto console = find_lines(output.standard_output, "alb/");
    ASSERT_EQ(console.size(), 2u) << output.standard_output;
    EXPECT_TRUE(console[0].starts_with("alb/A: 1 file, 0:03 - LUFS:-26.0 ")) << console[0];
    EXPECT_TRUE(console[1].starts_with("alb/B: 2 files, 0:06 - LUFS:-9.5 ")) << console[1];

    const json albums = json::parse(testing::read_text_file(out / "out.json"))["albums"];
    ASSERT_EQ(albums.size(), 2u) << albums;
    EXPECT_EQ(albums[0]["folder"], "A");
    EXPECT_EQ(albums[0]["files"], json::array({"1.wav"}));
    EXPECT_EQ(albums[0]["integrated_lufs"], -26.0);
    EXPECT_EQ(albums[1]["folder"], "B");
    EXPECT_EQ(albums[1]["files"], json::array({"1.wav", "2.wav"}));
    EXPECT_EQ(albums[1]["integrated_lufs"], -9.5);
    // Each row names its own album: "1.wav" twice, once in each.
    const auto rows = split_lines(testing::read_text_file(out / "out.csv"));
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> albums_of_rows;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        for (const char* album : {",A,-26.0,", ",B,-9.5,"}) {
            if (rows[i].find(album) != std::string::npos) {
                albums_of_rows.push_back(rows[i].substr(0, rows[i].find(',')) + album);
            }
        }
    }
    EXPECT_EQ(albums_of_rows,
              (std::vector<std::string>{"A/1.wav,A,-26.0,", "B/1.wav,B,-9.5,", "B/2.wav,B,-9.5,"}));
}

TEST(UpdateStored, RelativePathsAreReusedEachFileItsOwn) {
    scoped_temp_dir music;
    scoped_temp_dir out;
    fs::create_directories(music.path / "A");
    fs::create_directories(music.path / "B");
    // The same name inside both folders given: the same path in the JSON file.
    write_sine(music / "A/1.wav", -26.0, 3.0);
    write_sine(music / "B/1.wav", -12.0, 3.0);
    const std::string results = out / "results.json";
    const auto run = [&] {
        return run_sonquill({"--relative-paths", "--update", results, "--csv", out / "out.csv",
                             "--cores", "1", "--log-dir", out.path.string(), music / "A",
                             music / "B"});
    };
    const auto first = run();
    ASSERT_EQ(first.exit_status, 0) << first.standard_error;
    EXPECT_EQ(total_line(first.standard_output), "Total files processed: 2 (0 unchanged)");
    for (int pass = 0; pass < 2; ++pass) {
        const auto again = run();
        ASSERT_EQ(again.exit_status, 0) << again.standard_error;
        EXPECT_EQ(total_line(again.standard_output), "Total files processed: 2 (2 unchanged)");
        const auto table = find_lines(again.standard_output, "  -> RMS:");
        ASSERT_EQ(table.size(), 2u);
        EXPECT_NE(table[0].find("LUFS:-26.0 "), std::string::npos) << table[0];
        EXPECT_NE(table[1].find("LUFS:-12.0 "), std::string::npos) << table[1];
    }
    const json files = json::parse(testing::read_text_file(results))["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["reused"], true);
    const auto header = split_lines(testing::read_text_file(out / "out.csv")).at(0);
    EXPECT_TRUE(header.ends_with(",reused,error\r")) << header;
    EXPECT_TRUE(split_lines(testing::read_text_file(out / "out.csv")).at(1).ends_with(",true,\r"));
}

TEST(UpdateStored, AnInterruptedRunKeepsWhatItMeasuredAndWhatWasStored) {
    scoped_temp_dir music;
    scoped_temp_dir out;
    scoped_temp_dir bin;
    write_sine(music / "a.wav", -20.0, 2.0);
    write_sine(music / "b.wav", -23.0, 2.0);
    // At a rate of its own, which the stand-in below picks.
    testing::write_test_audio(music / "c.wav", {{0.05}, {0.05}}, 2.0, 44100);
    const std::string results = out / "results.json";
    const std::vector<std::string> args{
        "--cores", "1", "--update", results, "--log-dir", out.path.string(), music.path.string()};
    const auto first = run_sonquill(args);
    ASSERT_EQ(first.exit_status, 0) << first.standard_error;
    const std::map<std::string, json> before = read_files(results);

    // a.wav gets new contents, c.wav is touched; b.wav stays as it was.
    write_sine(music / "a.wav", -30.0, 3.0);
    fs::last_write_time(music.path / "c.wav",
                        fs::last_write_time(music.path / "c.wav") + std::chrono::seconds(1));
    // a.wav is measured and b.wav taken as stored; c.wav's measurement hangs.
    testing::write_ffmpeg_acting_on_one_file(bin.path.string(), testing::hang_action);
    const std::string hang_pid = out / "hang.pid";
    testing::background_sonquill program;
    testing::start_sonquill(program, args, out.path.string(), bin.path.string(),
                            {{"HANG_PID", hang_pid}, {"PICK_RATE", "44100"}});
    ASSERT_TRUE(testing::wait_for_text(hang_pid, "\n", 120s));
    // c.wav is measured ahead, beside a.wav: the interrupt comes once a.wav's result is shown.
    ASSERT_TRUE(testing::wait_for_text(program.stdout_path, "  -> RMS:", 120s));
    ::kill(-program.pid, SIGINT);
    EXPECT_EQ(testing::wait_for_sonquill(program, 60s), 130);

    const std::map<std::string, json> after = read_files(results);
    ASSERT_EQ(after.size(), 3u);
    const std::string a = music / "a.wav";
    const std::string b = music / "b.wav";
    const std::string c = music / "c.wav";
    // Measured before the interrupt: its new figures.
    EXPECT_EQ(after.at(a)["status"], "ok");
    EXPECT_EQ(after.at(a)["reused"], false);
    EXPECT_TRUE(agrees_with_ffmpeg(after.at(a)["integrated_lufs"].get<double>(),
                                   scan_with_ffmpeg(a), scan_figure::integrated_lufs, 0.1));
    EXPECT_NEAR(after.at(a)["duration_seconds"].get<double>(), 3.0, 0.001);
    // Taken, and not reached: as stored.
    EXPECT_EQ(after.at(b), [&] {
        json taken = before.at(b);
        taken["reused"] = true;
        return taken;
    }());
    EXPECT_EQ(get_figures(after.at(c)), get_figures(before.at(c)));
    EXPECT_EQ(after.at(c)["reused"], true);
    EXPECT_EQ(after.at(c)["modified"], before.at(c)["modified"]);

    // The next run carries on: only the touched file is measured.
    const auto next = run_sonquill(args);
    ASSERT_EQ(next.exit_status, 0) << next.standard_error;
    EXPECT_EQ(find_lines(next.standard_output, "Processing... "),
              (std::vector<std::string>{"Processing... (1/3) a.wav (unchanged)",
                                        "Processing... (2/3) b.wav (unchanged)",
                                        "Processing... (3/3) c.wav"}));
}

TEST(UpdateStored, AFolderNotFoundKeepsItsStoredFiles) {
    scoped_temp_dir music;
    scoped_temp_dir out;
    fs::create_directories(music.path / "lib");
    fs::create_directories(music.path / "alb" / "Z");
    write_sine(music / "lib/a.wav", -20.0, 1.0);
    write_sine(music / "alb/Z/1.wav", -23.0, 1.0);
    write_sine(music / "alb/Z/2.wav", -26.0, 1.0);
    const std::vector<std::string> args{"--cores",   "1",    "--update", "d.json",
                                        "--log-dir", "logs", "lib",      "alb/Z"};
    fs::create_directories(music.path / "logs");
    const auto first = run_sonquill(args, "", music.path.string());
    ASSERT_EQ(first.exit_status, 0) << first.standard_error;
    const std::map<std::string, json> before = read_files(music / "d.json");
    ASSERT_EQ(before.size(), 3u);

    // The share is not mounted: its files stay in the JSON file as they were.
    fs::rename(music.path / "alb" / "Z", music.path / "alb" / "Z-away");
    const auto missing = run_sonquill(args, "", music.path.string());
    EXPECT_EQ(missing.exit_status, 0) << missing.standard_error;
    EXPECT_EQ(missing.standard_error, "Not found: alb/Z; its 2 stored files are kept\n");
    EXPECT_EQ(missing.standard_output.find("Not found"), std::string::npos);
    EXPECT_EQ(total_line(missing.standard_output), "Total files processed: 1 (1 unchanged)");
    const std::map<std::string, json> kept = read_files(music / "d.json");
    ASSERT_EQ(kept.size(), 3u);
    for (const char* path : {"alb/Z/1.wav", "alb/Z/2.wav"}) {
        EXPECT_EQ(get_figures(kept.at(path)), get_figures(before.at(path))) << path;
    }

    // Back again, nothing is measured.
    fs::rename(music.path / "alb" / "Z-away", music.path / "alb" / "Z");
    const auto back = run_sonquill(args, "", music.path.string());
    EXPECT_EQ(back.standard_error, "");
    EXPECT_EQ(total_line(back.standard_output), "Total files processed: 3 (3 unchanged)");
}

TEST(UpdateStored, AStampThatCannotTellAChangeIsMeasuredAgain) {
    scoped_temp_dir music;
    scoped_temp_dir out;
    write_sine(music / "old.wav", -20.0, 1.0);
    write_sine(music / "racy.wav", -23.0, 1.0);
    write_sine(music / "replaced.wav", -26.0, 1.0);
    // Times of whole seconds, as a file system that keeps no finer ones gives them: one long
    // past, one not yet past when the run takes its stamps, as a file written again in the same
    // second would have.
    const auto now = fs::file_time_type::clock::now();
    for (const char* name : {"old.wav", "replaced.wav"}) {
        fs::last_write_time(music.path / name, now - std::chrono::hours(24 * 400));
    }
    fs::last_write_time(music.path / "racy.wav",
                        std::chrono::floor<std::chrono::seconds>(now + std::chrono::minutes(1)));
    const std::string results = out / "results.json";
    const std::vector<std::string> args{
        "--cores", "1", "--update", results, "--log-dir", out.path.string(), music.path.string()};
    const auto first = run_sonquill(args);
    ASSERT_EQ(first.exit_status, 0) << first.standard_error;

    // Another file of the same size put in its place, with the time the first one had.
    const auto time = fs::last_write_time(music.path / "replaced.wav");
    write_sine(music / "new.tmp", -14.0, 1.0);
    fs::last_write_time(music.path / "new.tmp", time);
    fs::rename(music.path / "new.tmp", music.path / "replaced.wav");
    const auto second = run_sonquill(args);
    ASSERT_EQ(second.exit_status, 0) << second.standard_error;
    EXPECT_EQ(find_lines(second.standard_output, "Processing... "),
              (std::vector<std::string>{"Processing... (1/3) old.wav (unchanged)",
                                        "Processing... (2/3) racy.wav",
                                        "Processing... (3/3) replaced.wav"}));
    EXPECT_NEAR(read_files(results).at(music / "replaced.wav")["integrated_lufs"].get<double>(),
                -14.0, 0.1);
}

// An export written before the catalogue's facts existed lacks them: its files are measured
// again, so that they get them, rather than taken without them.
TEST(UpdateStored, AnExportWithoutTheCatalogueFactsMeasuresItsFileAgain) {
    scoped_temp_dir music;
    scoped_temp_dir out;
    for (const char* name : {"kept.wav", "older.wav"}) {
        write_sine(music / name, -20.0, 1.0);
        fs::last_write_time(music.path / name,
                            fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    }
    const std::string results = out / "results.json";
    const std::vector<std::string> args{
        "--cores", "1", "--update", results, "--log-dir", out.path.string(), music.path.string()};
    ASSERT_EQ(run_sonquill(args).exit_status, 0);
    for (const char* fact :
         {"bit_depth", "bext_description", "bext_originator", "bext_origination_date"}) {
        SCOPED_TRACE(fact);
        json root = json::parse(testing::read_text_file(results));
        for (json& entry : root["files"]) {
            if (entry["file"] == "older.wav") {
                entry.erase(fact);
            }
        }
        testing::write_text_file(results, root.dump(2));
        const auto again = run_sonquill(args);
        ASSERT_EQ(again.exit_status, 0) << again.standard_error;
        EXPECT_EQ(find_lines(again.standard_output, "Processing... "),
                  (std::vector<std::string>{"Processing... (1/2) kept.wav (unchanged)",
                                            "Processing... (2/2) older.wav"}));
        const json entry = read_files(results).at(music / "older.wav");
        EXPECT_EQ(entry["reused"], false);
        EXPECT_EQ(entry["bit_depth"], 16);
        EXPECT_EQ(entry["bext_description"], "");
    }
}

TEST(UpdateStored, AnotherFFmpegOrOtherSettingsMeasureEveryFileAgainAndSayWhy) {
    scoped_temp_dir music;
    scoped_temp_dir out;
    scoped_temp_dir bin;
    write_sine(music / "a.wav", -20.0, 1.0);
    write_sine(music / "b.wav", -23.0, 1.0);
    const std::string results = out / "results.json";
    const std::vector<std::string> args{
        "--cores", "1", "--update", results, "--log-dir", out.path.string(), music.path.string()};
    ASSERT_EQ(run_sonquill(args).exit_status, 0);
    const std::string real = testing::find_program("ffmpeg");
    const ToolResult version = run_ffmpeg({"-version"}, std::chrono::seconds(60));
    const std::string number = split_lines(version.stdout_text).at(0).substr(15);
    testing::write_script(bin / "ffmpeg",
                          "[ \"$1\" = -version ] && { echo 'ffmpeg version 99.0 Copyright (c) "
                          "the FFmpeg developers'; exit 0; }\nexec '" +
                              real + "' \"$@\"\n");

    struct sample {
        std::vector<std::string> extra_args;
        std::string line;
    };
    const std::vector<sample> samples{
        {{},
         "FFmpeg changed from " + number.substr(0, number.find(' ')) +
             " to 99.0: measuring every file again"},
        {{"--dual-mono"}, "Dual mono changed from off to on: measuring every file again"},
        {{"--dual-mono"}, ""},
    };
    for (const sample& s : samples) {
        SCOPED_TRACE(s.line);
        std::vector<std::string> with = s.extra_args;
        with.insert(with.end(), args.begin(), args.end());
        const auto output = run_sonquill(with, bin.path.string());
        ASSERT_EQ(output.exit_status, 0) << output.standard_error;
        if (s.line.empty()) {
            EXPECT_EQ(total_line(output.standard_output), "Total files processed: 2 (2 unchanged)");
            continue;
        }
        EXPECT_EQ(find_lines(output.standard_output, s.line.substr(0, 12)),
                  std::vector<std::string>{s.line});
        EXPECT_EQ(total_line(output.standard_output), "Total files processed: 2 (0 unchanged)");
        const std::string saved = find_lines(output.standard_output, "Log file saved: ").at(0);
        const auto log = split_lines(testing::read_text_file(saved.substr(16)));
        EXPECT_NE(std::find(log.begin(), log.end(), s.line), log.end());
    }
}

}  // namespace
}  // namespace sonquill
