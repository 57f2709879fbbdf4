// Short files measured together in one FFmpeg scan: every file's figures as FFmpeg's own scan of
// that file gives them, and its whole outcome as its measurement alone gives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "measure/analyze.h"
#include "measure/ffmpeg_report.h"
#include "run/worker_protocol.h"
#include "test_support.h"

namespace sonquill {
namespace {

using testing::agrees_with_ffmpeg;
using testing::scan_figure;
using testing::scan_with_ffmpeg;

struct short_file {
    std::string name;
    std::vector<std::string> generator;  // FFmpeg's arguments that make it, after "-i"
};

// The files of one measurement, in their order: neighbours of one stream format share a scan.
std::vector<short_file> list_short_files() {
    const auto tone = [](double seconds, int rate, int frequency) {
        return fmt::format("sine=f={}:d={}:sample_rate={}", frequency, seconds, rate);
    };
    const std::vector<std::string> stereo16{"-ac", "2", "-c:a", "pcm_s16le"};
    const auto with = [](std::vector<std::string> front, const std::vector<std::string>& back) {
        front.insert(front.end(), back.begin(), back.end());
        return front;
    };
    return {
        // Stereo 16-bit at 48 kHz: shorter than one gating block, a few blocks, seconds, silence.
        {"a_050ms.wav", with({"-f", "lavfi", "-i", tone(0.05, 48000, 997)}, stereo16)},
        {"b_300ms.wav", with({"-f", "lavfi", "-i", tone(0.3, 48000, 440)}, stereo16)},
        {"c_1s.wav",
         with({"-f", "lavfi", "-i", tone(1.0, 48000, 3000), "-af", "volume=-6dB"}, stereo16)},
        {"d_silent.wav",
         with({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "1.2"}, stereo16)},
        {"e_2500ms.flac",
         {"-f", "lavfi", "-i", "anoisesrc=d=2.5:c=pink:a=0.3:r=48000:seed=5", "-ac", "2", "-c:a",
          "flac"}},
        {"f_3s.wav", with({"-f", "lavfi", "-i", tone(3.0, 48000, 200)}, stereo16)},
        // 24-bit at 44.1 kHz, carried to FFmpeg as floats.
        {"g_24bit.wav",
         {"-f", "lavfi", "-i", tone(0.7, 44100, 1200), "-ac", "2", "-c:a", "pcm_s24le"}},
        {"h_24bit.wav",
         {"-f", "lavfi", "-i", "anoisesrc=d=1.3:a=0.5:r=44100:seed=9", "-ac", "2", "-c:a",
          "pcm_s24le"}},
        // Floating-point samples, read twice (their peak is known only once read).
        {"i_float.wav",
         {"-f", "lavfi", "-i", tone(0.45, 48000, 5000), "-ac", "2", "-c:a", "pcm_f32le"}},
        {"j_float.wav",
         {"-f", "lavfi", "-i", tone(1.1, 48000, 60), "-ac", "2", "-c:a", "pcm_f32le"}},
        // 5.1 with its speakers named: the surround channels weigh more, the LFE nothing.
        {"k_surround.wav",
         {"-f", "lavfi", "-i",
          "aevalsrc=exprs=0.2*sin(2*PI*500*t)|0.1*sin(2*PI*700*t)|0.3*sin(2*PI*900*t)|"
          "0.5*sin(2*PI*50*t)|0.2*sin(2*PI*1500*t)|0.25*sin(2*PI*2500*t):c=5.1(side):s=48000:d="
          "0.9",
          "-c:a", "pcm_s16le"}},
        {"l_surround.wav",
         {"-f", "lavfi", "-i",
          "aevalsrc=exprs=0.1*sin(2*PI*300*t)|0|0.3*sin(2*PI*800*t)|0|0.4*sin(2*PI*1000*t)|"
          "0.05*sin(2*PI*4000*t):c=5.1(side):s=48000:d=1.7",
          "-c:a", "pcm_s16le"}},
        // Carried as floats too, like the float files and the first FLAC (FFmpeg's FLAC of noise
        // holds 24 bits): it joins them rather than its 16-bit neighbours.
        {"m_1500ms.flac",
         {"-f", "lavfi", "-i", "anoisesrc=d=1.5:c=brown:a=0.4:r=48000:seed=11", "-ac", "2", "-c:a",
          "flac"}},
    };
}

struct SharedScan : testing::measure_fixture {
    // Writes the files and gives their paths in order.
    std::vector<std::string> make_files(const std::vector<short_file>& table) {
        std::vector<std::string> paths;
        for (const short_file& file : table) {
            std::vector<std::string> arguments{"-nostdin", "-v", "error", "-y"};
            arguments.insert(arguments.end(), file.generator.begin(), file.generator.end());
            arguments.push_back(files / file.name);
            testing::run_ffmpeg_or_fail(arguments);
            paths.push_back(files / file.name);
        }
        return paths;
    }

#ifndef _WIN32
    // A stand-in ffmpeg first on PATH that counts its loudness scans and hands every call on.
    std::string count_scans() {
        const std::string folder = files / "bin";
        std::filesystem::create_directory(folder);
        testing::write_script(
            folder + "/ffmpeg",
            "for arg; do [ \"$arg\" = pipe:0 ] && echo \"$*\" | cut -c1-200 >> '" +
                (files / "scans.txt") + "'; done\nexec '" + testing::find_program("ffmpeg") +
                "' \"$@\"");
        return folder;
    }
    int counted_scans() {
        return static_cast<int>(
            testing::split_lines(testing::read_text_file(files / "scans.txt")).size());
    }
#endif

    // Measures the files together: no word on standard error, no temporary file left.
    std::vector<file_outcome> measure_together(const std::vector<std::string>& paths,
                                               const measurement_settings& settings) {
        ::testing::internal::CaptureStderr();
        std::vector<file_outcome> together = analyze_audio_files(paths, {}, settings);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(testing::list_folder(temp.path.string()).empty());
        EXPECT_EQ(together.size(), paths.size());
        return together;
    }

    // Every outcome equals the file's measured alone, and every figure FFmpeg's own scan of it.
    void expect_as_alone(const std::vector<std::string>& paths,
                         const std::vector<file_outcome>& together,
                         const measurement_settings& settings) {
        ASSERT_EQ(together.size(), paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            // Compared as a worker sends them, every double by its bits: a figure that is not a
            // number (a short file's noise floor) is the same on both sides.
            const file_outcome alone = analyze_audio_file(paths[i], {}, settings);
            EXPECT_EQ(encode_outcome(together[i]), encode_outcome(alone));
            EXPECT_EQ(together[i].error, alone.error);
            // FFmpeg's reference scan knows no dual mono: the lone measurement is held to it.
            if (!together[i].result || settings.dual_mono) {
                continue;
            }
            const AnalysisResult& result = *together[i].result;
            const testing::ffmpeg_scan reference = scan_with_ffmpeg(paths[i]);
            if (!result.below_absolute_gate) {
                EXPECT_TRUE(
                    agrees_with_ffmpeg(result.lufs, reference, scan_figure::integrated_lufs, 0.1));
            }
            EXPECT_TRUE(
                agrees_with_ffmpeg(result.lra, reference, scan_figure::loudness_range_lu, 0.1));
            EXPECT_TRUE(agrees_with_ffmpeg(result.true_peak_db, reference,
                                           scan_figure::true_peak_dbtp, 0.1));
        }
    }
};

TEST_F(SharedScan, EveryFileOfAGroupMeasuresAsFfmpegScansItAlone) {
    const std::vector<std::string> paths = make_files(list_short_files());
#ifndef _WIN32
    const testing::scoped_env path{"PATH", count_scans() + ":" + std::getenv("PATH")};
#endif
    const std::vector<file_outcome> together = measure_together(paths, {});
#ifndef _WIN32
    // One scan for each of the four stream formats (16-bit stereo; floats at 48 kHz; floats at
    // 44.1 kHz; 5.1), and one more for each file whose share
    // gave no figures (the silent file's peak is no number), measured alone to say why.
    const auto failed = std::count_if(together.begin(), together.end(),
                                      [](const file_outcome& outcome) { return !outcome.result; });
    EXPECT_EQ(counted_scans(), 4 + failed) << testing::read_text_file(files / "scans.txt");
#endif
    expect_as_alone(paths, together, {});
}

TEST_F(SharedScan, ProfilesAndDualMonoAreEachFilesOwn) {
    const std::vector<std::string> paths = make_files({
        {"mono_a.wav",
         {"-f", "lavfi", "-i", "sine=f=440:d=0.35:sample_rate=48000", "-c:a", "pcm_s16le"}},
        {"mono_b.wav",
         {"-f", "lavfi", "-i", "sine=f=1000:d=1.6:sample_rate=48000", "-c:a", "pcm_s16le"}},
        {"mono_c.flac",
         {"-f", "lavfi", "-i", "anoisesrc=d=2:a=0.4:r=48000:seed=2", "-c:a", "flac"}},
    });
    const measurement_settings settings{.dual_mono = true, .profile = true};
    const std::vector<file_outcome> together = measure_together(paths, settings);
    for (const file_outcome& outcome : together) {
        EXPECT_TRUE(outcome.result && outcome.profile) << outcome.error;
    }
    expect_as_alone(paths, together, settings);
}

TEST(SplitInstanceReports, TakesEachInstancesLinesAndItsLastSummary) {
    const std::string summary =
        "  Integrated loudness:\n    I:         {} LUFS\n"
        "    Threshold: -30.0 LUFS\n\n  True peak:\n    Peak:      {} dBFS\n";
    const std::string output =
        "[ebur128@f1 @ 0x1] Summary:\n\n" + fmt::format(fmt::runtime(summary), "-70.0", "-inf") +
        "[ebur128@f0 @ 0x2] Summary:\n\n" + fmt::format(fmt::runtime(summary), "-70.0", "-inf") +
        "Stream mapping:\n"
        "[ebur128@f0 @ 0x3] t: 0.1 M: -20.0 S: -20.0 I: -20.0 LUFS TPK: -3.0 dBFS\n"
        "[ebur128@f1 @ 0x4] t: 0.1 M: -30.0 S: -30.0 I: -30.0 LUFS TPK: -9.0 dBFS\n"
        "[ebur128@f12 @ 0x5] t: 0.1 M: -40.0 S: -40.0 I: -40.0 LUFS TPK: -1.0 dBFS\n"
        "size=N/A time=00:00:01.00\n"
        "[ebur128@f1 @ 0x4] Summary:\n\n" +
        fmt::format(fmt::runtime(summary), "-30.0", "-9.0") + "[ebur128@f0 @ 0x3] Summary:\n\n" +
        fmt::format(fmt::runtime(summary), "-20.0", "-3.0");
    const std::vector<std::string> reports = split_instance_reports(output, 3);
    ASSERT_EQ(reports.size(), 3U);
    EXPECT_EQ(extract_lufs_from_ffmpeg(reports[0]), -20.0);
    EXPECT_EQ(extract_true_peak_from_ffmpeg(reports[0]), -3.0);
    EXPECT_EQ(extract_lufs_from_ffmpeg(reports[1]), -30.0);
    EXPECT_EQ(extract_true_peak_from_ffmpeg(reports[1]), -9.0);
    EXPECT_EQ(reports[1].find("f0"), std::string::npos);
    EXPECT_EQ(reports[1].find("size="), std::string::npos);
    // An instance that wrote no summary has no report, whatever frame lines it wrote.
    EXPECT_EQ(reports[2], "");
    EXPECT_EQ(split_instance_reports("[ebur128@f0 @ 0x3] t: 0.1 TPK: -3.0 dBFS\n", 1),
              std::vector<std::string>{""});
}

}  // namespace
}  // namespace sonquill

// A group's filters stay within what one long file's scan holds: fewer files the more samples
// each filter's window keeps, and never none.
TEST(SharedScanGroupSize, ShrinksWithTheSamplesEachFilterHolds) {
    struct size_case {
        int channels;
        int sample_rate;
        std::size_t files;
    };
    const std::vector<size_case> cases{{2, 44100, 15}, {1, 48000, 23}, {6, 48000, 6},
                                       {2, 96000, 8},  {1, 8000, 43},  {8, 384000, 1}};
    for (const size_case& c : cases) {
        EXPECT_EQ(sonquill::get_shared_scan_group_files(c.channels, c.sample_rate), c.files)
            << c.channels << " channels at " << c.sample_rate << " Hz";
    }
}
