#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "measure/record_fields.h"
#include "os/worker_process.h"
#include "run/worker_protocol.h"
#include "run/worker_role.h"

namespace sonquill {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

TEST(WorkerMessages, TasksCrossIntactWhateverTheirBytes) {
    const std::vector<std::string> paths{
        "",
        "/music/a.wav",
        "/music/line\nbreak.wav",
        std::string("/nul\0byte\r\n\xff\xfe.flac", 18),
        std::string(70'000, 'x'),  // longer than a pipe's buffer
    };
    std::string stream;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        stream += encode_task({paths[i], {.dual_mono = i % 3 == 1, .profile = i % 2 == 1}});
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto payload = take_message(stream);
        ASSERT_TRUE(payload.has_value());
        const worker_task task = decode_task(*payload);
        EXPECT_EQ(task.path, paths[i]);
        EXPECT_EQ(task.settings,
                  (measurement_settings{.dual_mono = i % 3 == 1, .profile = i % 2 == 1}));
    }
    EXPECT_TRUE(stream.empty());
    EXPECT_FALSE(take_message(stream).has_value());
    EXPECT_THROW(decode_task(""), std::runtime_error);
    EXPECT_THROW(decode_task("\4/a.wav"), std::runtime_error);
}

bool is_same_channel(const channel_figures& a, const channel_figures& b) {
    return a.name == b.name && bits(a.sample_peak_dbfs) == bits(b.sample_peak_dbfs) &&
           bits(a.rms_db) == bits(b.rms_db) && bits(a.dc_offset) == bits(b.dc_offset) &&
           a.clipped_samples == b.clipped_samples && a.clip_runs == b.clip_runs &&
           bits(a.noise_floor_db) == bits(b.noise_floor_db);
}

bool is_same_pair(const channel_pair_figures& a, const channel_pair_figures& b) {
    return a.left == b.left && a.right == b.right && bits(a.correlation) == bits(b.correlation);
}

// Equal to the bit, a NaN to a NaN of the same pattern.
template <typename Value>
bool is_same_value(const Value& a, const Value& b) {
    if constexpr (std::is_same_v<Value, double>) {
        return bits(a) == bits(b);
    } else if constexpr (std::is_same_v<Value, std::vector<double>>) {
        return std::ranges::equal(a, b, [](double x, double y) { return bits(x) == bits(y); });
    } else if constexpr (std::is_same_v<Value, channel_statistics>) {
        static_assert(count_members<channel_statistics>() == 11);
        return a.channel_mask == b.channel_mask && a.layout_name == b.layout_name &&
               std::ranges::equal(a.channels, b.channels, is_same_channel) &&
               std::ranges::equal(a.pairs, b.pairs, is_same_pair) &&
               std::ranges::equal(
                   std::vector{a.leading_silence_seconds, a.trailing_silence_seconds,
                               a.longest_gap_seconds, a.longest_gap_at_seconds, a.noise_floor_db,
                               a.duration_seconds, a.largest_sample},
                   std::vector{b.leading_silence_seconds, b.trailing_silence_seconds,
                               b.longest_gap_seconds, b.longest_gap_at_seconds, b.noise_floor_db,
                               b.duration_seconds, b.largest_sample},
                   [](double x, double y) { return bits(x) == bits(y); });
    } else {
        return a == b;
    }
}

// Every member the records' description names, so that a member added there is compared too.
template <typename Record, typename Fields>
void expect_same_record(const Record& got, const Record& sent, const Fields& fields) {
    std::size_t index = 0;
    for_each_field(fields, [&](const auto& field) {
        EXPECT_TRUE(is_same_value(got.*field.member, sent.*field.member))
            << "member " << index << " of the description";
        ++index;
    });
}

TEST(WorkerMessages, OutcomesKeepExactBitPatternsAndFailureMessages) {
    loudness_profile profile{-14.2, 12.3, -inf, 0.0, -0.0, 0.30000000000000004, 6, 192000, {}};
    for (int i = 0; i < 2000; ++i) {  // as long as a history gets
        profile.short_term_history.push_back({3.0 + i / 10.0, i % 7 == 0 ? -inf : -20.0 - i});
    }
    AnalysisResult with_facts{"c\n.mkv", -20.0, -23.0, -1.0, 4.0};
    with_facts.duration_seconds = 0.30000000000000004;
    with_facts.channels = 6;
    with_facts.sample_rate_hz = 192000;
    with_facts.format = std::string("pcm_s24le\0\n\xff", 13);
    with_facts.stream = "0:a:1";
    with_facts.dc_offset = {0.25, -1e-300, -0.0};
    with_facts.audio_streams = 3;
    // Every channel's figures, a silent channel's and a noise floor not measured among them.
    with_facts.per_channel = {0x60F,
                              "5.1(side)",
                              {},
                              {},
                              0.001,
                              1e-300,
                              2.5,
                              0.30000000000000004,
                              std::numeric_limits<double>::quiet_NaN(),
                              3.0};
    with_facts.per_channel.channels = {
        {"L", -0.0, -20.5, -1e-300, 0x7FFF'FFFF'FFFF'FFFF, 3, -61.2},
        {"LFE\n\xff", -inf, -inf, 0.0, 0, 0, std::numeric_limits<double>::quiet_NaN()}};
    with_facts.per_channel.pairs = {{0, 1, -1.0}, {1, 0, std::numeric_limits<double>::quiet_NaN()}};
    // A histogram as wide as the bins go, and one that starts below it.
    profile.blocks.momentary = {0, std::vector<std::uint64_t>(1000, 0xFFFF'FFFF'0000'0001), 1e300};
    profile.blocks.short_term = {-3, {0, 7, 0}, 0.30000000000000004};
    // A file's ends: as many sub-blocks as the ends keep, and what follows the last.
    profile.blocks.edges = {0xFFFF'FFFF'0000'0001, std::vector<double>(29, 1e-300),
                            std::vector<double>(29, 0.30000000000000004), 9, 1e300};
    const std::vector<file_outcome> outcomes{
        {with_facts, "", std::nullopt},
        {with_facts, "", profile},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, "FFmpeg conversion failed: a.wav: Invalid data \xff\n", std::nullopt},
        // The full report goes with the one-line message, for the coordinator to write.
        {std::nullopt, "Invalid data", std::nullopt,
         "Error: Failed to process a.wav - FFmpeg\n  in analyze_audio_file, at x\n"},
        {AnalysisResult{"a.wav", -inf, -23.1, 0.30000000000000004, 0.0}, "", std::nullopt},
        {AnalysisResult{"ä\nb.flac", -0.0, inf, -std::numeric_limits<double>::denorm_min(),
                        std::numeric_limits<double>::max()},
         "", profile},
        {AnalysisResult{"", std::numeric_limits<double>::quiet_NaN(), 1.0, 2.0, 3.0}, "",
         loudness_profile{}},
    };
    for (const auto& outcome : outcomes) {
        std::string stream = encode_outcome(outcome);
        const auto payload = take_message(stream);
        ASSERT_TRUE(payload.has_value());
        const file_outcome decoded = decode_outcome(*payload);
        EXPECT_EQ(decoded.error, outcome.error);
        EXPECT_EQ(decoded.report, outcome.report);
        ASSERT_EQ(decoded.result.has_value(), outcome.result.has_value());
        if (outcome.result) {
            expect_same_record(*decoded.result, *outcome.result, result_fields);
            EXPECT_EQ(decoded.result->file, outcome.result->file);
            EXPECT_EQ(bits(decoded.result->rms_db), bits(outcome.result->rms_db));
            EXPECT_EQ(bits(decoded.result->lufs), bits(outcome.result->lufs));
            EXPECT_EQ(bits(decoded.result->true_peak_db), bits(outcome.result->true_peak_db));
            EXPECT_EQ(bits(decoded.result->lra), bits(outcome.result->lra));
            EXPECT_EQ(bits(decoded.result->duration_seconds),
                      bits(outcome.result->duration_seconds));
            EXPECT_EQ(decoded.result->channels, outcome.result->channels);
            EXPECT_EQ(decoded.result->sample_rate_hz, outcome.result->sample_rate_hz);
            EXPECT_EQ(decoded.result->format, outcome.result->format);
            EXPECT_EQ(decoded.result->stream, outcome.result->stream);
        }
        ASSERT_EQ(decoded.profile.has_value(), outcome.profile.has_value());
        if (outcome.profile) {
            const loudness_profile& got = *decoded.profile;
            const loudness_profile& sent = *outcome.profile;
            expect_same_record(got, sent, profile_fields);
            for (const auto& [a, b] :
                 {std::pair{got.max_momentary_lufs, sent.max_momentary_lufs},
                  std::pair{got.max_momentary_at_seconds, sent.max_momentary_at_seconds},
                  std::pair{got.max_short_term_lufs, sent.max_short_term_lufs},
                  std::pair{got.max_short_term_at_seconds, sent.max_short_term_at_seconds},
                  std::pair{got.sample_peak_dbfs, sent.sample_peak_dbfs},
                  std::pair{got.duration_seconds, sent.duration_seconds}}) {
                EXPECT_EQ(bits(a), bits(b));
            }
            EXPECT_EQ(got.channels, sent.channels);
            EXPECT_EQ(got.sample_rate_hz, sent.sample_rate_hz);
            ASSERT_EQ(got.short_term_history.size(), sent.short_term_history.size());
            for (std::size_t i = 0; i < sent.short_term_history.size(); ++i) {
                EXPECT_EQ(bits(got.short_term_history[i].seconds),
                          bits(sent.short_term_history[i].seconds));
                EXPECT_EQ(bits(got.short_term_history[i].lufs),
                          bits(sent.short_term_history[i].lufs));
            }
            for (const auto& [a, b] : {std::pair{got.blocks.momentary, sent.blocks.momentary},
                                       std::pair{got.blocks.short_term, sent.blocks.short_term}}) {
                EXPECT_EQ(a.first_bin, b.first_bin);
                EXPECT_EQ(a.counts, b.counts);
                EXPECT_EQ(bits(a.energy_sum), bits(b.energy_sum));
            }
            EXPECT_EQ(got.blocks.edges.sub_blocks, sent.blocks.edges.sub_blocks);
            EXPECT_EQ(got.blocks.edges.head, sent.blocks.edges.head);
            EXPECT_EQ(got.blocks.edges.tail, sent.blocks.edges.tail);
            EXPECT_EQ(got.blocks.edges.partial_steps, sent.blocks.edges.partial_steps);
            EXPECT_EQ(bits(got.blocks.edges.partial_energy),
                      bits(sent.blocks.edges.partial_energy));
        }
    }
}

TEST(WorkerMessages, TasksCarryTheirStreamsAndResultsTheFilesCount) {
    const std::vector<std::vector<int>> selections{{}, {1}, {2}, {3, 4, 1, 2}, {255}};
    for (const std::vector<int>& streams : selections) {
        std::string stream = encode_task({"/a/\x01+2.mxf", {.profile = true}, streams});
        const worker_task task = decode_task(*take_message(stream));
        EXPECT_EQ(task.path, "/a/\x01+2.mxf");
        EXPECT_EQ(task.settings, measurement_settings{.profile = true});
        EXPECT_EQ(task.streams, streams);
    }
    EXPECT_THROW(encode_task({"a.mxf", {}, {0}}), std::runtime_error);
    EXPECT_THROW(encode_task({"a.mxf", {}, {256}}), std::runtime_error);
    // Streams announced and missing.
    EXPECT_THROW(decode_task(std::string("\4\0a.mxf", 7)), std::runtime_error);
    EXPECT_THROW(decode_task(std::string("\4\3\1", 3)), std::runtime_error);

    AnalysisResult result{"tape.mxf", -20.0, -23.0, -1.0, 4.0};
    result.stream = "0:a:0+0:a:1";
    result.audio_streams = 4;
    result.below_absolute_gate = true;
    result.ungated_lufs = -81.5;
    std::string stream = encode_outcome({result, "", std::nullopt});
    const file_outcome decoded = decode_outcome(*take_message(stream));
    ASSERT_TRUE(decoded.result);
    EXPECT_EQ(*decoded.result, result);
}

TEST(WorkerMessages, ProgressIsToldApartFromOutcomes) {
    for (const int percent : {0, 42, 100}) {
        std::string stream = encode_progress(percent);
        const auto payload = take_message(stream);
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(decode_progress(*payload), percent);
    }
    for (const auto& outcome :
         {file_outcome{}, file_outcome{AnalysisResult{"ab", 1, 2, 3, 4}, "", std::nullopt},
          file_outcome{AnalysisResult{"ab", 1, 2, 3, 4}, "", loudness_profile{}}}) {
        std::string stream = encode_outcome(outcome);
        EXPECT_FALSE(decode_progress(*take_message(stream)).has_value());
    }
}

TEST(WorkerMessages, PartialMessagesWaitAndBrokenOnesThrow) {
    const std::string whole =
        encode_outcome({AnalysisResult{"a.wav", 1.0, 2.0, 3.0, 4.0}, "", std::nullopt});
    std::string stream;
    for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
        stream.push_back(whole[i]);
        EXPECT_FALSE(take_message(stream).has_value()) << "after " << i + 1 << " bytes";
    }
    stream.push_back(whole.back());
    EXPECT_TRUE(take_message(stream).has_value());

    std::string huge_length("\xff\xff\xff\xff", 4);
    EXPECT_THROW(take_message(huge_length), std::runtime_error);
    EXPECT_THROW(decode_outcome(""), std::runtime_error);
    EXPECT_THROW(decode_outcome(std::string(1, '\2')), std::runtime_error);
    EXPECT_THROW(decode_outcome(std::string(1, '\1') + "short"), std::runtime_error);
    EXPECT_THROW(decode_outcome(std::string(2, '\0')), std::runtime_error);
    // A profile whose history claims more points than the message holds.
    std::string profiled = std::string(1, '\4') + std::string(8 * 10, '\0') + "\xff\xff\xff\x0f";
    EXPECT_THROW(decode_outcome(profiled), std::runtime_error);
    EXPECT_THROW(decode_outcome(profiled.substr(0, 50)), std::runtime_error);
}

TEST(WorkerRole, OnlyTheMarkerWithItsNumbersMakesAWorker) {
    const std::string marker(worker_role_marker);
    std::vector<std::string> args{"sonquill", marker};
    for (std::size_t i = 0; i < worker_endpoint_argument_count; ++i) {
        args.push_back(std::to_string(3 + i));
    }
    EXPECT_TRUE(is_worker_invocation(args));
    args.pop_back();
    EXPECT_FALSE(is_worker_invocation(args));
    EXPECT_FALSE(is_worker_invocation({"sonquill", "--", marker, "3", "4"}));
    EXPECT_FALSE(is_worker_invocation({"sonquill", "a.wav", marker, "3"}));
    EXPECT_FALSE(is_worker_invocation({}));
}

}  // namespace
}  // namespace sonquill
