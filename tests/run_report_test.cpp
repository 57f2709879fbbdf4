// The records of a run as the target section, the CSV file and the JSON file show them.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports/block_loudness_json.h"
#include "exports/csv_report.h"
#include "exports/json_import.h"
#include "exports/json_report.h"
#include "measure/ffmpeg_report.h"
#include "results/run_report.h"
#include "results/targets.h"
#include "test_support.h"
#include "util/time_text.h"

namespace sonquill {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

AnalysisResult make_result(double lufs, double true_peak) {
    return AnalysisResult{"x.wav", -20.0, lufs, true_peak, 3.0};
}

TEST(Targets, VerdictsCountTheEdgesAsMet) {
    const delivery_target ebu = *find_target_preset("ebu-r128");
    const delivery_target tight{"custom", -23.0, 0.1, std::nullopt, std::nullopt, {}};
    const delivery_target s1 = *find_target_preset("ebu-r128-s1");
    const delivery_target production = *find_target_preset("ebu-r128-production");
    const delivery_target speech = *find_target_preset("aes-td1008-speech");
    struct sample {
        delivery_target target;
        double lufs;
        double true_peak;
        double max_short_term;
        bool met;
        std::string reason;  // as the target section words it
        double gain;
        double peak_after_gain;
    };
    const std::vector<sample> samples{
        {ebu, -23.0, -1.0, -10.0, true, "", 0.0, -1.0},
        {ebu, -22.5, -3.0, -10.0, true, "", -0.5, -3.5},
        {ebu, -23.5, -3.0, -10.0, true, "", 0.5, -2.5},
        {ebu, -22.4, -3.0, -10.0, false, "too loud by 0.6 LU", -0.6, -3.6},
        {ebu, -23.6, -3.0, -10.0, false, "too quiet by 0.6 LU", 0.6, -2.4},
        {ebu, -23.0, -0.9, -10.0, false, "true peak over the limit by 0.1 dB", 0.0, -0.9},
        {ebu, -20.0, 0.5, -10.0, false, "too loud by 3.0 LU, true peak over the limit by 1.5 dB",
         -3.0, -2.5},
        // -23.1 - -23.0 is a binary hair above 0.1.
        {tight, -23.1, 2.0, -10.0, true, "", 0.1, 2.1},
        {tight, -22.9, 2.0, -10.0, true, "", -0.1, 1.9},
        {tight, -22.8, 2.0, -10.0, false, "too loud by 0.2 LU", -0.2, 1.8},
        // EBU R 128's production tolerance (docs/targets.md): what ebu-r128 refuses above.
        {production, -22.0, -1.0, -10.0, true, "", -1.0, -2.0},
        {production, -24.0, -3.0, -10.0, true, "", 1.0, -2.0},
        {production, -21.9, -3.0, -10.0, false, "too loud by 1.1 LU", -1.1, -4.1},
        {production, -23.0, -0.9, -10.0, false, "true peak over the limit by 0.1 dB", 0.0, -0.9},
        // AES TD1008 for speech: -18 LUFS +/- 2 LU, true peak at most -1 dBTP.
        {speech, -16.0, -1.0, -10.0, true, "", -2.0, -3.0},
        {speech, -20.0, -5.0, -10.0, true, "", 2.0, -3.0},
        {speech, -20.1, -5.0, -10.0, false, "too quiet by 2.1 LU", 2.1, -2.9},
        {speech, -18.0, -0.5, -10.0, false, "true peak over the limit by 0.5 dB", 0.0, -0.5},
        // The short-term ceiling: its edge is met, a file too short to have a value meets it.
        {s1, -23.0, -2.0, -18.0, true, "", 0.0, -2.0},
        {s1, -23.0, -2.0, -inf, true, "", 0.0, -2.0},
        {s1, -23.0, -2.0, -17.9, false, "short-term loudness over the limit by 0.1 LU", 0.0, -2.0},
        {s1, -21.0, 0.0, -15.5, false,
         "too loud by 2.0 LU, true peak over the limit by 1.0 dB, short-term loudness over the "
         "limit by 2.5 LU",
         -2.0, -2.0},
    };
    for (const auto& [target, lufs, true_peak, max_short_term, met, reason, gain, peak_after_gain] :
         samples) {
        const std::string shown = describe_target(target) + " at " + std::to_string(lufs);
        loudness_profile profile;
        profile.max_short_term_lufs = max_short_term;
        file_report file{"/m/x.wav", "x.wav", make_result(lufs, true_peak),
                         "",         profile, std::nullopt};
        file.verdict = evaluate_target(target, *file.result, file.profile);
        EXPECT_EQ(file.verdict->met, met) << shown;
        EXPECT_EQ(file.verdict->gain_to_target_db, gain) << shown;
        EXPECT_EQ(file.verdict->true_peak_after_gain_dbtp, peak_after_gain) << shown;
        const std::string line = format_target_section(target, {file})[1];
        EXPECT_EQ(line, met ? "PASS x.wav" : "FAIL x.wav: " + reason) << shown;
    }
}

// The RMS range, sample-peak and noise-floor rules, named one by one after the loudness reasons;
// their edges count as met, and a figure that was not measured fails its rule.
TEST(Targets, LevelRulesNameEveryFailingRule) {
    delivery_target book{"custom", -20.0, 20.0, std::nullopt, std::nullopt, {}};
    book.levels = {-23.0, -18.0, -3.0, -60.0};
    delivery_target peak_only = book;
    peak_only.levels = {std::nullopt, std::nullopt, -1.0, std::nullopt};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct sample {
        delivery_target target;
        double rms;
        std::vector<double> channel_peaks;
        double noise_floor;
        std::string reason;  // empty when met
    };
    const std::vector<sample> samples{
        {book, -20.0, {-6.0}, -70.0, ""},
        {book, -23.0, {-3.0, -9.0}, -60.0, ""},  // every edge met
        {book, -18.0, {-4.0}, -60.0, ""},
        {book, -23.1, {-4.0}, -70.0, "RMS -23.1 dB below -23"},
        {book, -17.9, {-4.0}, -70.0, "RMS -17.9 dB above -18"},
        {book,
         -24.1,
         {-9.0, -2.9},
         -70.0,
         "RMS -24.1 dB below -23, sample peak -2.9 dBFS above -3"},
        {book, -20.0, {-6.0}, -52.7, "noise floor -52.7 dB above -60"},
        {book, -20.0, {-6.0}, nan, "noise floor not measured"},
        {book, -20.0, {}, -70.0, "sample peak not measured, noise floor not measured"},
        {book, -inf, {-inf}, nan, "RMS -inf dB below -23, noise floor not measured"},
        {book,
         -15.0,
         {-0.5},
         -40.0,
         "RMS -15.0 dB above -18, sample peak -0.5 dBFS above -3, noise floor -40.0 dB above -60"},
        {peak_only, -10.0, {-1.0}, -10.0, ""},
        {peak_only, -10.0, {-0.9}, -10.0, "sample peak -0.9 dBFS above -1"},
    };
    for (const auto& [target, rms, channel_peaks, noise_floor, reason] : samples) {
        AnalysisResult result = make_result(-20.0, -5.0);
        result.rms_db = rms;
        for (const double peak : channel_peaks) {
            result.per_channel.channels.emplace_back().sample_peak_dbfs = peak;
        }
        result.per_channel.noise_floor_db = noise_floor;
        const target_verdict verdict = evaluate_target(target, result);
        EXPECT_EQ(verdict.met, reason.empty()) << reason;
        EXPECT_EQ(describe_target_failure(verdict), reason);
    }
    EXPECT_EQ(describe_target(book),
              "custom (-20.0 LUFS +/- 20.0 LU, no true-peak limit, RMS -23.0 to -18.0 dB, sample "
              "peak at most -3.0 dBFS, noise floor at most -60.0 dB)");
    // A loudness reason comes first.
    book.tolerance_lu = 1.0;
    AnalysisResult loud = make_result(-16.0, -5.0);
    loud.per_channel.channels.emplace_back().sample_peak_dbfs = -2.0;
    loud.per_channel.noise_floor_db = -70.0;
    EXPECT_EQ(describe_target_failure(evaluate_target(book, loud)),
              "too loud by 4.0 LU, sample peak -2.0 dBFS above -3");
}

// The acx preset: its level rules, and for an MP3 file its bit rate, constant bit rate, sample
// rate and one channel, each failing rule named after the level rules; a fact the file does not
// state fails its rule as not known; a file of another codec is held to the level rules alone.
// It judges no loudness, so a file too short or too quiet to gate is judged by its rules and
// has no gain to the target.
TEST(Targets, AcxJudgesLevelsAndAnMp3FilesFormat) {
    const delivery_target acx = *find_target_preset("acx");
    EXPECT_FALSE(acx.integrated_lufs);
    struct sample {
        const char* format;
        std::optional<std::int64_t> bit_rate;
        std::optional<bool> constant;
        int sample_rate;
        int channels;
        double rms;
        std::string reason;  // empty when met
    };
    const std::vector<sample> samples{
        {"mp3", 192'000, true, 44100, 1, -20.0, ""},
        {"mp3", 320'000, true, 44100, 1, -20.0, ""},
        {"mp3", 128'000, true, 44100, 1, -20.0, "bit rate 128 kbit/s below 192"},
        {"mp3", 191'600, true, 44100, 1, -20.0, "bit rate 191 kbit/s below 192"},
        {"mp3", 192'000, false, 44100, 1, -20.0, "variable bit rate"},
        {"mp3", 192'000, true, 48000, 1, -20.0, "sample rate 48000 Hz, not 44100"},
        {"mp3", 192'000, true, 44100, 2, -20.0, "2 channels, not mono"},
        {"mp3", std::nullopt, std::nullopt, 44100, 1, -20.0,
         "bit rate not known, constant bit rate not known"},
        {"mp3", 96'000, false, 22050, 2, -24.1,
         "RMS -24.1 dB below -23, bit rate 96 kbit/s below 192, variable bit rate, sample rate "
         "22050 Hz, not 44100, 2 channels, not mono"},
        // Not an MP3: its own format is no concern of the MP3 rules.
        {"pcm_s24le", 6'912'000, true, 96000, 2, -20.0, ""},
        {"flac", std::nullopt, false, 48000, 2, -17.0, "RMS -17.0 dB above -18"},
    };
    for (const auto& [format, bit_rate, constant, sample_rate, channels, rms, reason] : samples) {
        AnalysisResult result = make_result(-22.0, -5.0);
        result.format = format;
        result.bit_rate_bps = bit_rate;
        result.constant_bit_rate = constant;
        result.sample_rate_hz = sample_rate;
        result.channels = channels;
        result.rms_db = rms;
        result.duration_seconds = 10.0;
        result.per_channel.channels.emplace_back().sample_peak_dbfs = -4.0;
        result.per_channel.noise_floor_db = -65.0;
        const target_verdict verdict = evaluate_target(acx, result);
        EXPECT_EQ(verdict.met, reason.empty()) << reason;
        EXPECT_EQ(describe_target_failure(verdict), reason);
        EXPECT_TRUE(std::isnan(verdict.gain_to_target_db));
        EXPECT_TRUE(std::isnan(verdict.true_peak_after_gain_dbtp));
    }
    // Neither too short nor below the gate counts without a loudness to judge.
    AnalysisResult sting = make_result(-70.0, -5.0);
    sting.format = "pcm_s16le";
    sting.duration_seconds = 0.3;
    sting.per_channel.channels.emplace_back().sample_peak_dbfs = -4.0;
    sting.per_channel.noise_floor_db = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(describe_target_failure(evaluate_target(acx, sting)), "noise floor not measured");
    sting.per_channel.noise_floor_db = -80.0;
    sting.below_absolute_gate = true;
    EXPECT_TRUE(evaluate_target(acx, sting).met);
    EXPECT_EQ(describe_target(acx),
              "acx (loudness not judged, no true-peak limit, RMS -23.0 to -18.0 dB, sample peak at "
              "most -3.0 dBFS, noise floor at most -60.0 dB, MP3 files: bit rate at least 192 "
              "kbit/s, constant bit rate, 44100 Hz, mono)");
    // With a level given (--target-lufs), acx judges the loudness too, first.
    delivery_target with_level = acx;
    with_level.integrated_lufs = -20.0;
    with_level.tolerance_lu = 1.0;
    AnalysisResult quiet = make_result(-22.0, -5.0);
    quiet.format = "mp3";
    quiet.bit_rate_bps = 192'000;
    quiet.constant_bit_rate = false;
    quiet.sample_rate_hz = 44100;
    quiet.channels = 1;
    quiet.duration_seconds = 10.0;
    quiet.per_channel.channels.emplace_back().sample_peak_dbfs = -4.0;
    quiet.per_channel.noise_floor_db = -65.0;
    const target_verdict verdict = evaluate_target(with_level, quiet);
    EXPECT_EQ(describe_target_failure(verdict), "too quiet by 2.0 LU, variable bit rate");
    EXPECT_EQ(verdict.gain_to_target_db, 2.0);
}

TEST(Targets, SectionListsEveryFileAndCountsTheUnmeasuredAsMissing) {
    const delivery_target target{"custom", -16.0, 1.0, std::nullopt, std::nullopt, {}};
    std::vector<file_report> files{
        {"/m/b.wav", "b.wav", make_result(-16.4, 1.0), "", std::nullopt, std::nullopt},
        {"/m/a.wav", "a.wav", std::nullopt, "Failed to load", std::nullopt, std::nullopt},
        {"/m/c.wav", "c.wav", make_result(-12.0, -1.0), "", std::nullopt, std::nullopt},
    };
    for (file_report& file : files) {
        if (file.result) {
            file.verdict = evaluate_target(target, *file.result);
        }
    }
    EXPECT_EQ(format_target_section(target, files),
              (std::vector<std::string>{
                  "Target: custom (-16.0 LUFS +/- 1.0 LU, no true-peak limit)",
                  "PASS b.wav",
                  "FAIL a.wav: not measured",
                  "FAIL c.wav: too loud by 4.0 LU",
                  "1 of 3 files meet the target.",
              }));
    EXPECT_EQ(describe_target(*find_target_preset("atsc-a85")),
              "atsc-a85 (-24.0 LUFS +/- 2.0 LU, true peak at most -2.0 dBTP)");
    EXPECT_EQ(describe_target({"custom", -23.25, 0.75, -1.5, std::nullopt, {}}),
              "custom (-23.25 LUFS +/- 0.75 LU, true peak at most -1.5 dBTP)");
    EXPECT_EQ(describe_target(*find_target_preset("ebu-r128-s1")),
              "ebu-r128-s1 (-23.0 LUFS +/- 0.5 LU, true peak at most -1.0 dBTP, short-term "
              "loudness at most -18.0 LUFS)");
    EXPECT_FALSE(find_target_preset("EBU-R128"));
}

TEST(FailureMessages, OneLineKeepsTheReasonAndDropsFfmpegsBanner) {
    const std::vector<std::pair<std::string, std::string>> samples{
        {"", ""},
        {"FFmpeg measurement failed: True Peak value not found in FFmpeg output",
         "FFmpeg measurement failed: True Peak value not found in FFmpeg output"},
        {"Failed to load audio with FFmpeg: FFmpeg conversion failed: ffmpeg version 5.1.9 "
         "Copyright (c) 2000-2026\n  built with gcc 12\n  libavutil 57.\n"
         "file:/m/bad.wav: Invalid data found when processing input\n\n",
         "Failed to load audio with FFmpeg: FFmpeg conversion failed: file:/m/bad.wav: Invalid "
         "data found when processing input"},
        {"Cannot write temporary file /tmp/x.wav: disk full\r\ndetail",
         "Cannot write temporary "
         "file /tmp/x.wav: disk "
         "full"},
        {"\n\nFFmpeg execution failed: boom  \n", "FFmpeg execution failed: boom"},
    };
    for (const auto& [message, line] : samples) {
        EXPECT_EQ(make_one_line_error(message), line) << message;
    }
}

TEST(FailureMessages, FfmpegsCauseIsTheLineThatStatesIt) {
    const std::string banner =
        "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers\n"
        "  built with gcc 12 (Debian 12.2.0-14+deb12u1)\n"
        "  configuration: --prefix=/usr --enable-gnutls --disable-error-concealment\n"
        "  libavutil      57. 28.100 / 57. 28.100\n"
        "  libavcodec     59. 37.100 / 59. 37.100\n";
    const std::string prefix = "Failed to load audio with FFmpeg: FFmpeg conversion failed: ";
    // FFmpeg's standard error for each broken input, and the line that states the cause.
    const std::vector<std::pair<std::string, std::string>> samples{
        // A FLAC without a single frame.
        {"[flac @ 0x56127b4668c0] Format flac detected only with low score of 1, misdetection "
         "possible!\n"
         "[flac @ 0x56127b4668c0] Could not find codec parameters for stream 0 (Audio: flac, 0 "
         "channels): unspecified sample format\n"
         "Consider increasing the value for the 'analyzeduration' (0) and 'probesize' (5000000) "
         "options\n"
         "Input #0, flac, from 'file:/m/empty.flac':\n"
         "  Duration: N/A, bitrate: N/A\n"
         "  Stream #0:0: Audio: flac, 0 channels\n"
         "Output #0, wav, to '/tmp/sonquill-1.wav':\n"
         "Output file #0 does not contain any stream\n",
         "Could not find codec parameters for stream 0 (Audio: flac, 0 channels): unspecified "
         "sample format"},
        // Frames that do not decode: the first error, not the closing words or the progress.
        {"Input #0, flac, from 'file:/m/bad.flac':\n"
         "  Metadata:\n"
         "    title           : Error in the title\n"
         "  Stream #0:0: Audio: flac, 44100 Hz, stereo, s16\n"
         "Stream mapping:\n"
         "  Stream #0:0 -> #0:0 (flac (native) -> pcm_s16le (native))\n"
         "Press [q] to stop, [?] for help\n"
         "[flac @ 0x55d0c8a1e2c0] invalid sync code\n"
         "Error while decoding stream #0:0: Invalid data found when processing input\n"
         "size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x\n"
         "video:0kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB\n"
         "Conversion failed!\n",
         "invalid sync code"},
        {"file:/m/text.wav: Invalid data found when processing input\n",
         "file:/m/text.wav: Invalid data found when processing input"},
        // No line with an error's words: the last line that is not banner or closing words.
        {"[wav @ 0x1] Ignoring the data chunk's size\nConversion failed!\n",
         "Ignoring the data chunk's size"},
        // Nothing but the closing words: they are all there is.
        {"Conversion failed!\n", "Conversion failed!"},
        // A bracketed line that is no component prefix stays whole.
        {"[q] no such key\n", "[q] no such key"},
    };
    for (const auto& [output, line] : samples) {
        EXPECT_EQ(make_one_line_error(prefix + banner + output), prefix + line) << output;
    }
}

// What the exports say of a failed file: its cause in a reader's words, FFmpeg's line after a
// colon where it adds something, and nothing of the layers that passed the failure on.
TEST(FailureMessages, ExportsGiveTheCauseAPersonCanActOn) {
    struct failure_case {
        std::string error;  // the failure's one line, as the record keeps it
        std::optional<std::int64_t> size_bytes;
        std::string cause;
    };
    for (const auto& [error, size_bytes, cause] : std::vector<failure_case>{
             {"FFmpeg measurement failed: True Peak value not found in FFmpeg output", 960078,
              "Digital silence: nothing to measure"},
             {"Failed to load audio with FFmpeg: FFmpeg conversion failed: Output file #0 does not "
              "contain any stream",
              5210, "No audio stream in the file"},
             {"Failed to load audio with FFmpeg: FFmpeg conversion failed: Stream map '0:a:0' "
              "matches no streams.",
              5210, "No audio stream in the file"},
             {"Failed to load audio with FFmpeg: FFmpeg conversion failed: "
              "file:/home/me/masters/ep01.wav: Invalid data found when processing input",
              0, "Empty file (0 bytes)"},
             {"Failed to load audio with FFmpeg: FFmpeg conversion failed: "
              "file:/home/me/masters/ep01.wav: Invalid data found when processing input",
              6, "Not an audio file FFmpeg can read: Invalid data found when processing input"},
             {"Failed to load audio with FFmpeg: FFmpeg conversion failed: Could not find codec "
              "parameters for stream 0 (Audio: flac, 0 channels): unspecified sample format",
              std::nullopt,
              "Not an audio file FFmpeg can read: Could not find codec parameters for stream 0 "
              "(Audio: flac, 0 channels): unspecified sample format"},
             {"Failed to load audio with FFmpeg: Decoding stopped at 0:22.6 of 3:20: Invalid "
              "data found when processing input",
              812345,
              "Decoding stopped at 0:22.6 of 3:20: Invalid data found when processing input"},
             {"FFmpeg measurement failed: FFmpeg execution failed: Cannot allocate memory", 812345,
              "FFmpeg's loudness scan failed: Cannot allocate memory"},
             {"No audio samples in the file", 44, "No audio samples in the file"},
             {"interrupted", 812345, "interrupted"},
             {"Measurement stalled: no progress for 5 minutes", 812345,
              "Measurement stalled: no progress for 5 minutes"},
         }) {
        file_report file;
        file.path = "/home/me/masters/ep01.wav";
        file.file = "ep01.wav";
        file.error = error;
        if (size_bytes) {
            file.stamp = file_stamp{*size_bytes, "2026-12-15T09:37:47.123456789Z", "", ""};
        }
        const std::string described = describe_failure_cause(file);
        EXPECT_EQ(described, cause) << error;
        for (const std::string_view ours : {"analyze_audio_file", "scan_audio", "FFmpeg output",
                                            "/home/me", "conversion failed"}) {
            EXPECT_EQ(described.find(ours), std::string::npos) << described;
        }
    }
}

TEST(RunRecord, StartTimeCarriesItsUtcOffset) {
    const std::vector<std::pair<std::string, std::string>> zones{
        {"UTC0", "1970-01-02T00:00:00+00:00"},
        {"IST-5:30", "1970-01-02T05:30:00+05:30"},
        {"BRT3", "1970-01-01T21:00:00-03:00"},
    };
    for (const auto& [zone, expected] : zones) {
        testing::scoped_env tz("TZ", zone);
#ifdef _WIN32
        _tzset();
#else
        tzset();
#endif
        EXPECT_EQ(format_local_time_iso8601(86400), expected) << zone;
    }
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
}

AnalysisResult with_format_facts(AnalysisResult result, double seconds, int channels, int rate,
                                 std::string format, std::string stream) {
    result.duration_seconds = seconds;
    result.channels = channels;
    result.sample_rate_hz = rate;
    result.format = std::move(format);
    result.stream = std::move(stream);
    return result;
}

run_report make_run_report(bool with_target) {
    run_report report;
    report.tool_version = "1.2";
    report.ffmpeg_version = "ffmpeg version 5.1.9";
    report.started = "2026-12-15T10:00:00+01:00";
    report.elapsed_seconds = 12.34567;
    report.cores = 2;
    // A file too short for short-term loudness, with a silent stretch: no maximum, so no time for
    // it; a louder one.
    constexpr double no_time = std::numeric_limits<double>::quiet_NaN();
    const loudness_profile short_one{-inf, no_time, -inf, no_time, -inf, 2.0, 1, 44100, {}};
    loudness_profile loud_one{
        -9.5, 4.2, -10.1, 5.3, -0.2, 6.0, 2, 48000, {{3.0, -inf}, {3.1, -10.1}}};
    loud_one.blocks = {{376, {3, 0, 12}, 0.00123}, {380, {1}, 0.3}};
    report.files = {
        {"/m/line\nbreak \"q\", ü.wav", "line\nbreak \"q\", ü.wav",
         with_format_facts(AnalysisResult{"", -inf, -23.0, -1.0, 0.0}, 2.0004, 1, 44100,
                           "pcm_s24le", "0:a:0"),
         "", short_one, std::nullopt},
        {"/m/bad.wav", "bad.wav", std::nullopt, "Failed, \"badly\"", std::nullopt, std::nullopt},
        {"/m/loud.wav", "loud.wav",
         with_format_facts(AnalysisResult{"", -10.0, -12.3, 0.4, 5.0}, 6.0, 6, 48000, "aac, \"LC\"",
                           "0:a:1"),
         "", loud_one, std::nullopt},
    };
    report.settings.profile = true;
    report.files[0].stamp = file_stamp{1234, "2026-12-15T09:00:00.000000001Z", "", ""};
    // A broadcast-wave file's texts are the file's own: a spreadsheet must not take them as a
    // formula, nor their commas and quotes as the row's.
    report.files[0].result->bit_depth = {.bits = 24, .floating = false};
    report.files[0].result->bext_description = "=cue, \"take 2\"";
    report.files[0].result->bext_originator = "Desk";
    report.files[0].result->bext_origination_date = "2026-12-15";
    report.files[2].result->bit_depth = {.bits = 0, .floating = true};
    // PCM's nominal rate, constant; a lossy stream's rate as FFmpeg states it, constancy unknown.
    report.files[0].result->bit_rate_bps = 1'058'400;
    report.files[0].result->constant_bit_rate = true;
    report.files[2].result->bit_rate_bps = 128'000;
    if (with_target) {
        report.target = *find_target_preset("ebu-r128");
        for (file_report& file : report.files) {
            if (file.result) {
                file.verdict = evaluate_target(*report.target, *file.result);
            }
        }
    }
    return report;
}

TEST(Exports, CsvTextCellsThatASpreadsheetWouldRunStartWithAnApostrophe) {
    run_report report;
    const auto add = [&](const std::string& name, const std::string& error) {
        file_report file{name, name, std::nullopt, error, std::nullopt, std::nullopt};
        if (error.empty()) {
            file.result = AnalysisResult{"", -20.0, -23.0, -1.0, 0.0};
        }
        report.files.push_back(file);
    };
    add("=HYPERLINK(\"x\";\"y\")+1.wav", "");
    add("+1.wav", "-bad");
    add("-1.wav", "@bad");
    add("@SUM(1).wav", "=bad");
    add("\tt.wav", "+bad");
    add("\rr.wav", "\tbad");
    add("plain '=.wav", "bad =");
    const std::vector<std::string> expected_rows{
        "\"'=HYPERLINK(\"\"x\"\";\"\"y\"\")+1.wav\",\"'=HYPERLINK(\"\"x\"\";\"\"y\"\")+1.wav\",ok,"
        "-20.0,-23.0,-1.0,0.0,,,,,,,5.00,,,0.000,0,0,,,1,,,,,,,,,,,,,,,,,,,,,,false,",
        "'+1.wav,'+1.wav,failed,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,false,'-bad",
        "'-1.wav,'-1.wav,failed,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,false,'@bad",
        "'@SUM(1).wav,'@SUM(1).wav,failed,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,false,'=bad",
        "'\tt.wav,'\tt.wav,failed,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,false,'+bad",
        "\"'\rr.wav\",\"'\rr.wav\",failed,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,false,Not "
        "measured",
        "plain '=.wav,plain '=.wav,failed,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,false,bad =",
    };
    const std::string csv = format_csv_report(report);
    std::string expected;
    for (const std::string& row : expected_rows) {
        expected += row + "\r\n";
    }
    EXPECT_TRUE(csv.ends_with("reused,error\r\n" + expected)) << csv;
}

TEST(Exports, CsvQuotesAsRfc4180WithBomAndCrlf) {
    EXPECT_EQ(
        format_csv_report(make_run_report(true)),
        "\xEF\xBB\xBF"
        "path,file,status,rms_dbfs,integrated_lufs,true_peak_dbtp,loudness_range_lu,"
        "max_momentary_lufs,max_momentary_at_seconds,max_short_term_lufs,"
        "max_short_term_at_seconds,sample_peak_dbfs,ungated_lufs,replaygain_track_gain_db,"
        "replaygain_track_peak,loudness_note,target_met,gain_to_target_db,true_peak_after_gain_"
        "dbtp,target,target_reason,"
        "duration_seconds,channels,sample_rate_hz,format,stream,audio_streams,dc_offset,"
        "channel_layout,channel_names,channel_sample_peak_dbfs,channel_true_peak_dbtp,channel_rms_"
        "db,channel_dc_offset,"
        "channel_clipped_samples,noise_floor_db,leading_silence_seconds,"
        "trailing_silence_seconds,longest_gap_seconds,channel_faults,"
        "bit_depth,size_bytes,modified,bext_description,bext_originator,bext_origination_date,"
        "bit_rate_bps,constant_bit_rate,reused,error\r\n"
        "\"/m/line\nbreak \"\"q\"\", ü.wav\",\"line\nbreak \"\"q\"\", ü.wav\",ok,-inf,"
        "-23.0,-1.0,0.0,-inf,,-inf,,-inf,,5.00,,,true,0.0,-1.0,\"ebu-r128 (-23.0 LUFS +/- 0.5 "
        "LU, true peak at most -1.0 dBTP)\",,2.000,1,44100,pcm_s24le,0:a:0,1,,,,,,,,,,,,,,24,1234,"
        "2026-12-15T09:00:00.000000001Z,\"'=cue, \"\"take "
        "2\"\"\",Desk,2026-12-15,1058400,true,false,\r\n"
        "/m/bad.wav,bad.wav,failed,,,,,,,,,,,,,,false,,,\"ebu-r128 (-23.0 LUFS +/- 0.5 LU, true "
        "peak at most -1.0 dBTP)\",not measured,,,,,,,,,,,,,,,,,,,,,,,,,,,,false,"
        "\"Failed, \"\"badly\"\"\"\r\n"
        "/m/loud.wav,loud.wav,ok,-10.0,-12.3,0.4,5.0,-9.5,4.2,-10.1,5.3,-0.2,,-5.70,,,false,"
        "-10.7,"
        "-10.3,\"ebu-r128 (-23.0 LUFS +/- 0.5 LU, true peak at most -1.0 dBTP)\",\"too loud "
        "by 10.7 LU, true peak over the limit by 1.4 dB\",6.000,6,48000,\"aac, \"\"LC\"\"\","
        "0:a:1,1,,,,,,,,,,,,,,float,,,,,,128000,,false,\r\n");
    const std::string without = format_csv_report(make_run_report(false));
    EXPECT_TRUE(without.starts_with(
        "\xEF\xBB\xBF"
        "path,file,status,rms_dbfs,integrated_lufs,true_peak_dbtp,"
        "loudness_range_lu,max_momentary_lufs,max_momentary_at_seconds,"
        "max_short_term_lufs,max_short_term_at_seconds,sample_peak_dbfs,"
        "ungated_lufs,replaygain_track_gain_db,replaygain_track_peak,loudness_note,"
        "duration_seconds,channels,sample_rate_hz,format,stream,"
        "audio_streams,dc_offset,channel_layout,channel_names,channel_sample_peak_dbfs,"
        "channel_true_peak_dbtp,"
        "channel_rms_db,channel_dc_offset,channel_clipped_samples,noise_floor_db,"
        "leading_silence_seconds,trailing_silence_seconds,longest_gap_seconds,channel_faults,"
        "bit_depth,size_bytes,modified,bext_description,bext_originator,bext_origination_date,"
        "bit_rate_bps,constant_bit_rate,reused,error\r\n"))
        << without;
    EXPECT_TRUE(
        without.ends_with("\r\n/m/loud.wav,loud.wav,ok,-10.0,-12.3,0.4,5.0,-9.5,4.2,-10.1,5.3,-0.2,"
                          ",-5.70,,,6.000,6,48000,\"aac, "
                          "\"\"LC\"\"\",0:a:1,1,,,,,,,,,,,,,,float,,,,,,128000,,false,\r\n"))
        << without;
}

TEST(Exports, JsonFollowsTheSchemaWithNullsForWhatIsNotANumber) {
    using json = nlohmann::json;
    const json with = json::parse(format_json_report(make_run_report(true)));
    EXPECT_EQ(with["tool"], (json{{"name", "sonquill"},
                                  {"version", "1.2"},
                                  {"settings", {{"dual_mono", false}, {"profile", true}}}}));
    EXPECT_EQ(with["ffmpeg"], "ffmpeg version 5.1.9");
    EXPECT_EQ(with["started"], "2026-12-15T10:00:00+01:00");
    EXPECT_EQ(with["elapsed_seconds"], 12.346);
    EXPECT_EQ(with["cores"], 2);
    EXPECT_EQ(with["target"], (json{{"name", "ebu-r128"},
                                    {"integrated_lufs", -23.0},
                                    {"tolerance_lu", 0.5},
                                    {"max_true_peak_dbtp", -1.0},
                                    {"max_short_term_lufs", nullptr}}));
    ASSERT_EQ(with["files"].size(), 3u);
    EXPECT_EQ(with["files"][0], (json{{"path", "/m/line\nbreak \"q\", ü.wav"},
                                      {"file", "line\nbreak \"q\", ü.wav"},
                                      {"size_bytes", 1234},
                                      {"modified", "2026-12-15T09:00:00.000000001Z"},
                                      {"changed", nullptr},
                                      {"identity", nullptr},
                                      {"status", "ok"},
                                      {"rms_dbfs", nullptr},
                                      {"integrated_lufs", -23.0},
                                      {"true_peak_dbtp", -1.0},
                                      {"loudness_range_lu", 0.0},
                                      {"max_momentary_lufs", nullptr},
                                      {"max_momentary_at_seconds", nullptr},
                                      {"max_short_term_lufs", nullptr},
                                      {"max_short_term_at_seconds", nullptr},
                                      {"sample_peak_dbfs", nullptr},
                                      {"ungated_lufs", nullptr},
                                      {"replaygain_track_gain_db", 5.0},
                                      {"replaygain_track_peak", nullptr},
                                      {"loudness_note", nullptr},
                                      {"duration_seconds", 2.0},
                                      {"short_term_history", json::array()},
                                      {"block_loudness", make_block_loudness_json({})},
                                      {"target_met", true},
                                      {"gain_to_target_db", 0.0},
                                      {"true_peak_after_gain_dbtp", -1.0},
                                      {"target_reason", nullptr},
                                      {"duration_seconds", 2.0},
                                      {"channels", 1},
                                      {"sample_rate_hz", 44100},
                                      {"format", "pcm_s24le"},
                                      {"dc_offset", json::array()},
                                      {"stream", "0:a:0"},
                                      {"audio_streams", 1},
                                      {"channel_statistics", nullptr},
                                      {"channel_faults", nullptr},
                                      {"bit_depth", 24},
                                      {"bext_description", "=cue, \"take 2\""},
                                      {"bext_originator", "Desk"},
                                      {"bext_origination_date", "2026-12-15"},
                                      {"bit_rate_bps", 1'058'400},
                                      {"constant_bit_rate", true},
                                      {"reused", false},
                                      {"error", nullptr}}));
    EXPECT_EQ(with["files"][1], (json{{"path", "/m/bad.wav"},
                                      {"file", "bad.wav"},
                                      {"size_bytes", nullptr},
                                      {"modified", nullptr},
                                      {"changed", nullptr},
                                      {"identity", nullptr},
                                      {"status", "failed"},
                                      {"rms_dbfs", nullptr},
                                      {"integrated_lufs", nullptr},
                                      {"true_peak_dbtp", nullptr},
                                      {"loudness_range_lu", nullptr},
                                      {"max_momentary_lufs", nullptr},
                                      {"max_momentary_at_seconds", nullptr},
                                      {"max_short_term_lufs", nullptr},
                                      {"max_short_term_at_seconds", nullptr},
                                      {"sample_peak_dbfs", nullptr},
                                      {"ungated_lufs", nullptr},
                                      {"replaygain_track_gain_db", nullptr},
                                      {"replaygain_track_peak", nullptr},
                                      {"loudness_note", nullptr},
                                      {"duration_seconds", nullptr},
                                      {"short_term_history", nullptr},
                                      {"block_loudness", nullptr},
                                      {"target_met", false},
                                      {"gain_to_target_db", nullptr},
                                      {"true_peak_after_gain_dbtp", nullptr},
                                      {"target_reason", "not measured"},
                                      {"duration_seconds", nullptr},
                                      {"channels", nullptr},
                                      {"sample_rate_hz", nullptr},
                                      {"format", nullptr},
                                      {"dc_offset", nullptr},
                                      {"stream", nullptr},
                                      {"audio_streams", nullptr},
                                      {"channel_statistics", nullptr},
                                      {"channel_faults", nullptr},
                                      {"bit_depth", nullptr},
                                      {"bext_description", nullptr},
                                      {"bext_originator", nullptr},
                                      {"bext_origination_date", nullptr},
                                      {"bit_rate_bps", nullptr},
                                      {"constant_bit_rate", nullptr},
                                      {"reused", false},
                                      {"error", "Failed, \"badly\""}}));
    EXPECT_EQ(with["files"][2]["gain_to_target_db"], -10.7);
    EXPECT_EQ(with["files"][2]["target_reason"],
              "too loud by 10.7 LU, true peak over the limit by 1.4 dB");
    EXPECT_EQ(with["files"][2]["max_short_term_at_seconds"], 5.3);
    EXPECT_EQ(with["files"][2]["bit_depth"], "float");
    EXPECT_EQ(with["files"][2]["short_term_history"], json::parse("[[3.0, null], [3.1, -10.1]]"));
    EXPECT_EQ(with["summary"], (json{{"found", 3},
                                     {"measured", 2},
                                     {"failed", 1},
                                     {"met_target", 1},
                                     {"missed_target", 2}}));

    const json without = json::parse(format_json_report(make_run_report(false)));
    EXPECT_TRUE(without["target"].is_null());
    EXPECT_FALSE(without["files"][0].contains("target_met"));
    EXPECT_FALSE(without["files"][0].contains("target_reason"));
    EXPECT_EQ(without["summary"], (json{{"found", 3}, {"measured", 2}, {"failed", 1}}));
    // Keys stand in the documented order.
    EXPECT_EQ(format_json_report(make_run_report(false)).find("\"tool\""), 4u);
}

// A re-run takes its figures from this file: they must come back as they were measured, -inf
// included, or a reused file would show other figures than when it was measured.
TEST(Exports, JsonReadsBackAsWritten) {
    const run_report written = make_run_report(true);
    const json_import read = read_json_report(format_json_report(written));
    ASSERT_TRUE(read.report) << read.error;
    EXPECT_EQ(read.report->tool_version, "1.2");
    EXPECT_TRUE(read.report->settings.profile);
    ASSERT_EQ(read.report->files.size(), written.files.size());
    for (std::size_t i = 0; i < written.files.size(); ++i) {
        const file_report& want = written.files[i];
        const file_report& got = read.report->files[i];
        EXPECT_EQ(got.path, want.path);
        EXPECT_EQ(got.stamp.has_value(), want.stamp.has_value());
        if (want.stamp) {
            EXPECT_EQ(got.stamp->size_bytes, want.stamp->size_bytes);
            EXPECT_EQ(got.stamp->modified, want.stamp->modified);
        }
        ASSERT_EQ(got.result.has_value(), want.result.has_value()) << want.path;
        if (!want.result) {
            continue;
        }
        for (const auto& [a, b] : {std::pair{got.result->rms_db, want.result->rms_db},
                                   std::pair{got.result->lufs, want.result->lufs},
                                   std::pair{got.result->true_peak_db, want.result->true_peak_db},
                                   std::pair{got.result->lra, want.result->lra}}) {
            EXPECT_EQ(a, b) << want.path;
        }
        EXPECT_EQ(got.result->bit_depth, want.result->bit_depth) << want.path;
        EXPECT_EQ(got.result->bext_description, want.result->bext_description) << want.path;
        EXPECT_EQ(got.result->bext_originator, want.result->bext_originator) << want.path;
        EXPECT_EQ(got.result->bext_origination_date, want.result->bext_origination_date);
        EXPECT_EQ(got.result->bit_rate_bps, want.result->bit_rate_bps) << want.path;
        EXPECT_EQ(got.result->constant_bit_rate, want.result->constant_bit_rate) << want.path;
        ASSERT_TRUE(got.profile);
        const std::vector<named_figure> got_figures = get_named_figures(*got.profile);
        const std::vector<named_figure> want_figures = get_named_figures(*want.profile);
        for (std::size_t f = 0; f < want_figures.size(); ++f) {
            // A time that is not a number (no maximum) must come back as one too.
            if (std::isnan(want_figures[f].value)) {
                EXPECT_TRUE(std::isnan(got_figures[f].value)) << want_figures[f].name;
            } else {
                EXPECT_EQ(got_figures[f].value, want_figures[f].value) << want_figures[f].name;
            }
        }
        EXPECT_EQ(got.profile->duration_seconds, want.profile->duration_seconds);
        for (const auto& [a, b] :
             {std::pair{&got.profile->blocks.momentary, &want.profile->blocks.momentary},
              std::pair{&got.profile->blocks.short_term, &want.profile->blocks.short_term}}) {
            EXPECT_EQ(a->first_bin, b->first_bin);
            EXPECT_EQ(a->counts, b->counts);
            EXPECT_EQ(a->energy_sum, b->energy_sum);
        }
        ASSERT_EQ(got.profile->short_term_history.size(), want.profile->short_term_history.size());
        for (std::size_t p = 0; p < want.profile->short_term_history.size(); ++p) {
            EXPECT_EQ(got.profile->short_term_history[p].seconds,
                      want.profile->short_term_history[p].seconds);
            EXPECT_EQ(got.profile->short_term_history[p].lufs,
                      want.profile->short_term_history[p].lufs);
        }
    }
    EXPECT_EQ(format_utc_time_iso8601(1'765'790'267'123'456'789), "2025-12-15T09:17:47.123456789Z");
    EXPECT_EQ(format_utc_time_iso8601(-1), "1969-12-31T23:59:59.999999999Z");
}

// How an entry names the streams it measured: from its result once measured, else from what was
// asked and the count found beforehand; a file of one stream is never named by it.
TEST(StreamNames, SayWhichOfHowManyStreams) {
    const auto measured = [](const std::string& stream, int count) {
        AnalysisResult result{"x.mkv", -20.0, -23.0, -1.0, 4.0};
        result.stream = stream;
        result.audio_streams = count;
        return std::optional<AnalysisResult>(result);
    };
    struct sample {
        std::vector<int> numbers;  // none: the file's default stream
        int audio_streams = 0;
        std::optional<AnalysisResult> result;
        std::string name;
        std::string specifiers;
    };
    const std::vector<sample> samples{
        {{}, 0, measured("0:a:0", 1), "", "0:a:0"},
        {{}, 0, measured("0:a:1", 3), "stream 2 of 3", "0:a:1"},
        {{2}, 4, measured("0:a:1", 4), "stream 2 of 4", "0:a:1"},
        {{1, 2}, 4, measured("0:a:0+0:a:1", 4), "streams 1+2 of 4", "0:a:0+0:a:1"},
        {{3, 4, 1, 2}, 4, std::nullopt, "streams 3+4+1+2 of 4", "0:a:2+0:a:3+0:a:0+0:a:1"},
        {{3}, 2, std::nullopt, "stream 3 of 2", "0:a:2"},
        {{2}, 0, std::nullopt, "stream 2", "0:a:1"},
        {{2}, 1, std::nullopt, "", "0:a:1"},
        {{}, 0, std::nullopt, "", ""},
    };
    for (const sample& wanted : samples) {
        file_report file;
        if (!wanted.numbers.empty()) {
            file.streams = {wanted.numbers, wanted.audio_streams, true};
        }
        file.result = wanted.result;
        EXPECT_EQ(describe_streams(file.streams, file.result), wanted.name) << wanted.specifiers;
        EXPECT_EQ(get_stream_specifiers(file), wanted.specifiers);
    }
    // A file's entries are listed in the order of their streams, files in the order of paths.
    file_report a;
    a.path = "a.mxf";
    file_report a2 = a;
    a.streams.numbers = {2};
    a2.streams.numbers = {10};
    file_report b;
    b.path = "b.mxf";
    b.streams.numbers = {1};
    EXPECT_TRUE(is_listed_before(a, a2));
    EXPECT_FALSE(is_listed_before(a2, a));
    EXPECT_TRUE(is_listed_before(a2, b));
}

}  // namespace
}  // namespace sonquill
