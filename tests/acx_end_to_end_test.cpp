// An audiobook narrator's chapters judged by the acx preset end to end: each figure a failing
// rule names held to FFmpeg's own reading of the file (astats, ffprobe).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "os/process.h"
#include "test_support.h"

namespace sonquill {
namespace {

using testing::scoped_temp_dir;

// What FFmpeg's astats gives over the whole mono file: its peak and RMS level in dB.
struct astats_levels {
    double peak_db = 0.0;
    double rms_db = 0.0;
};

astats_levels measure_with_astats(const std::string& path) {
    const process_output result = run_process(
        {"ffmpeg", "-hide_banner", "-nostats", "-i", "file:" + path, "-af",
         "astats=measure_perchannel=none:measure_overall=Peak_level+RMS_level", "-f", "null", "-"},
        std::chrono::seconds(120));
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    const std::string& text = result.standard_error;
    const auto value_after = [&](const std::string& label) {
        const std::size_t at = text.rfind(label);
        EXPECT_NE(at, std::string::npos) << label << "\n" << text;
        return at == std::string::npos ? NAN
                                       : std::strtod(text.c_str() + at + label.size(), nullptr);
    };
    return {value_after("Peak level dB: "), value_after("RMS level dB: ")};
}

std::int64_t probe_bit_rate(const std::string& path) {
    const nlohmann::json probed = testing::probe_with_ffprobe(path, "stream=bit_rate");
    return std::stoll(probed["streams"][0].value("bit_rate", "0"));
}

// The number after `label` in a verdict line.
double read_figure(const std::string& line, const std::string& label) {
    const std::size_t at = line.find(label);
    return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + label.size(), nullptr);
}

// Chapters made by FFmpeg from 220 Hz bursts, one second on and one off, over uniform noise at a
// known level (its RMS is its amplitude over the root of 3; FFmpeg spreads a mono signal over two
// channels 3 dB down, so the two-channel ones start louder): a 192 kbit/s constant-rate mono MP3
// at 44.1 kHz that meets every rule, one chapter that breaks each rule, and a WAV whose format no
// MP3 rule concerns. acx states no loudness: the JSON's target has no level and no file a gain, and
// the report draws no target band.
TEST(AcxEndToEnd, EachChapterIsJudgedByEveryRuleOfTheStore) {
    scoped_temp_dir dir;
    struct chapter {
        std::string name;
        double tone;
        double noise_db;
        double click;
        std::vector<std::string> encoding;  // after the signal's rate
        int sample_rate = 44100;
        std::string verdict;  // a pattern of the line
    };
    const std::vector<std::string> cbr192{"-c:a", "libmp3lame", "-b:a", "192k"};
    const std::vector<chapter> chapters{
        {"pass.mp3", 0.2, -70.0, 0.0, cbr192, 44100, R"(PASS pass\.mp3)"},
        {"quiet.mp3", 0.1, -70.0, 0.0, cbr192, 44100,
         R"(FAIL quiet\.mp3: RMS -2\d\.\d dB below -23)"},
        {"peak.mp3", 0.2, -70.0, 0.9, cbr192, 44100,
         R"(FAIL peak\.mp3: sample peak -?\d\.\d dBFS above -3)"},
        {"noisy.mp3", 0.2, -52.0, 0.0, cbr192, 44100,
         R"(FAIL noisy\.mp3: noise floor -5[123]\.\d dB above -60)"},
        {"low-rate.mp3",
         0.2,
         -70.0,
         0.0,
         {"-c:a", "libmp3lame", "-b:a", "128k"},
         44100,
         R"(FAIL low-rate\.mp3: bit rate 128 kbit/s below 192)"},
        {"average-rate.mp3",
         0.2,
         -70.0,
         0.0,
         {"-c:a", "libmp3lame", "-abr", "1", "-b:a", "256k"},
         44100,
         R"(FAIL average-rate\.mp3: variable bit rate)"},
        {"rate48.mp3", 0.2, -70.0, 0.0, cbr192, 48000,
         R"(FAIL rate48\.mp3: sample rate 48000 Hz, not 44100)"},
        {"stereo.mp3",
         0.28,
         -70.0,
         0.0,
         {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "192k"},
         44100,
         R"(FAIL stereo\.mp3: 2 channels, not mono)"},
        {"master.wav",
         0.28,
         -70.0,
         0.0,
         {"-ac", "2", "-c:a", "pcm_s24le"},
         48000,
         R"(PASS master\.wav)"},
    };
    for (const chapter& made : chapters) {
        const double noise = std::pow(10.0, made.noise_db / 20.0) * std::sqrt(3.0);
        std::vector<std::string> args{
            "-f", "lavfi", "-i",
            fmt::format(
                "aevalsrc={}*sin(2*PI*220*t)*lt(mod(t\\,2)\\,1)+{}*(2*random(0)-1)+{}*eq(n\\,"
                "60000):s={}:d=8",
                made.tone, noise, made.click, made.sample_rate)};
        args.insert(args.end(), made.encoding.begin(), made.encoding.end());
        args.push_back("file:" + (dir / made.name));
        testing::run_ffmpeg_or_fail(args);
    }
    const std::string json_path = dir / "book.json";
    const std::string report_path = dir / "book.html";
    // No --formats: a target with MP3 rules looks for MP3 files as well.
    const process_output output =
        testing::run_sonquill({"--no-pause", "--target", "acx", "--json", json_path, "--report",
                               report_path, dir.path.string()});
    EXPECT_EQ(output.exit_status, 4) << output.standard_error;
    const std::vector<std::string> lines = testing::split_lines(output.standard_output);
    const auto find_line = [&](const std::string& start) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with(start);
        });
        return found == lines.end() ? std::string() : *found;
    };
    for (const chapter& made : chapters) {
        SCOPED_TRACE(made.name);
        const std::string line = find_line("PASS " + made.name) + find_line("FAIL " + made.name);
        EXPECT_TRUE(std::regex_match(line, std::regex(made.verdict))) << line << "\n"
                                                                      << output.standard_output;
    }
    // The figures the verdicts name are FFmpeg's.
    const astats_levels quiet = measure_with_astats(dir / "quiet.mp3");
    EXPECT_NEAR(read_figure(find_line("FAIL quiet.mp3"), "RMS "), quiet.rms_db, 0.15);
    const astats_levels peak = measure_with_astats(dir / "peak.mp3");
    EXPECT_NEAR(read_figure(find_line("FAIL peak.mp3"), "sample peak "), peak.peak_db, 0.15);
    const astats_levels pass = measure_with_astats(dir / "pass.mp3");
    EXPECT_GE(pass.rms_db, -23.0);
    EXPECT_LE(pass.rms_db, -18.0);
    EXPECT_LE(pass.peak_db, -3.0);
    EXPECT_EQ(read_figure(find_line("FAIL low-rate.mp3"), "bit rate "),
              static_cast<double>(probe_bit_rate(dir / "low-rate.mp3") / 1000));
    EXPECT_GT(probe_bit_rate(dir / "average-rate.mp3"), 192'000);
    EXPECT_EQ(find_line("Target: acx "),
              "Target: acx (loudness not judged, no true-peak limit, RMS -23.0 to -18.0 dB, sample "
              "peak at most -3.0 dBFS, noise floor at most -60.0 dB, MP3 files: bit rate at least "
              "192 kbit/s, constant bit rate, 44100 Hz, mono)");
    EXPECT_EQ(find_line("2 of 9 files meet the target."), "2 of 9 files meet the target.");

    const nlohmann::json json = nlohmann::json::parse(testing::read_text_file(json_path));
    EXPECT_EQ(json["target"]["name"], "acx");
    EXPECT_TRUE(json["target"]["integrated_lufs"].is_null());
    for (const nlohmann::json& entry : json["files"]) {
        EXPECT_TRUE(entry["gain_to_target_db"].is_null()) << entry["file"];
        EXPECT_EQ(entry["target_met"],
                  entry["file"] == "pass.mp3" || entry["file"] == "master.wav");
    }
    const std::string page = testing::read_text_file(report_path);
    EXPECT_EQ(page.find("class=\"band\""), std::string::npos);
    EXPECT_EQ(page.find("Target and tolerance"), std::string::npos);
    EXPECT_NE(page.find("<b>7</b> missed the target"), std::string::npos);

    // A book of stereo files, which ACX takes too, judged by the same rules but mono, as options.
    const process_output stereo_book = testing::run_sonquill(
        {"--no-pause", "--target-lufs", "-20", "--tolerance", "20", "--rms-range", "-23:-18",
         "--max-sample-peak", "-3", "--max-noise-floor", "-60", "--mp3-min-bit-rate", "192",
         "--mp3-constant-bit-rate", "--mp3-sample-rate", "44100", dir / "stereo.mp3",
         dir / "low-rate.mp3", dir / "average-rate.mp3"});
    EXPECT_EQ(stereo_book.exit_status, 4) << stereo_book.standard_error;
    for (const std::string line :
         {"PASS stereo.mp3", "FAIL low-rate.mp3: bit rate 128 kbit/s below 192",
          "FAIL average-rate.mp3: variable bit rate", "1 of 3 files meet the target."}) {
        EXPECT_NE(stereo_book.standard_output.find("\n" + line + "\n"), std::string::npos)
            << line << "\n"
            << stereo_book.standard_output;
    }
}

}  // namespace
}  // namespace sonquill
