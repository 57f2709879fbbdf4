#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "measure/ffmpeg_tool.h"
#include "measure/wav_stream.h"

namespace sonquill {
namespace {

TEST(WavStream, FfmpegReadsTheDeclaredLengthOnBothSidesOfFourGibibytes) {
    // Only the header and a tenth of a second follow: FFmpeg states the declared length before it
    // reads the samples, and the stream simply ends early.
    struct sample {
        std::int64_t frames;
        std::string container;
        std::string duration;
    };
    const std::vector<sample> samples{
        {2'880'000, "RIFF", "Duration: 00:01:00.00"},
        {1'073'741'795, "RIFF", "Duration: 06:12:49.62"},  // the longest file a RIFF header holds
        {1'073'741'796, "RF64", "Duration: 06:12:49.62"},
        {1'382'400'000, "RF64", "Duration: 08:00:00.00"},
    };
    for (const auto& [frames, container, duration] : samples) {
        SCOPED_TRACE(frames);
        const wav_stream_format format{2, 48000, false, frames};
        const std::string header = make_wav_header(format);
        EXPECT_EQ(header.substr(0, 4), container);
        EXPECT_EQ(header.size(), 112u);
        wav_sample_encoder encoder = open_wav_sample_encoder(format);
        const std::vector<double> block(2 * 4800, 0.25);
        fed_process scan = start_fed_ffmpeg({"-f", "wav", "-i", "pipe:0", "-f", "null", "-"},
                                            std::chrono::seconds(60));
        EXPECT_TRUE(feed_process(scan, header));
        EXPECT_TRUE(feed_process(scan, encode_wav_samples(encoder, block.data(), 4800)));
        const ToolResult result = finish_fed_ffmpeg(scan);
        EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
        EXPECT_NE(result.stderr_text.find(duration + ","), std::string::npos) << result.stderr_text;
        EXPECT_NE(result.stderr_text.find("time=00:00:00.10"), std::string::npos)
            << result.stderr_text;
    }
}

}  // namespace
}  // namespace sonquill
