#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "run/worker_pool.h"
#include "run/worker_protocol.h"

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
    for (const auto& path : paths) {
        stream += encode_task(path);
    }
    for (const auto& path : paths) {
        const auto payload = take_message(stream);
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(*payload, path);
    }
    EXPECT_TRUE(stream.empty());
    EXPECT_FALSE(take_message(stream).has_value());
}

TEST(WorkerMessages, OutcomesKeepExactBitPatternsAndFailureMessages) {
    const std::vector<file_outcome> outcomes{
        {std::nullopt, ""},
        {std::nullopt, "FFmpeg conversion failed: a.wav: Invalid data \xff\n"},
        {AnalysisResult{"a.wav", -inf, -23.1, 0.30000000000000004, 0.0}, ""},
        {AnalysisResult{"ä\nb.flac", -0.0, inf, -std::numeric_limits<double>::denorm_min(),
                        std::numeric_limits<double>::max()},
         ""},
        {AnalysisResult{"", std::numeric_limits<double>::quiet_NaN(), 1.0, 2.0, 3.0}, ""},
    };
    for (const auto& outcome : outcomes) {
        std::string stream = encode_outcome(outcome.result, outcome.error);
        const auto payload = take_message(stream);
        ASSERT_TRUE(payload.has_value());
        const file_outcome decoded = decode_outcome(*payload);
        EXPECT_EQ(decoded.error, outcome.error);
        ASSERT_EQ(decoded.result.has_value(), outcome.result.has_value());
        if (outcome.result) {
            EXPECT_EQ(decoded.result->file, outcome.result->file);
            EXPECT_EQ(bits(decoded.result->rms_db), bits(outcome.result->rms_db));
            EXPECT_EQ(bits(decoded.result->lufs), bits(outcome.result->lufs));
            EXPECT_EQ(bits(decoded.result->true_peak_db), bits(outcome.result->true_peak_db));
            EXPECT_EQ(bits(decoded.result->lra), bits(outcome.result->lra));
        }
    }
}

TEST(WorkerMessages, ProgressIsToldApartFromOutcomes) {
    for (const int percent : {0, 42, 100}) {
        std::string stream = encode_progress(percent);
        const auto payload = take_message(stream);
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(decode_progress(*payload), percent);
    }
    for (const auto& outcome : {std::optional<AnalysisResult>{},
                                std::optional<AnalysisResult>{AnalysisResult{"ab", 1, 2, 3, 4}}}) {
        std::string stream = encode_outcome(outcome);
        EXPECT_FALSE(decode_progress(*take_message(stream)).has_value());
    }
}

TEST(WorkerMessages, PartialMessagesWaitAndBrokenOnesThrow) {
    const std::string whole = encode_outcome(AnalysisResult{"a.wav", 1.0, 2.0, 3.0, 4.0});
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
}

TEST(WorkerRole, OnlyTheMarkerWithTwoPipesMakesAWorker) {
    const std::string marker(worker_role_marker);
    EXPECT_TRUE(is_worker_invocation({"sonquill", marker, "3", "4"}));
    EXPECT_FALSE(is_worker_invocation({"sonquill", marker, "3"}));
    EXPECT_FALSE(is_worker_invocation({"sonquill", "--", marker, "3", "4"}));
    EXPECT_FALSE(is_worker_invocation({"sonquill", "a.wav", marker, "3"}));
    EXPECT_FALSE(is_worker_invocation({}));
}

}  // namespace
}  // namespace sonquill
