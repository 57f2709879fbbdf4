#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "measure/measure.h"
#include "test_support.h"

namespace sonquill {
namespace {

using testing::channel_signal;
using testing::scoped_temp_dir;
using testing::write_test_audio;

// Every measurement runs with its own temporary directory, checked empty afterwards.
struct Measure : ::testing::Test {
    scoped_temp_dir files;
    scoped_temp_dir temp;
    testing::scoped_env tmpdir{"TMPDIR", temp.path.string()};

    std::optional<AnalysisResult> measure(const std::string& path, std::string* report = nullptr) {
        ::testing::internal::CaptureStderr();
        auto result = analyze_audio_file(path);
        const std::string error_output = ::testing::internal::GetCapturedStderr();
        if (report != nullptr) {
            *report = error_output;
        }
        EXPECT_TRUE(testing::list_folder(temp.path.string()).empty()) << "temporary file left";
        return result;
    }
};

constexpr double negative_infinity = -std::numeric_limits<double>::infinity();

TEST_F(Measure, RmsOfTheMonoMix) {
    struct sample {
        std::string name;
        std::vector<channel_signal> channels;
        int format;
        double rms_db;
    };
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const int flac24 = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    const std::vector<sample> samples{
        {"mono.wav", {{1.0}}, wav16, -3.0},
        {"stereo.flac", {{1.0}, {1.0}}, flac24, -3.0},
        {"left-only.wav", {{1.0}, {0.0}}, wav16, -9.0},
        {"opposite.wav", {{0.5}, {-0.5}}, wav16, negative_infinity},
    };
    for (const auto& [name, channels, format, rms_db] : samples) {
        write_test_audio(files / name, channels, 3.0, 44100, format);
        const auto result = measure(files / name);
        ASSERT_TRUE(result) << name;
        EXPECT_EQ(result->file, name);
        EXPECT_EQ(result->rms_db, rms_db) << name;
    }
}

TEST_F(Measure, LoudnessOfAKnownSineAfterDcRemoval) {
    // A 1 kHz sine at -20 dBFS in both channels reads -20 LUFS (+3 dB for two channels, -3 dB
    // for the sine's RMS); a constant offset must not change loudness or peak.
    const double amplitude = std::pow(10.0, -20.0 / 20.0);
    write_test_audio(files / "plain.wav", {{amplitude}, {amplitude}}, 5.0);
    write_test_audio(files / "offset.wav", {{amplitude, 1000.0, 0.3}, {amplitude, 1000.0, -0.2}},
                     5.0);
    const auto plain = measure(files / "plain.wav");
    const auto offset = measure(files / "offset.wav");
    ASSERT_TRUE(plain && offset);
    EXPECT_NEAR(plain->lufs, -20.0, 0.2);
    EXPECT_NEAR(plain->true_peak_db, -20.0, 0.2);
    EXPECT_EQ(plain->lra, 0.0);
    EXPECT_EQ(offset->lufs, plain->lufs);
    EXPECT_EQ(offset->true_peak_db, plain->true_peak_db);
}

TEST_F(Measure, FloatOversAreMeasuredNotClipped) {
    // A float master peaking at +3 dBFS: a 16-bit intermediate would clip it to about 0 dBTP.
    const double amplitude = std::pow(10.0, 3.0 / 20.0);
    write_test_audio(files / "hot.wav", {{amplitude}, {amplitude}}, 3.0, 48000,
                     SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const auto result = measure(files / "hot.wav");
    ASSERT_TRUE(result);
    EXPECT_NEAR(result->true_peak_db, 3.0, 0.2);
    EXPECT_NEAR(result->lufs, 3.0, 0.2);
}

TEST_F(Measure, SilenceFailsWithTheTruePeakMessage) {
    write_test_audio(files / "silence.wav", {{0.0}, {0.0}}, 2.0);
    std::string report;
    EXPECT_FALSE(measure(files / "silence.wav", &report));
    EXPECT_TRUE(report.starts_with("Error: Failed to process " + (files / "silence.wav") +
                                   " - FFmpeg measurement failed: True Peak value not found in "
                                   "FFmpeg output\n"))
        << report;
}

TEST_F(Measure, ExtensionDecidesTheLoader) {
    const std::vector<std::pair<std::string, std::string>> samples{
        {"a.wav", ".wav"}, {"b.M4A", ".m4a"},  {".m4a", ""},
        {"..m4a", ""},     {"dir.x/name", ""}, {"a.b.Flac", ".flac"},
    };
    for (const auto& [path, extension] : samples) {
        EXPECT_EQ(get_loader_extension(path), extension) << path;
    }
}

}  // namespace
}  // namespace sonquill
