#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "measure/audio.h"
#include "measure/channel_figures.h"
#include "measure/channel_layout.h"
#include "measure/channel_statistics.h"
#include "measure/ffmpeg_tool.h"
#include "measure/sound_file.h"
#include "test_support.h"

namespace sonquill {
namespace {

using testing::scoped_temp_dir;

constexpr int rate = 48000;

double sine(double amplitude, double frequency, std::int64_t frame) {
    return amplitude *
           std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(frame) / rate);
}

// A generated fixture: `channels` channels of `seconds`, each sample from `sample(frame,
// channel)`; a 16-bit WAV (samples as codes of 1/32768, so that -1.0 is the lowest code) or a
// float WAV, naming its speakers when `mask` is not 0.
struct fixture {
    std::string name;
    int channels = 1;
    double seconds = 1.0;
    std::function<double(std::int64_t frame, int channel)> sample;
    bool as_float = false;
    std::uint32_t mask = 0;
    std::string expect_silent;             // as --expect-silent gives it; "" for none
    std::vector<std::string> fault_kinds;  // the faults find_channel_faults names
    std::vector<std::vector<std::size_t>> fault_channels;
    std::function<void(const channel_statistics&, const std::string& path)> check;
};

void write_fixture(const std::string& path, const fixture& made) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = made.channels;
    info.format = (made.mask != 0 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) |
                  (made.as_float ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    sound_file file(open_sound_file(path, SFM_WRITE, &info));
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    if (made.mask != 0) {
        ASSERT_TRUE(testing::set_speakers_by_mask(file.get(), made.channels, made.mask));
    }
    const auto frames = static_cast<std::int64_t>(made.seconds * rate);
    std::vector<double> samples;
    std::vector<short> codes;
    for (std::int64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < made.channels; ++c) {
            const double value = made.sample(f, c);
            samples.push_back(value);
            codes.push_back(
                static_cast<short>(std::clamp(std::lround(value * 32768.0), -32768L, 32767L)));
        }
    }
    const sf_count_t written = made.as_float ? sf_writef_double(file.get(), samples.data(), frames)
                                             : sf_writef_short(file.get(), codes.data(), frames);
    ASSERT_EQ(written, frames);
}

// The file's statistics, read as the measurement reads it and fed in blocks of `block_frames`.
channel_statistics gather_statistics(const std::string& path, std::int64_t block_frames) {
    audio_reader audio = open_audio_file(path);
    channel_statistics_accumulator statistics = start_channel_statistics(
        audio.channels, audio.sample_rate, audio.channel_mask, audio.integer_bits);
    std::vector<double> block(static_cast<std::size_t>(block_frames * audio.channels));
    while (const std::int64_t got = read_signal_block(audio, block.data(), block_frames)) {
        add_channel_statistics_block(statistics, block.data(), got);
    }
    close_audio_reader(audio);
    return finish_channel_statistics(statistics);
}

// FFmpeg's astats figures of one channel.
struct astats_channel {
    double dc_offset = 0.0;
    double peak_level_db = 0.0;
    double rms_level_db = 0.0;
};

// `before` is a filter chain that goes first ("atrim=...,"), for the figures of a part.
std::vector<astats_channel> measure_with_astats(const std::string& path,
                                                const std::string& before = "") {
    const ToolResult result = run_ffmpeg(
        {"-hide_banner", "-nostats", "-i", make_ffmpeg_file_argument(path), "-af",
         before + "astats=measure_overall=none:measure_perchannel=DC_offset+Peak_level+RMS_level",
         "-f", "null", "-"},
        std::chrono::seconds(120));
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    std::vector<astats_channel> channels;
    std::istringstream lines(result.stderr_text);
    std::string line;
    const auto value_after = [&](const std::string& label) {
        return std::strtod(line.c_str() + line.find(label) + label.size(), nullptr);
    };
    while (std::getline(lines, line)) {
        if (line.find("] Channel: ") != std::string::npos) {
            channels.emplace_back();
        } else if (channels.empty()) {
            continue;
        } else if (line.find("] DC offset: ") != std::string::npos) {
            channels.back().dc_offset = value_after("] DC offset: ");
        } else if (line.find("] Peak level dB: ") != std::string::npos) {
            channels.back().peak_level_db = value_after("] Peak level dB: ");
        } else if (line.find("] RMS level dB: ") != std::string::npos) {
            channels.back().rms_level_db = value_after("] RMS level dB: ");
        }
    }
    return channels;
}

// FFmpeg's silencedetect at the silence threshold: each silence's start and end, in seconds (the
// end NaN for a silence that lasts to the end).
std::vector<std::pair<double, double>> detect_silences_with_ffmpeg(const std::string& path) {
    const ToolResult result =
        run_ffmpeg({"-hide_banner", "-nostats", "-i", make_ffmpeg_file_argument(path), "-af",
                    "silencedetect=noise=-60dB:duration=0.01", "-f", "null", "-"},
                   std::chrono::seconds(120));
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    std::vector<std::pair<double, double>> silences;
    std::istringstream lines(result.stderr_text);
    std::string line;
    while (std::getline(lines, line)) {
        if (const std::size_t at = line.find("silence_start: "); at != std::string::npos) {
            silences.emplace_back(std::strtod(line.c_str() + at + 15, nullptr),
                                  std::numeric_limits<double>::quiet_NaN());
        } else if (const std::size_t end = line.find("silence_end: ");
                   end != std::string::npos && !silences.empty()) {
            silences.back().second = std::strtod(line.c_str() + end + 13, nullptr);
        }
    }
    return silences;
}

bool is_same_figure(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b || std::abs(a - b) < 1e-9;
}

// Figures that do not hang on how the signal was cut into blocks (sums may differ in their last
// bits).
void expect_same_statistics(const channel_statistics& a, const channel_statistics& b) {
    ASSERT_EQ(a.channels.size(), b.channels.size());
    for (std::size_t c = 0; c < a.channels.size(); ++c) {
        const channel_figures& x = a.channels[c];
        const channel_figures& y = b.channels[c];
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.sample_peak_dbfs, y.sample_peak_dbfs) << x.name;
        EXPECT_TRUE(is_same_figure(x.rms_db, y.rms_db)) << x.name;
        EXPECT_TRUE(is_same_figure(x.dc_offset, y.dc_offset)) << x.name;
        EXPECT_TRUE(is_same_figure(x.noise_floor_db, y.noise_floor_db)) << x.name;
        EXPECT_EQ(x.clip_runs, y.clip_runs) << x.name;
        EXPECT_EQ(x.clipped_samples, y.clipped_samples) << x.name;
    }
    ASSERT_EQ(a.pairs.size(), b.pairs.size());
    for (std::size_t p = 0; p < a.pairs.size(); ++p) {
        EXPECT_TRUE(is_same_figure(a.pairs[p].correlation, b.pairs[p].correlation));
    }
    EXPECT_EQ(a.leading_silence_seconds, b.leading_silence_seconds);
    EXPECT_EQ(a.trailing_silence_seconds, b.trailing_silence_seconds);
    EXPECT_EQ(a.longest_gap_seconds, b.longest_gap_seconds);
    EXPECT_EQ(a.longest_gap_at_seconds, b.longest_gap_at_seconds);
}

std::vector<std::string> get_names(const channel_statistics& statistics) {
    std::vector<std::string> names;
    for (const channel_figures& channel : statistics.channels) {
        names.push_back(channel.name);
    }
    return names;
}

// A 16-bit code as a sample.
double code(int value) {
    return value / 32768.0;
}

std::vector<fixture> make_fixtures() {
    const std::vector<std::string> five_one{"L", "R", "C", "LFE", "Ls", "Rs"};
    return {
        {"surround_silent_channel.wav",
         6,
         2.0,
         [](std::int64_t f, int c) {
             return c == 4 ? 0.0
                           : sine(c == 3 ? 0.05 : 0.1 + 0.05 * c, 200.0 * (c + 1), f) + 0.001 * c;
         },
         false,
         0x3F,
         "",
         {"silent_channel"},
         {{4}},
         [five_one](const channel_statistics& statistics, const std::string&) {
             EXPECT_EQ(get_names(statistics), five_one);
             EXPECT_EQ(statistics.layout_name, "5.1");
             EXPECT_EQ(statistics.pairs.size(), 2u);                    // L/R, Ls/Rs
             EXPECT_TRUE(std::isnan(statistics.pairs[1].correlation));  // Ls is silence
         }},
        {"surround_silent_channel_expected.wav",
         6,
         1.0,
         [](std::int64_t f, int c) { return c == 4 || c == 3 ? 0.0 : sine(0.2, 500.0, f); },
         false,
         0x3F,
         "ls,4",
         {},
         {},
         {}},
        {"stereo_opposite_polarity.wav",
         2,
         1.0,
         [](std::int64_t f, int c) {
             return (c == 0 ? 1.0 : -1.0) * (sine(0.3, 440.0, f) + sine(0.1, 3000.0, f));
         },
         true,
         0,
         "",
         {"opposite_polarity"},
         {{0, 1}},
         [](const channel_statistics& statistics, const std::string&) {
             ASSERT_EQ(statistics.pairs.size(), 1u);
             EXPECT_NEAR(statistics.pairs[0].correlation, -1.0, 1e-9);
         }},
        {"stereo_unrelated.wav",
         2,
         1.0,
         [](std::int64_t f, int c) { return sine(0.3, c == 0 ? 440.0 : 1000.0, f); },
         false,
         0,
         "",
         {},
         {},
         [](const channel_statistics& statistics, const std::string&) {
             ASSERT_EQ(statistics.pairs.size(), 1u);
             EXPECT_NEAR(statistics.pairs[0].correlation, 0.0, 0.01);
         }},
        {"surround_without_mask.wav",
         6,
         1.0,
         [](std::int64_t f, int c) { return sine(c == 3 ? 0.02 : 0.2, 100.0 * (c + 1), f); },
         false,
         0,
         "",
         {"no_channel_mask"},
         {{}},
         [five_one](const channel_statistics& statistics, const std::string&) {
             EXPECT_EQ(statistics.channel_mask, 0u);  // libsndfile's plain WAV states none
             EXPECT_EQ(get_names(statistics), five_one);
         }},
        {"surround_lfe_louder.wav",
         6,
         1.0,
         [](std::int64_t f, int c) { return sine(c == 3 ? 0.5 : 0.1, 150.0 * (c + 1), f); },
         false,
         0x3F,
         "",
         {"lfe_louder_than_front"},
         {{3}},
         {}},
        {"clipped_runs_16_bit.wav",
         1,
         1.0,
         [](std::int64_t f, int) {
             // Runs of 2, 3 and 5 samples at full scale: only the last two count.
             if (f >= 1000 && f < 1002) {
                 return code(32767);
             }
             if (f >= 2000 && f < 2003) {
                 return code(-32768);
             }
             if (f >= 3000 && f < 3005) {
                 return code(32767);
             }
             if (f >= 4000 && f < 4004) {  // one code short of full scale: no clipping
                 return code(32766);
             }
             return sine(0.5, 1000.0, f);
         },
         false,
         0,
         "",
         {},
         {},
         [](const channel_statistics& statistics, const std::string&) {
             EXPECT_EQ(statistics.channels[0].clip_runs, 2);
             EXPECT_EQ(statistics.channels[0].clipped_samples, 8);
             EXPECT_EQ(statistics.channels[0].name, "C");
         }},
        {"clipped_runs_three_channels.wav",
         3,
         1.0,
         [](std::int64_t f, int c) {
             // Two channels are summed side by side and the third alone: runs in each, one
             // across a 10 ms step, one ended by codes just inside negative full scale.
             if (c == 0 && f >= 1000 && f < 1009) {
                 return code(f < 1003 ? -32768 : f < 1006 ? -32767 : 32767);
             }
             if (c == 1 && f >= 478 && f < 483) {
                 return code(32767);
             }
             if (c == 2 && f >= 2000 && f < 2008) {
                 return code(f < 2003 || f >= 2005 ? -32768 : -32767);
             }
             return sine(0.5, 1000.0 + 300.0 * c, f);
         },
         false,
         0x7,
         "",
         {},
         {},
         [](const channel_statistics& statistics, const std::string&) {
             EXPECT_EQ(statistics.channels[0].clip_runs, 2);
             EXPECT_EQ(statistics.channels[0].clipped_samples, 6);
             EXPECT_EQ(statistics.channels[1].clip_runs, 1);
             EXPECT_EQ(statistics.channels[1].clipped_samples, 5);
             EXPECT_EQ(statistics.channels[2].clip_runs, 2);
             EXPECT_EQ(statistics.channels[2].clipped_samples, 6);
         }},
        {"clipped_runs_float.wav",
         2,
         1.0,
         [](std::int64_t f, int c) {
             // A float's overs count as full scale; a run changing sign is two runs.
             if (c == 1 && f >= 100 && f < 104) {
                 return f < 102 ? 1.25 : -1.0;
             }
             if (c == 1 && f >= 500 && f < 503) {
                 return 1.0;
             }
             if (c == 1 && f >= 600 && f < 603) {
                 return 0.9999;
             }
             return sine(0.5, 1000.0, f);
         },
         true,
         0,
         "",
         {},
         {},
         [](const channel_statistics& statistics, const std::string&) {
             EXPECT_EQ(statistics.channels[0].clip_runs, 0);
             EXPECT_EQ(statistics.channels[1].clip_runs, 1);
             EXPECT_EQ(statistics.channels[1].clipped_samples, 3);
         }},
        {"silences.wav",
         1,
         9.5,
         [](std::int64_t f, int) {
             // 2 s of digital silence, 2 s of tone, 3 s of hum at -70 dBFS (quiet, but no digital
             // silence: the noise floor), 2 s of tone, then 0.5 s of digital silence.
             const double t = static_cast<double>(f) / rate;
             if (t < 2.0 || t >= 9.0) {
                 return 0.0;
             }
             if (t >= 4.0 && t < 7.0) {
                 return sine(std::pow(10.0, -70.0 / 20.0), 1000.0, f);
             }
             return sine(0.5, 1000.0, f);
         },
         false,
         0,
         "",
         {},
         {},
         [](const channel_statistics& statistics, const std::string& path) {
             const std::vector<std::pair<double, double>> silences =
                 detect_silences_with_ffmpeg(path);
             ASSERT_GE(silences.size(), 3u);
             // FFmpeg's silences: leading, the gap, trailing.
             EXPECT_NEAR(statistics.leading_silence_seconds, silences.front().second, 0.001);
             EXPECT_NEAR(statistics.longest_gap_at_seconds, silences[1].first, 0.001);
             EXPECT_NEAR(statistics.longest_gap_seconds, silences[1].second - silences[1].first,
                         0.001);
             EXPECT_NEAR(statistics.duration_seconds - statistics.trailing_silence_seconds,
                         silences.back().first, 0.001);
             const channel_statistics shown = round_channel_statistics(statistics);
             EXPECT_NEAR(shown.leading_silence_seconds, 2.0, 0.0015);
             EXPECT_NEAR(shown.longest_gap_seconds, 3.0, 0.0015);
             EXPECT_NEAR(shown.trailing_silence_seconds, 0.5, 0.0015);
             // The hum's RMS, as astats gives it for half a second of the hum; the digital
             // silence is passed over.
             const std::vector<astats_channel> hum =
                 measure_with_astats(path, "atrim=start=5:duration=0.5,");
             ASSERT_EQ(hum.size(), 1u);
             EXPECT_NEAR(statistics.noise_floor_db, hum[0].rms_level_db, 0.01);
             EXPECT_NEAR(statistics.noise_floor_db, -73.0, 0.2);
         }},
    };
}

// Each generated file: every channel's peak, RMS and DC offset as FFmpeg's astats gives them, the
// same figures whatever the size of the blocks, and the faults named.
TEST(ChannelStatistics, GeneratedFilesMatchAstatsAndTheirFaultsAreNamed) {
    scoped_temp_dir folder;
    for (const fixture& made : make_fixtures()) {
        SCOPED_TRACE(made.name);
        const std::string path = folder / made.name;
        write_fixture(path, made);
        const channel_statistics statistics =
            gather_statistics(path, get_block_frames(made.channels));
        expect_same_statistics(statistics, gather_statistics(path, 7));
        const std::vector<astats_channel> astats = measure_with_astats(path);
        ASSERT_EQ(astats.size(), statistics.channels.size());
        for (std::size_t c = 0; c < astats.size(); ++c) {
            const channel_figures& channel = statistics.channels[c];
            SCOPED_TRACE(channel.name);
            if (std::isinf(astats[c].peak_level_db)) {
                EXPECT_EQ(channel.sample_peak_dbfs, astats[c].peak_level_db);
                EXPECT_EQ(channel.rms_db, astats[c].rms_level_db);
            } else {
                EXPECT_NEAR(channel.sample_peak_dbfs, astats[c].peak_level_db, 0.001);
                EXPECT_NEAR(channel.rms_db, astats[c].rms_level_db, 0.001);
            }
            EXPECT_NEAR(channel.dc_offset, astats[c].dc_offset, 1e-6);
        }
        const auto expected_silent = parse_expected_silent_channels(made.expect_silent);
        const std::vector<channel_fault> faults = find_channel_faults(
            statistics, made.expect_silent.empty() ? expected_silent_channels{} : *expected_silent);
        std::vector<std::string> kinds;
        std::vector<std::vector<std::size_t>> channels;
        for (const channel_fault& fault : faults) {
            kinds.push_back(fault.kind);
            channels.push_back(fault.channels);
            EXPECT_FALSE(fault.message.empty());
        }
        EXPECT_EQ(kinds, made.fault_kinds);
        EXPECT_EQ(channels, made.fault_channels);
        if (made.check) {
            made.check(statistics, path);
        }
    }
}

// The built program runs end to end on Linux only (the Windows build runs it through
// windows_end_to_end.sh instead).
#ifndef _WIN32

// A level in the JSON file: null for digital silence.
double read_level(const nlohmann::json& value) {
    return value.is_null() ? -std::numeric_limits<double>::infinity() : value.get<double>();
}

// The program end to end on the post house's files: each channel's figures in the JSON export as
// astats gives them, the layout, each fault one line on standard error and a warning in the JSON,
// and the same JSON from one worker and from two.
TEST(ChannelStatistics, TheRunExportsEachChannelAndWarnsOfItsFaults) {
    scoped_temp_dir folder;
    std::vector<fixture> files;
    for (fixture& made : make_fixtures()) {
        if (made.name == "surround_silent_channel.wav" ||
            made.name == "stereo_opposite_polarity.wav" ||
            made.name == "surround_without_mask.wav") {
            write_fixture(folder / made.name, made);
            files.push_back(std::move(made));
        }
    }
    ASSERT_EQ(files.size(), 3u);
    std::vector<nlohmann::json> exports;
    for (const std::string cores : {"1", "2"}) {
        SCOPED_TRACE("--cores " + cores);
        const std::string out = folder / ("out" + cores + ".json");
        const process_output run = testing::run_sonquill(
            {"--no-pause", "--cores", cores, "--json", out, "--report", out + ".html", "--csv",
             out + ".csv", folder / files[0].name, folder / files[1].name, folder / files[2].name});
        ASSERT_EQ(run.exit_status, 0) << run.standard_error;
        // The warnings go to standard error alone.
        EXPECT_EQ(run.standard_output.find("Channel fault"), std::string::npos);
        nlohmann::json json = nlohmann::json::parse(testing::read_text_file(out));
        const std::string page = testing::read_text_file(out + ".html");
        const std::string csv = testing::read_text_file(out + ".csv");
        std::size_t warnings = 0;
        for (const fixture& made : files) {
            SCOPED_TRACE(made.name);
            const auto entry = std::find_if(json["files"].begin(), json["files"].end(),
                                            [&](const auto& e) { return e["file"] == made.name; });
            ASSERT_NE(entry, json["files"].end());
            const nlohmann::json& figures = (*entry)["channel_statistics"];
            EXPECT_NE(page.find(made.mask == 0 ? "Channels (layout none stated): <b>L</b> peak "
                                               : "Channels (5.1): <b>L</b> peak "),
                      std::string::npos);
            if (made.mask == 0) {
                EXPECT_EQ(figures["layout"], "none stated");
            } else {
                EXPECT_EQ(figures["layout"],
                          (nlohmann::json{{"name", "5.1"}, {"mask", made.mask}}));
            }
            // The CSV's compact columns: the layout, then each figure of every channel joined in
            // layout order, as the JSON gives them.
            std::string names;
            std::string peaks;
            for (const nlohmann::json& channel : figures["channels"]) {
                names += (names.empty() ? "" : ";") + channel["name"].get<std::string>();
                peaks += (peaks.empty() ? "" : ";") +
                         (channel["sample_peak_dbfs"].is_null()
                              ? std::string("-inf")
                              : fmt::format("{:.1f}", channel["sample_peak_dbfs"].get<double>()));
            }
            EXPECT_NE(csv.find(fmt::format(",{},{},'{},", made.mask == 0 ? "none stated" : "5.1",
                                           names, peaks)),
                      std::string::npos)
                << csv;
            const std::vector<astats_channel> astats = measure_with_astats(folder / made.name);
            ASSERT_EQ(figures["channels"].size(), astats.size());
            for (std::size_t c = 0; c < astats.size(); ++c) {
                const nlohmann::json& channel = figures["channels"][c];
                SCOPED_TRACE(channel.dump());
                EXPECT_EQ(channel["name"], name_channels(made.channels, made.mask)[c]);
                const double peak = read_level(channel["sample_peak_dbfs"]);
                const double rms = read_level(channel["rms_db"]);
                if (std::isinf(astats[c].peak_level_db)) {
                    EXPECT_EQ(peak, astats[c].peak_level_db);
                    EXPECT_EQ(rms, astats[c].rms_level_db);
                } else {
                    EXPECT_NEAR(peak, astats[c].peak_level_db, 0.051);
                    EXPECT_NEAR(rms, astats[c].rms_level_db, 0.051);
                }
                // Both to six decimals.
                EXPECT_NEAR(channel["dc_offset"].get<double>(), astats[c].dc_offset, 1.5e-6);
                EXPECT_EQ(channel["clipped_samples"], 0);
            }
            std::vector<std::string> kinds;
            for (const nlohmann::json& fault : (*entry)["channel_faults"]) {
                kinds.push_back(fault["kind"].get<std::string>());
                const std::string line = "Channel fault in " + made.name + ": " +
                                         fault["message"].get<std::string>() + "\n";
                EXPECT_NE(run.standard_error.find(line), std::string::npos) << run.standard_error;
                // Under the file's chart, too.
                EXPECT_NE(page.find("Warning: " + fault["message"].get<std::string>() + "</p>"),
                          std::string::npos);
                ++warnings;
            }
            EXPECT_EQ(kinds, made.fault_kinds);
            if (!(*entry)["channel_faults"].empty()) {
                EXPECT_NE(csv.find((*entry)["channel_faults"][0]["message"].get<std::string>()),
                          std::string::npos)
                    << csv;
            }
        }
        std::size_t lines = 0;
        for (std::size_t at = run.standard_error.find("Channel fault in "); at != std::string::npos;
             at = run.standard_error.find("Channel fault in ", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, warnings);
        for (const char* key : {"started", "stamped_at", "elapsed_seconds", "cores"}) {
            json.erase(key);
        }
        exports.push_back(std::move(json));
    }
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_EQ(exports[0], exports[1]);
    // A channel meant to be silent is no fault.
    const process_output expected = testing::run_sonquill(
        {"--no-pause", "--expect-silent", "Ls", folder / "surround_silent_channel.wav"});
    EXPECT_EQ(expected.exit_status, 0) << expected.standard_error;
    EXPECT_EQ(expected.standard_error.find("Channel fault"), std::string::npos)
        << expected.standard_error;
}

// Each channel's true peak is FFmpeg's, from its last frame line, never below the channel's sample
// peak, and the highest channel's is the file's true peak: a table of generated files, each
// compared with FFmpeg's own scan of the source. A 12 kHz tone sampled 45 degrees off its crests
// peaks 3 dB above its samples. Where the file's peak lies after FFmpeg's last frame line, or the
// file is shorter than its first one, the channel with the highest peak takes the file's.
TEST(ChannelStatistics, EachChannelsTruePeakIsFfmpegsOwn) {
    scoped_temp_dir folder;
    const auto between_samples = [](double amplitude, std::int64_t f) {
        return amplitude *
               std::sin(2.0 * std::numbers::pi * 12000.0 * static_cast<double>(f) / rate +
                        std::numbers::pi / 4.0);
    };
    // FFmpeg's last frame line of a 2.05 s file is at 2.0 s, and takes in the frame it falls in.
    const auto tail_start = static_cast<std::int64_t>(2.01 * rate);
    const auto make = [](std::string name, int channels, double seconds,
                         std::function<double(std::int64_t, int)> sample, std::uint32_t mask) {
        fixture made;
        made.name = std::move(name);
        made.channels = channels;
        made.seconds = seconds;
        made.sample = std::move(sample);
        made.mask = mask;
        return made;
    };
    const std::vector<fixture> files{
        make(
            "stereo_levels.wav", 2, 2.0,
            [&](std::int64_t f, int c) {
                // Left's loudest second comes first: its peak so far, not its last frame's.
                return c == 0 ? between_samples(f < rate ? 0.5 : 0.2, f) : sine(0.1, 997.0, f);
            },
            0),
        make(
            "surround_silent.wav", 6, 2.0,
            [&](std::int64_t f, int c) {
                return c == 4 ? 0.0 : between_samples(0.05 + 0.1 * c, f) + sine(0.05, 300.0, f);
            },
            0x3F),
        make(
            "mono.wav", 1, 2.0, [&](std::int64_t f, int) { return between_samples(0.3, f); }, 0),
        make(
            "stereo_late_burst.wav", 2, 2.05,
            [&](std::int64_t f, int c) {
                return c == 0            ? sine(0.1, 997.0, f)
                       : f >= tail_start ? between_samples(0.8, f)
                                         : 0.0;
            },
            0),
        make(
            "stereo_50ms.wav", 2, 0.05,
            [&](std::int64_t f, int c) {
                return c == 0 ? between_samples(0.5, f) : sine(0.25, 997.0, f);
            },
            0),
    };
    for (const fixture& made : files) {
        write_fixture(folder / made.name, made);
    }
    // Two mono streams in one container, joined with --streams 1+2: FFmpeg decodes and scans them.
    testing::run_ffmpeg_or_fail({"-i", "file:" + folder / "mono.wav", "-i",
                                 "file:" + folder / "stereo_late_burst.wav", "-map", "0:a", "-map",
                                 "1:a", "-ac:a:1", "1", "-c:a", "pcm_s16le",
                                 "file:" + folder / "two_streams.mkv"});
    struct run_case {
        std::string file;
        std::vector<std::string> options;
        std::string streams;  // the front of FFmpeg's graph, as scan_with_ffmpeg takes it
        bool peak_after_last_line = false;
    };
    const std::vector<run_case> cases{
        {"stereo_levels.wav", {}, "", false},
        {"surround_silent.wav", {}, "", false},
        {"mono.wav", {}, "", false},
        // Dual mono weighs the loudness, not the peaks: the one channel's true peak is its own.
        {"mono.wav", {"--dual-mono"}, "", false},
        {"stereo_late_burst.wav", {}, "", true},
        {"stereo_50ms.wav", {}, "", true},
        {"two_streams.mkv",
         {"--formats", "mkv", "--streams", "1+2"},
         "[0:a:0][0:a:1]amerge=inputs=2,",
         false},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.file, fmt::join(c.options, " ")));
        const std::string out = folder / "out.json";
        std::vector<std::string> arguments{"--no-pause", "--json", out, "--csv", out + ".csv"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(folder / c.file);
        const process_output run = testing::run_sonquill(arguments);
        ASSERT_EQ(run.exit_status, 0) << run.standard_error;
        const nlohmann::json entry =
            nlohmann::json::parse(testing::read_text_file(out))["files"][0];
        ASSERT_EQ(entry["status"], "ok") << entry.dump();
        const testing::ffmpeg_scan reference =
            testing::scan_with_ffmpeg(folder / c.file, c.streams);
        const double file_peak = std::max(reference.true_peak_dbtp, reference.sample_peak_dbfs);
        EXPECT_TRUE(testing::agrees_with_ffmpeg(entry["true_peak_dbtp"].get<double>(), reference,
                                                testing::scan_figure::true_peak_dbtp, 0.0) ||
                    entry["true_peak_dbtp"].get<double>() == file_peak);
        const nlohmann::json& channels = entry["channel_statistics"]["channels"];
        const std::vector<astats_channel> astats = c.streams.empty()
                                                       ? measure_with_astats(folder / c.file)
                                                       : std::vector<astats_channel>{};
        std::vector<double> peaks;
        std::string joined;
        for (std::size_t i = 0; i < channels.size(); ++i) {
            const double peak = read_level(channels[i]["true_peak_dbtp"]);
            const double sample_peak = read_level(channels[i]["sample_peak_dbfs"]);
            SCOPED_TRACE(
                fmt::format("channel {}: true peak {}, sample peak {}", i + 1, peak, sample_peak) +
                "\n" + testing::describe_scan(reference));
            EXPECT_GE(peak, sample_peak);
            if (!c.peak_after_last_line) {
                ASSERT_EQ(reference.frame_true_peaks.size(), channels.size());
                EXPECT_EQ(peak,
                          std::max(reference.frame_true_peaks[i], reference.frame_sample_peaks[i]));
            }
            if (!astats.empty() && std::isinf(astats[i].peak_level_db)) {
                EXPECT_TRUE(channels[i]["true_peak_dbtp"].is_null());  // a silent channel
            }
            peaks.push_back(peak);
            joined += (joined.empty() ? "" : ";") +
                      (std::isinf(peak) ? std::string("-inf") : fmt::format("{:.1f}", peak));
        }
        // The highest is the file's true peak.
        EXPECT_EQ(*std::max_element(peaks.begin(), peaks.end()), file_peak);
        if (c.file == "stereo_late_burst.wav") {
            // Left's peak is all before the last line; right's burst is in the last 40 ms.
            EXPECT_EQ(peaks[0], reference.frame_true_peaks[0]);
            EXPECT_EQ(peaks[1], file_peak);
            EXPECT_LT(reference.frame_true_peaks[1], file_peak);
        }
        if (c.file == "stereo_50ms.wav") {
            EXPECT_TRUE(reference.frame_true_peaks.empty());
            EXPECT_EQ(peaks[0], file_peak);
            EXPECT_NEAR(peaks[1], astats[1].peak_level_db, 0.051);
        }
        // The CSV's column beside the sample peaks, joined in layout order.
        const std::string csv = testing::read_text_file(out + ".csv");
        EXPECT_NE(csv.find("channel_sample_peak_dbfs,channel_true_peak_dbtp,"), std::string::npos);
        EXPECT_NE(csv.find((peaks.size() == 1 ? "," : ",'") + joined + ","), std::string::npos)
            << csv;
    }
}

// The clip runs of a 16-bit source are those at its top code whoever decodes it: libsndfile, or
// FFmpeg for a container or codec libsndfile does not read, whose decoder names the integers'
// width. The same codes as 24-bit integers or as floats lie below full scale; only the run at
// -1.0 is clipped.
TEST(ChannelStatistics, IntegerSourcesDecodedByFfmpegClipAtTheirTopCode) {
    scoped_temp_dir folder;
    const std::vector<fixture> fixtures = make_fixtures();
    const auto source = std::find_if(fixtures.begin(), fixtures.end(), [](const fixture& f) {
        return f.name == "clipped_runs_16_bit.wav";
    });
    ASSERT_NE(source, fixtures.end());
    write_fixture(folder / source->name, *source);
    const struct {
        std::string file;
        std::vector<std::string> codec;
        std::int64_t runs;
        std::int64_t samples;
        nlohmann::json bit_depth;  // the catalogue's fact
    } cases[] = {
        {"clipped_runs_16_bit.wav", {}, 2, 8, 16},
        {"s16.mkv", {"-c:a", "pcm_s16le"}, 2, 8, 16},
        {"alac16.m4a", {"-c:a", "alac"}, 2, 8, 16},
        {"wavpack16.wv", {"-c:a", "wavpack"}, 2, 8, 16},
        {"s24.mkv", {"-c:a", "pcm_s24le"}, 1, 3, 24},
        {"alac24.m4a", {"-c:a", "alac", "-sample_fmt", "s32p"}, 1, 3, 24},
        {"float.mkv", {"-c:a", "pcm_f32le"}, 1, 3, "float"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (!c.codec.empty()) {
            std::vector<std::string> arguments{"-i", "file:" + folder / source->name};
            arguments.insert(arguments.end(), c.codec.begin(), c.codec.end());
            arguments.push_back("file:" + folder / c.file);
            testing::run_ffmpeg_or_fail(arguments);
        }
        const std::string out = folder / (c.file + ".json");
        const process_output run = testing::run_sonquill(
            {"--no-pause", "--formats", "all", "--json", out, folder / c.file});
        ASSERT_EQ(run.exit_status, 0) << run.standard_error;
        const nlohmann::json entry =
            nlohmann::json::parse(testing::read_text_file(out))["files"][0];
        ASSERT_EQ(entry["status"], "ok") << entry.dump();
        const nlohmann::json& channel = entry["channel_statistics"]["channels"][0];
        EXPECT_EQ(channel["clip_runs"], c.runs) << entry["format"];
        EXPECT_EQ(channel["clipped_samples"], c.samples) << entry["format"];
        EXPECT_EQ(entry["bit_depth"], c.bit_depth) << entry["format"];
    }
}

#endif  // _WIN32

// Statistics begun before the source's integer width is known (FFmpeg's decode) count the runs
// of the width they are told of at the end, at its top code, and the runs at -1.0; told of none,
// or of floats, they keep the float rule.
TEST(ChannelStatistics, TheWidthToldAtTheEndSetsPositiveFullScale) {
    std::vector<double> samples(2000, 0.25);
    const auto put = [&](std::size_t at, std::size_t count, double value) {
        std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(at), count, value);
    };
    put(100, 5, get_positive_full_scale(16));
    put(300, 4, get_positive_full_scale(24));
    put(500, 3, -1.0);
    put(700, 2, get_positive_full_scale(16));  // too short a run
    put(900, 6, 0.9999);                       // no width's top code
    const struct {
        int started_with;
        int told;  // -1: not told
        std::int64_t runs;
        std::int64_t samples;
    } cases[] = {
        {unknown_integer_bits, 16, 2, 8},
        {unknown_integer_bits, 24, 2, 7},
        {unknown_integer_bits, 0, 1, 3},
        {unknown_integer_bits, -1, 1, 3},
        {16, -1, 3, 12},  // known from the start: everything at or above the 16-bit top code
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} then {}", c.started_with, c.told));
        channel_statistics_accumulator accumulator =
            start_channel_statistics(1, rate, 0, c.started_with);
        add_channel_statistics_block(accumulator, samples.data(), 1000);
        add_channel_statistics_block(accumulator, samples.data() + 1000, 1000);
        if (c.told >= 0) {
            set_channel_statistics_integer_bits(accumulator, c.told);
        }
        const channel_statistics statistics = finish_channel_statistics(accumulator);
        EXPECT_EQ(statistics.channels[0].clip_runs, c.runs);
        EXPECT_EQ(statistics.channels[0].clipped_samples, c.samples);
    }
}

// Each channel's true peak from FFmpeg's, at least its sample peak and at most the file's; the
// file's own goes to the highest channel (on a tie the one with the higher sample peak) when no
// channel's reaches it, and FFmpeg's figures of another count of channels are not used.
TEST(ChannelStatistics, ChannelTruePeaksAreReconciledWithTheFiles) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::vector<double> sample_peaks;
        std::vector<double> measured;
        double file;
        std::vector<double> expected;
    } cases[] = {
        {{-9.0, -20.0}, {-6.0, -19.9}, -6.0, {-6.0, -19.9}},
        {{-9.0, -20.0}, {-9.4, -20.3}, -9.0, {-9.0, -20.0}},     // never below the sample peak
        {{-9.0, -3.2}, {-6.0, -40.0}, -2.9, {-6.0, -2.9}},       // the last tenth held the peak
        {{-9.0, -9.2}, {-6.0, -6.0}, -5.5, {-5.5, -6.0}},        // a tie: the higher sample peak
        {{-9.0, -12.0}, {}, -8.7, {-8.7, -12.0}},                // shorter than 100 ms
        {{-9.0, -12.0}, {-8.7}, -8.7, {-8.7, -12.0}},            // another count
        {{-inf, -12.0}, {-inf, -11.5}, -11.5, {-inf, -11.5}},    // a silent channel
        {{-9.04, -12.0}, {-8.96, -12.0}, -8.96, {-9.0, -12.0}},  // shown to a tenth
    };
    for (const auto& c : cases) {
        channel_statistics statistics;
        for (const double peak : c.sample_peaks) {
            statistics.channels.push_back({});
            statistics.channels.back().sample_peak_dbfs = peak;
        }
        set_channel_true_peaks(statistics, c.measured, c.file);
        std::vector<double> got;
        for (const channel_figures& channel : statistics.channels) {
            got.push_back(channel.true_peak_dbtp);
        }
        EXPECT_EQ(got, c.expected) << fmt::format("{} / {} / {}", fmt::join(c.sample_peaks, " "),
                                                  fmt::join(c.measured, " "), c.file);
    }
}

// Edge cases fed straight from memory: too short for a noise-floor window, and silence from end to
// end.
TEST(ChannelStatistics, ShortAndSilentProgrammesHaveNoNoiseFloor) {
    struct example {
        std::string name;
        double seconds;
        double amplitude;
        double leading;
        double trailing;
    };
    const std::vector<example> examples{
        {"0.49 s of tone", 0.49, 0.5, 0.0, 0.0},
        {"1 s of digital silence", 1.0, 0.0, 1.0, 1.0},
    };
    for (const example& each : examples) {
        SCOPED_TRACE(each.name);
        channel_statistics_accumulator accumulator = start_channel_statistics(2, rate, 0x3, 16);
        const auto frames = static_cast<std::int64_t>(each.seconds * rate);
        std::vector<double> block;
        for (std::int64_t f = 0; f < frames; ++f) {
            block.push_back(sine(each.amplitude, 1000.0, f));
            block.push_back(sine(each.amplitude, 1000.0, f));
        }
        add_channel_statistics_block(accumulator, block.data(), frames);
        const channel_statistics statistics = finish_channel_statistics(accumulator);
        EXPECT_TRUE(std::isnan(statistics.noise_floor_db));
        EXPECT_TRUE(std::isnan(statistics.channels[0].noise_floor_db));
        // The tone starts at a zero crossing, one frame below the threshold.
        EXPECT_NEAR(statistics.leading_silence_seconds, each.leading, 1.0 / rate);
        EXPECT_NEAR(statistics.trailing_silence_seconds, each.trailing, 1.0 / rate);
        // Its zero crossings are gaps of one frame, no more.
        EXPECT_LE(statistics.longest_gap_seconds, 1.0 / rate);
        ASSERT_EQ(statistics.pairs.size(), 1u);
        EXPECT_EQ(std::isnan(statistics.pairs[0].correlation), each.amplitude == 0.0);
    }
}

TEST(ChannelStatistics, FaultMessagesAreReadyForAWarningLine) {
    channel_statistics statistics;
    statistics.channels = {{"L", -6.0, -9.0},   {"R", -6.0, -9.0},      {"C", -5.0, -8.0},
                           {"LFE", -1.0, -4.0}, {"Ls", -200.0, -210.0}, {"Rs", -6.0, -9.0}};
    statistics.pairs = {{0, 1, -0.98}, {4, 5, std::numeric_limits<double>::quiet_NaN()}};
    std::vector<std::string> messages;
    for (const channel_fault& fault : find_channel_faults(statistics)) {
        messages.push_back(fault.message);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "Channel Ls is silent (peak -200.0 dBFS, below -60) while other channels sound",
                  "Channels L and R are in opposite polarity (correlation -0.98)",
                  "6 channels and no channel mask: the layout L R C LFE Ls Rs is assumed",
                  "Channel LFE is louder than the front channels (RMS -4.0 dB against -8.0 dB): "
                  "the tracks may be in the wrong order"}));
    // Nothing sounds: no channel is silent among sounding ones. Expected silent: no fault.
    channel_statistics silent;
    silent.channel_mask = 0x3;
    silent.channels = {{"L", -70.0, -80.0}, {"R", -200.0, -210.0}};
    EXPECT_TRUE(find_channel_faults(silent).empty());
    silent.channels[0].sample_peak_dbfs = -3.0;
    EXPECT_EQ(find_channel_faults(silent).size(), 1u);
    EXPECT_TRUE(find_channel_faults(silent, *parse_expected_silent_channels("R")).empty());
    EXPECT_TRUE(find_channel_faults(silent, *parse_expected_silent_channels("2")).empty());
}

TEST(ChannelStatistics, ExpectedSilentChannelsAreNumbersAndNames) {
    struct example {
        std::string text;
        bool valid;
        std::vector<int> numbers;
        std::vector<std::string> names;
    };
    const std::vector<example> examples{
        {"LFE", true, {}, {"LFE"}},
        {"7,8", true, {7, 8}, {}},
        {"lfe, 7", true, {7}, {"lfe"}},
        {"Lss,Rrs,1024", true, {1024}, {"Lss", "Rrs"}},
        {"", false, {}, {}},
        {"0", false, {}, {}},
        {"1025", false, {}, {}},
        {"7,,8", false, {}, {}},
        {"7+8", false, {}, {}},
        {"X", false, {}, {}},
        {"-1", false, {}, {}},
    };
    for (const example& each : examples) {
        SCOPED_TRACE(each.text);
        const auto parsed = parse_expected_silent_channels(each.text);
        ASSERT_EQ(parsed.has_value(), each.valid);
        if (each.valid) {
            EXPECT_EQ(parsed->numbers, each.numbers);
            EXPECT_EQ(parsed->names, each.names);
        } else {
            EXPECT_NE(parsed.error().find("invalid value"), std::string::npos);
        }
    }
}

TEST(ChannelStatistics, ChannelsAreNamedByTheirLayout) {
    struct example {
        int channels;
        std::uint64_t mask;
        std::vector<std::string> names;
        std::string layout;
    };
    const std::vector<example> examples{
        {1, 0, {"C"}, ""},
        {2, 0, {"L", "R"}, ""},
        {6, 0x3F, {"L", "R", "C", "LFE", "Ls", "Rs"}, "5.1"},
        {6, 0x60F, {"L", "R", "C", "LFE", "Ls", "Rs"}, "5.1(side)"},
        {8, 0x63F, {"L", "R", "C", "LFE", "Lrs", "Rrs", "Lss", "Rss"}, "7.1"},
        {7, 0x70F, {"L", "R", "C", "LFE", "Cs", "Ls", "Rs"}, "6.1"},
        {9, 0, {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, ""},
    };
    for (const example& each : examples) {
        SCOPED_TRACE(each.mask);
        EXPECT_EQ(name_channels(each.channels, each.mask), each.names);
        EXPECT_EQ(name_channel_layout(each.mask), each.layout);
    }
}

}  // namespace
}  // namespace sonquill
