#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "measure/analyze.h"
#include "measure/ffmpeg_tool.h"
#include "measure/history_summary.h"
#include "measure/loudness_profile.h"
#include "measure/sound_file.h"
#include "os/file.h"
#include "test_support.h"

namespace sonquill {
namespace {

constexpr double negative_infinity = -std::numeric_limits<double>::infinity();
constexpr double pi = std::numbers::pi;

// ---------------------------------------------------------------- history summary

std::vector<loudness_point> summarise(const std::vector<double>& values, std::size_t max_points) {
    history_summary summary;
    summary.max_points = max_points;
    for (std::size_t i = 0; i < values.size(); ++i) {
        add_history_point(summary, {static_cast<double>(i), values[i]});
    }
    return get_history_points(summary);
}

TEST(HistorySummary, StaysBoundedAndKeepsEveryPointWhileItFits) {
    struct example {
        std::size_t count;
        std::size_t least;
        std::size_t most;
    };
    // Up to max_points nothing is merged; beyond, between half and all of max_points remain.
    for (const auto& [count, least, most] : std::vector<example>{{0, 0, 0},
                                                                 {1, 1, 1},
                                                                 {1999, 1999, 1999},
                                                                 {2000, 1000, 1000},
                                                                 {2001, 1001, 1001},
                                                                 {36'000, 1000, 2000},
                                                                 {1'000'003, 1000, 2000}}) {
        const auto points = summarise(std::vector<double>(count, -23.0), history_max_points);
        EXPECT_GE(points.size(), least) << count;
        EXPECT_LE(points.size(), most) << count;
        for (std::size_t i = 1; i < points.size(); ++i) {
            ASSERT_LT(points[i - 1].seconds, points[i].seconds) << count;
        }
    }
}

TEST(HistorySummary, KeepsTheLoudestPointOfEachIntervalAndSilence) {
    struct example {
        std::size_t count;
        double background;
        std::size_t loud_from;  // a run of `loud_count` points at `loud` LUFS starts here
        std::size_t loud_count;
        double loud;
        std::size_t max_points;
    };
    for (const auto& [count, background, loud_from, loud_count, loud, max_points] :
         std::vector<example>{{100'000, -30.0, 77'777, 1, -12.5, 2000},
                              {10'000, negative_infinity, 5000, 10, -40.0, 100}}) {
        std::vector<double> values(count, background);
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(loud_from), loud_count, loud);
        const auto points = summarise(values, max_points);
        ASSERT_LE(points.size(), max_points);
        // The loud run survives every merge in one or two intervals (it may straddle a border),
        // the first with the run's own first time, as a tie keeps the earlier point; the rest
        // stays as it was, silence included.
        std::vector<double> loud_times;
        for (const auto& point : points) {
            if (point.lufs == loud) {
                loud_times.push_back(point.seconds);
            } else {
                EXPECT_EQ(point.lufs, background) << point.seconds;
            }
        }
        ASSERT_GE(loud_times.size(), 1u) << count;
        EXPECT_LE(loud_times.size(), 2u) << count;
        EXPECT_EQ(loud_times.front(), static_cast<double>(loud_from)) << count;
        EXPECT_EQ(points.front().seconds, 0.0) << count;
    }
}

// ---------------------------------------------------------------- sample peak and weights

TEST(SamplePeak, IsTheLargestMagnitudeOnAnyChannel) {
    struct example {
        std::vector<double> min;
        std::vector<double> max;
        double dbfs;
    };
    for (const auto& [min, max, dbfs] : std::vector<example>{
             {{-0.25}, {0.5}, 20.0 * std::log10(0.5)},
             {{-0.5, -1.0}, {0.5, 0.25}, 0.0},
             {{0.1}, {0.2}, 20.0 * std::log10(0.2)},  // a signal that never goes negative
             {{0.0, 0.0}, {0.0, 0.0}, negative_infinity},
             {{}, {}, negative_infinity}}) {
        EXPECT_DOUBLE_EQ(calculate_sample_peak_dbfs(min, max), dbfs);
    }
}

// ---------------------------------------------------------------- agreement with FFmpeg

// Deterministic white noise in [-1, 1).
struct noise_source {
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    double next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 52) - 1.0;
    }
};

// sample(frame, channel) for a whole signal.
using signal_function = std::function<double(std::int64_t, int)>;

void write_signal(const std::string& path, int channels, int sample_rate, double seconds,
                  const signal_function& sample) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    sound_file file(open_sound_file(path, SFM_WRITE, &info));
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    const auto frames = static_cast<std::int64_t>(seconds * sample_rate);
    std::vector<double> samples(static_cast<std::size_t>(frames * channels));
    for (std::int64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            samples[static_cast<std::size_t>(f * channels + c)] = sample(f, c);
        }
    }
    ASSERT_EQ(sf_writef_double(file.get(), samples.data(), frames), frames);
}

// Reads the file in blocks of an awkward size, as the measurement's blocks never line up with
// 100 ms, and builds its profile.
loudness_profile profile_file(const std::string& path) {
    SF_INFO info{};
    sound_file file(open_sound_file(path, SFM_READ, &info));
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    loudness_profiler profiler = start_loudness_profile(info.channels, info.samplerate);
    std::vector<double> min(static_cast<std::size_t>(info.channels), 0.0);
    std::vector<double> max = min;
    const sf_count_t block_frames = 12'345;
    std::vector<double> block(static_cast<std::size_t>(block_frames * info.channels));
    sf_count_t got = 0;
    while ((got = sf_readf_double(file.get(), block.data(), block_frames)) > 0) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(got * info.channels); ++i) {
            const auto c = i % static_cast<std::size_t>(info.channels);
            min[c] = std::min(min[c], block[i]);
            max[c] = std::max(max[c], block[i]);
        }
        add_loudness_block(profiler, block.data(), got);
    }
    return finish_loudness_profile(profiler, min, max);
}

// FFmpeg's frame log: one (time, M, S) line per 100 ms.
struct frame_log_line {
    double seconds;
    double momentary;
    double short_term;
};

std::vector<frame_log_line> read_ffmpeg_frame_log(const std::string& path) {
    const ToolResult result = run_ffmpeg(
        {"-i", make_ffmpeg_file_argument(path), "-af", "ebur128=framelog=info", "-f", "null", "-"},
        ffmpeg_scan_limit);
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    static const std::regex line(
        R"(t: *([0-9.]+) +TARGET:.*? M: *(-?[0-9.]+|nan) S: *(-?[0-9.]+|nan))");
    std::vector<frame_log_line> lines;
    for (std::sregex_iterator it(result.stderr_text.begin(), result.stderr_text.end(), line), end;
         it != end; ++it) {
        lines.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3])});
    }
    return lines;
}

// FFmpeg shows -120.7 where no window is full yet, and where a signal has ended, whatever its
// running sums leave: values far below any sound, or "nan" when they drift below zero.
bool is_ffmpeg_silence(double lufs) {
    return std::isnan(lufs) || lufs <= -100.0;
}

void expect_agreement(const std::string& name, const std::vector<frame_log_line>& log,
                      double frame_log_line::*figure, double max_lufs, double at_seconds) {
    double ffmpeg_max = -1000.0;
    for (const auto& line : log) {
        ffmpeg_max = std::max(ffmpeg_max, line.*figure);
    }
    if (is_ffmpeg_silence(ffmpeg_max)) {
        EXPECT_EQ(max_lufs, negative_infinity) << name;
        EXPECT_TRUE(std::isnan(at_seconds)) << name << ": " << at_seconds;
        return;
    }
    // The maximum is looked for on a 10 ms grid, FFmpeg's on a 100 ms one: never below it, and
    // no louder than the window can be between two of FFmpeg's lines.
    EXPECT_GE(max_lufs, ffmpeg_max - 0.1) << name;
    // FFmpeg stamps a window with its last sample, one sample before the window's end; where the
    // maximum falls on its grid, its own value there must be the maximum too (a plateau may hold
    // several).
    const double on_grid = std::round(at_seconds * 10.0) / 10.0;
    if (std::fabs(at_seconds - on_grid) > 0.0005) {
        EXPECT_LE(max_lufs, ffmpeg_max + 0.6) << name << " at " << at_seconds << " s";
        return;
    }
    EXPECT_NEAR(max_lufs, ffmpeg_max, 0.1) << name;
    const frame_log_line* at = nullptr;
    for (const auto& line : log) {
        if (std::fabs(line.seconds - at_seconds) < 0.001) {
            at = &line;
        }
    }
    ASSERT_NE(at, nullptr) << name << ": no frame log line at " << at_seconds << " s";
    EXPECT_NEAR(at->*figure, ffmpeg_max, 0.1) << name << " at " << at_seconds << " s";
}

// A smooth rise and fall over `length` seconds starting at `start`, 0 outside.
double swell(double t, double start, double length) {
    if (t < start || t > start + length) {
        return 0.0;
    }
    return std::sin(pi * (t - start) / length);
}

TEST(LoudnessProfile, AgreesWithFfmpegFrameLog) {
    struct example {
        std::string name;
        int channels;
        int sample_rate;
        double seconds;
        signal_function sample;
    };
    std::vector<example> examples{
        {"noise with an envelope, stereo 44.1 kHz", 2, 44100, 20.0,
         [noise = noise_source{}](std::int64_t f, int c) mutable {
             const double t = static_cast<double>(f) / 44100.0;
             const double envelope =
                 0.03 + 0.1 * (1.0 + std::sin(2.0 * pi * t / 6.0)) + 0.4 * swell(t, 11.0, 2.5);
             return (c == 0 ? 1.0 : 0.6) * envelope * noise.next();
         }},
        {"tone burst in silence, mono", 1, 48000, 12.0,
         [](std::int64_t f, int) {
             const double t = static_cast<double>(f) / 48000.0;
             return t >= 4.0 && t < 6.5 ? 0.5 * std::sin(2.0 * pi * 1000.0 * t) : 0.0;
         }},
        {"short tone burst, stereo, no full 3 s window", 2, 48000, 2.5,
         [](std::int64_t f, int c) {
             const double t = static_cast<double>(f) / 48000.0;
             return t >= 1.0 && t < 1.6 ? (c + 1) * 0.2 * std::sin(2.0 * pi * 440.0 * t) : 0.0;
         }},
        // Speech-like: low-passed noise in syllables of about 4 Hz, grouped into words with
        // pauses, on the front channels; a loud 50 Hz tone on the LFE that must not count; and
        // quieter noise on the surrounds, which count 1.41 times.
        {"speech-like, 5.1", 6, 48000, 15.0,
         [noise = noise_source{}, low = 0.0](std::int64_t f, int c) mutable {
             const double t = static_cast<double>(f) / 48000.0;
             if (c == 3) {
                 return 0.8 * std::sin(2.0 * pi * 50.0 * t);
             }
             const double white = noise.next();
             if (c >= 4) {
                 return 0.05 * white;
             }
             if (c == 0) {
                 low += 0.08 * (white - low);
             }
             const double word = std::fmod(t, 1.7) < 1.2 ? 1.0 : 0.0;
             const double syllable = std::pow(std::sin(pi * 4.3 * t), 2.0);
             const double shout = 1.0 + 2.5 * swell(t, 8.0, 1.5);
             return (c == 2 ? 1.2 : 0.7) * word * syllable * shout * low;
         }},
    };
    // Each channel alone for 3 s in turn, so that every 3 s window of the history shows one
    // channel's weight in FFmpeg's default layout for that count.
    for (const int channels : {3, 4, 5, 7, 8}) {
        examples.push_back({fmt::format("each channel in turn, {} channels", channels), channels,
                            48000, 3.0 * channels, [](std::int64_t f, int c) {
                                return f / (3 * 48000) == c
                                           ? 0.3 * std::sin(2.0 * pi * 997.0 * f / 48000.0)
                                           : 0.0;
                            }});
    }
    testing::scoped_temp_dir folder;
    for (const auto& [name, channels, sample_rate, seconds, sample] : examples) {
        const std::string path = folder / "signal.wav";
        write_signal(path, channels, sample_rate, seconds, sample);
        const loudness_profile profile = profile_file(path);
        const std::vector<frame_log_line> log = read_ffmpeg_frame_log(path);
        ASSERT_GE(log.size(), static_cast<std::size_t>(seconds * 10) - 1) << name;
        expect_agreement(name + ", momentary", log, &frame_log_line::momentary,
                         profile.max_momentary_lufs, profile.max_momentary_at_seconds);
        expect_agreement(name + ", short-term", log, &frame_log_line::short_term,
                         profile.max_short_term_lufs, profile.max_short_term_at_seconds);
        EXPECT_NEAR(profile.duration_seconds, seconds, 1e-9) << name;
        EXPECT_EQ(profile.channels, channels) << name;
        EXPECT_EQ(profile.sample_rate_hz, sample_rate) << name;
        // One history point per 100 ms from the first full 3 s window on, each as FFmpeg has it.
        const auto expected_points =
            seconds < 3.0 ? 0 : static_cast<std::size_t>(seconds * 10) - 29;
        ASSERT_EQ(profile.short_term_history.size(), expected_points) << name;
        for (const auto& point : profile.short_term_history) {
            const double ffmpeg = log[std::lround(point.seconds * 10.0) - 1].short_term;
            const bool agree = is_ffmpeg_silence(ffmpeg) ? point.lufs <= -100.0
                                                         : std::fabs(point.lufs - ffmpeg) <= 0.1;
            if (!agree) {  // the first disagreement says enough
                ADD_FAILURE() << name << ": short-term " << point.lufs << " LUFS at "
                              << point.seconds << " s, FFmpeg " << ffmpeg;
                break;
            }
        }
    }
}

// ---------------------------------------------------------------- EBU Tech 3341 cases 9 to 14

// A part of a stereo test signal: a 1 kHz sine at `dbfs` (peak, on both channels; negative
// infinity for silence) lasting `seconds`. Such a sine at L dBFS measures L LUFS.
struct tone_part {
    double seconds;
    double dbfs;
};

std::vector<tone_part> repeat_parts(const std::vector<tone_part>& parts, int times) {
    std::vector<tone_part> repeated;
    for (int i = 0; i < times; ++i) {
        repeated.insert(repeated.end(), parts.begin(), parts.end());
    }
    return repeated;
}

// The profile of the parts played one after the other at 48 kHz, fed in blocks of an awkward size.
loudness_profile profile_tones(const std::vector<tone_part>& parts) {
    constexpr int rate = 48000;
    std::vector<double> samples;
    std::int64_t frame = 0;
    for (const auto& [seconds, dbfs] : parts) {
        const double amplitude = std::isinf(dbfs) ? 0.0 : std::pow(10.0, dbfs / 20.0);
        const auto frames = static_cast<std::int64_t>(std::llround(seconds * rate));
        for (std::int64_t i = 0; i < frames; ++i, ++frame) {
            const double value = amplitude * std::sin(2.0 * pi * 1000.0 * frame / rate);
            samples.push_back(value);
            samples.push_back(value);
        }
    }
    loudness_profiler profiler = start_loudness_profile(2, rate);
    const std::int64_t total = static_cast<std::int64_t>(samples.size() / 2);
    for (std::int64_t done = 0; done < total;) {
        const std::int64_t take = std::min<std::int64_t>(7'777, total - done);
        add_loudness_block(profiler, samples.data() + 2 * done, take);
        done += take;
    }
    return finish_loudness_profile(profiler, {-1.0, -1.0}, {1.0, 1.0});
}

TEST(EbuTech3341, ShortTermOfAToneThatAlternatesWithinThreeSecondsIsSteady) {
    // Case 9: 1.34 s at -20 dBFS and 1.66 s at -30 dBFS in turn; every 3 s window holds -23.0.
    const loudness_profile profile = profile_tones(repeat_parts({{1.34, -20.0}, {1.66, -30.0}}, 5));
    EXPECT_NEAR(profile.max_short_term_lufs, -23.0, 0.1);
    ASSERT_FALSE(profile.short_term_history.empty());
    for (const loudness_point& point : profile.short_term_history) {
        EXPECT_NEAR(point.lufs, -23.0, 0.1) << point.seconds;
    }
}

TEST(EbuTech3341, MomentaryOfAToneThatAlternatesWithin400MsIsSteady) {
    // Case 12: 0.18 s at -20 dBFS and 0.22 s at -30 dBFS in turn; every 400 ms window holds
    // -23.0, so the loudest is -23.0 wherever the grid falls.
    const loudness_profile profile =
        profile_tones(repeat_parts({{0.18, -20.0}, {0.22, -30.0}}, 50));
    EXPECT_NEAR(profile.max_momentary_lufs, -23.0, 0.1);
}

TEST(EbuTech3341, LoudestWindowOfABurstIsFoundWhereverTheBurstStarts) {
    struct example {
        std::string name;
        double burst_seconds;  // the window's own length
        double offset_step;
        double loudness_profile::*figure;
        double loudness_profile::*at;
    };
    // Case 10: a 3 s tone at -23.0 after i x 150 ms of silence; case 13: a 400 ms tone at -23.0
    // after i x 20 ms, for i = 1 to 20. Each must read -23.0 +-0.1 at the burst's end.
    for (const auto& [name, burst_seconds, offset_step, figure, at] : std::vector<example>{
             {"case 10, short-term", 3.0, 0.15, &loudness_profile::max_short_term_lufs,
              &loudness_profile::max_short_term_at_seconds},
             {"case 13, momentary", 0.4, 0.02, &loudness_profile::max_momentary_lufs,
              &loudness_profile::max_momentary_at_seconds}}) {
        for (int i = 1; i <= 20; ++i) {
            const double lead = i * offset_step;
            const loudness_profile profile = profile_tones(
                {{lead, negative_infinity}, {burst_seconds, -23.0}, {1.0, negative_infinity}});
            EXPECT_NEAR(profile.*figure, -23.0, 0.1) << name << ", file " << i;
            EXPECT_NEAR(profile.*at, lead + burst_seconds, 0.0101) << name << ", file " << i;
        }
    }
}

TEST(EbuTech3341, EachBurstOfRisingLevelsReadsItsOwnLevel) {
    // Cases 11 and 14: twenty bursts, 3 s and 400 ms long, at -38.0 to -19.0 dBFS, each after
    // silence that puts its start at another place between FFmpeg's 100 ms grid points. Each
    // burst on its own reads its level; the whole sequence reads the loudest, -19.0.
    struct example {
        std::string name;
        double burst_seconds;
        double gap_seconds;  // at least the window, so that no window holds two bursts
        double loudness_profile::*figure;
    };
    for (const auto& [name, burst_seconds, gap_seconds, figure] : std::vector<example>{
             {"case 11, short-term", 3.0, 3.0, &loudness_profile::max_short_term_lufs},
             {"case 14, momentary", 0.4, 0.5, &loudness_profile::max_momentary_lufs}}) {
        std::vector<tone_part> sequence;
        for (int k = 0; k < 20; ++k) {
            const tone_part gap{gap_seconds + 0.03 * (k + 1), negative_infinity};
            const tone_part burst{burst_seconds, -38.0 + k};
            sequence.push_back(gap);
            sequence.push_back(burst);
            const loudness_profile alone =
                profile_tones({gap, burst, {burst_seconds, negative_infinity}});
            EXPECT_NEAR(alone.*figure, burst.dbfs, 0.1) << name << ", burst " << k + 1;
        }
        sequence.push_back({gap_seconds, negative_infinity});
        EXPECT_NEAR(profile_tones(sequence).*figure, -19.0, 0.1) << name;
    }
}

TEST(LoudnessProfile, HasNoTimeForAMaximumThatDoesNotExist) {
    struct example {
        std::string name;
        std::vector<tone_part> parts;
        bool momentary;
        bool short_term;
    };
    for (const auto& [name, parts, momentary, short_term] :
         std::vector<example>{{"shorter than 400 ms", {{0.39, -20.0}}, false, false},
                              {"shorter than 3 s", {{2.99, -20.0}}, true, false},
                              {"silence", {{4.0, negative_infinity}}, false, false},
                              {"3 s of tone", {{3.0, -20.0}}, true, true}}) {
        const loudness_profile profile = profile_tones(parts);
        EXPECT_EQ(std::isnan(profile.max_momentary_at_seconds), !momentary) << name;
        EXPECT_EQ(std::isfinite(profile.max_momentary_lufs), momentary) << name;
        EXPECT_EQ(std::isnan(profile.max_short_term_at_seconds), !short_term) << name;
        EXPECT_EQ(std::isfinite(profile.max_short_term_lufs), short_term) << name;
    }
}

}  // namespace
}  // namespace sonquill
