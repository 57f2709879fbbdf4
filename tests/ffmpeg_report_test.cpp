#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "measure/analyze.h"
#include "measure/ffmpeg_report.h"
#include "util/rounding.h"

namespace sonquill {
namespace {

// The tail of a real ebur128 report, after per-frame lines that also carry "I:" and "LRA:".
const std::string real_report =
    R"([Parsed_ebur128_0 @ 0x5581] t: 0.1  TARGET:-23 LUFS    M:-120.7 S:-120.7     I: -70.0 LUFS       LRA:   0.0 LU  FTPK: -3.0 -3.0 dBFS  TPK: -3.0 -3.0 dBFS
[Parsed_ebur128_0 @ 0x5581] Summary:

  Integrated loudness:
    I:         -3.0 LUFS
    Threshold: -13.0 LUFS

  Loudness range:
    LRA:         0.4 LU
    Threshold: -23.0 LUFS
    LRA low:    -3.1 LUFS
    LRA high:   -2.9 LUFS

  True peak:
    Peak:        0.2 dBFS
)";

TEST(FfmpegReport, ReadsTheSummaryOfARealReport) {
    EXPECT_DOUBLE_EQ(extract_lufs_from_ffmpeg(real_report), -3.0);
    EXPECT_DOUBLE_EQ(extract_true_peak_from_ffmpeg(real_report), 0.2);
    EXPECT_DOUBLE_EQ(extract_lra_from_ffmpeg(real_report), 0.4);
}

// A decode that measured on the way: the summary taken out whole, from wherever it lies, and the
// decode's own lines (a metadata value that looks like a summary among them) left as they were.
TEST(FfmpegReport, SplitsTheLoudnessSummaryFromTheDecodesAccount) {
    const std::string listing =
        "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:a.m4a':\n"
        "  Metadata:\n"
        "    comment         : [Parsed_ebur128_0 @ 0x1] Summary:\n"
        "  Duration: 00:00:08.00, start: 0.000000, bitrate: 130 kb/s\n"
        "[aac @ 0x2] Error while decoding stream #0:0: Invalid data found when processing input\n";
    const std::string closing = "Conversion failed!\n";
    const std::size_t summary_at = real_report.find("[Parsed_ebur128_0 @ 0x5581] Summary:");
    const std::string frame_line = real_report.substr(0, summary_at);
    const std::string summary = real_report.substr(summary_at);
    const loudness_summary_split split =
        split_loudness_summary(listing + frame_line + summary + closing);
    EXPECT_EQ(split.summary, frame_line + summary);
    EXPECT_EQ(split.decode_text, listing + closing);
    EXPECT_DOUBLE_EQ(extract_lufs_from_ffmpeg(split.summary), -3.0);

    const loudness_summary_split none = split_loudness_summary(listing);
    EXPECT_EQ(none.summary, "");
    EXPECT_EQ(none.decode_text, listing);
}

// Each channel's true peak from the last frame line, whatever follows it; none without one, or
// from a line whose values cannot be read.
TEST(FfmpegReport, ReadsEachChannelsTruePeakFromTheLastFrameLine) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::string line_two =
        "[Parsed_ebur128_0 @ 0x55] t: 0.2        TARGET:-23 LUFS    M: -24.1 S:-120.7     I: "
        "-24.1 LUFS       LRA:   0.0 LU  SPK: -9.0 -40.0 -inf dBFS  FTPK: -7.0 -39.0 -inf dBFS  "
        "TPK:  -6.0 -38.5  -inf dBFS\n";
    const struct {
        std::string text;
        std::vector<double> peaks;
    } cases[] = {
        {real_report, {-3.0, -3.0}},
        {real_report + line_two, {-6.0, -38.5, -inf}},
        {line_two + real_report.substr(real_report.find("[Parsed_ebur128_0 @ 0x5581] Summary:")),
         {-6.0, -38.5, -inf}},
        // Windows line ends, and one channel.
        {"[Parsed_ebur128_0 @ 0x1] t: 0.1 M: -3.0  TPK:   0.4 dBFS\r\n", {0.4}},
        {real_report.substr(real_report.find("[Parsed_ebur128_0 @ 0x5581] Summary:")), {}},
        {"[Parsed_ebur128_0 @ 0x1] t: 0.1 M: -3.0  TPK: -3.0 x dBFS\n", {}},
        {"[Parsed_ebur128_0 @ 0x1] t: 0.1 M: -3.0  TPK: -3.0 nan dBFS\n", {}},
        {"[Parsed_ebur128_0 @ 0x1] t: 0.1 M: -3.0  TPK: -3.0 -2.0\n", {}},
        {"[Parsed_ebur128_0 @ 0x1] t: 0.1 M: -3.0\n", {}},  // sample peaks only
        {"[flac @ 0x1] t: 0.1 TPK: -3.0 dBFS\n", {}},       // not the loudness filter's
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_channel_true_peaks_from_ffmpeg(c.text), c.peaks) << c.text;
    }
}

// A long scan's standard error keeps each filter's last frame line, in its place among the
// others, however the text arrives: whole, or a few bytes at a time.
TEST(FfmpegReport, ThinsFrameLinesToTheLastOfEachFilter) {
    std::string written = "Input #0, wav, from 'pipe:0':\n";
    std::string kept = written;
    for (int tenth = 1; tenth <= 50; ++tenth) {
        for (const char* instance : {"Parsed_ebur128_0 @ 0x5581", "ebur128@f2 @ 0x66"}) {
            written += fmt::format("[{}] t: {}.{}   M: -23.0  TPK: -3.0 dBFS\n", instance,
                                   tenth / 10, tenth % 10);
        }
        if (tenth == 20) {
            written += "[wav @ 0x1] Packet corrupt (stream = 0, dts = 96000).\n";
        }
    }
    kept +=
        "[wav @ 0x1] Packet corrupt (stream = 0, dts = 96000).\n"
        "[Parsed_ebur128_0 @ 0x5581] t: 5.0   M: -23.0  TPK: -3.0 dBFS\n"
        "[ebur128@f2 @ 0x66] t: 5.0   M: -23.0  TPK: -3.0 dBFS\n";
    const std::string summary = "[Parsed_ebur128_0 @ 0x5581] Summary:\n\n  I: -23.0 LUFS\n";
    written += summary;
    kept += summary;
    for (const std::size_t piece : {written.size(), std::size_t{1}, std::size_t{7}}) {
        std::string text;
        std::size_t scanned = 0;
        for (std::size_t at = 0; at < written.size(); at += piece) {
            text += written.substr(at, piece);
            thin_frame_lines(text, scanned);
        }
        EXPECT_EQ(text, kept) << "pieces of " << piece;
    }
}

TEST(FfmpegReport, PatternRules) {
    using extractor = double (*)(std::string_view);
    struct sample {
        extractor extract;
        std::string text;
        double expected;
    };
    const std::vector<sample> samples{
        {extract_lufs_from_ffmpeg, "I: -1 LUFS I: -2.5 LUFS xI:-7.LUFS", -7.0},  // last match wins
        {extract_lufs_from_ffmpeg, "I:\n\t -23.4\nLUFS",
         -23.4},  // white space includes line breaks
        {extract_lufs_from_ffmpeg, "I: +5 LUFS", 5.0},
        {extract_lufs_from_ffmpeg, "Integrated loudness: -9.5 LUFS", -9.5},  // second pattern
        {extract_lufs_from_ffmpeg, "I: -1 LUFS Integrated loudness: -9.5 LUFS",
         -1.0},  // first decides
        {extract_true_peak_from_ffmpeg, "True peak: -1.5 dBTP", -1.5},
        {extract_true_peak_from_ffmpeg, "TPK: -2.5 dBFS", -2.5},
        {extract_true_peak_from_ffmpeg, "True peak: -1.5 dBTP Peak: -0.5 dBFS", -0.5},
        {extract_lra_from_ffmpeg, "LRA: 3 LUFS", 3.0},  // "LU" matches the start of "LUFS"
        {extract_lra_from_ffmpeg, "LRA: -2.0 LU", 0.0},
        {extract_lra_from_ffmpeg, "Loudness range: 7.1 LU", 7.1},
    };
    for (const auto& [extract, text, expected] : samples) {
        EXPECT_DOUBLE_EQ(extract(text), expected) << text;
    }
    EXPECT_FALSE(std::signbit(extract_lra_from_ffmpeg("LRA: -0.0 LU")));
}

TEST(FfmpegReport, MissingOrMalformedValuesFailWithTheirMessage) {
    struct sample {
        double (*extract)(std::string_view);
        std::string text;
        std::string message;
    };
    const std::vector<sample> samples{
        {extract_lufs_from_ffmpeg, "", "LUFS value not found in FFmpeg output"},
        {extract_lufs_from_ffmpeg, "I: .5 LUFS i: -1 LUFS I: -1 lufs",
         "LUFS value not found in FFmpeg output"},
        {extract_true_peak_from_ffmpeg, "Peak: -inf dBFS",
         "True Peak value not found in FFmpeg output"},
        {extract_true_peak_from_ffmpeg, "TPK: -3.0 -3.0 dBFS",
         "True Peak value not found in FFmpeg output"},
        {extract_lra_from_ffmpeg, "LRA: nan LU", "LRA value not found in FFmpeg output"},
    };
    for (const auto& [extract, text, message] : samples) {
        try {
            extract(text);
            ADD_FAILURE() << "no failure for: " << text;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), message) << text;
        }
    }
}

TEST(FfmpegReport, HugeNumbersDoNotBreakTheParser) {
    EXPECT_EQ(extract_lufs_from_ffmpeg("I: -" + std::string(400, '9') + " LUFS"),
              -std::numeric_limits<double>::infinity());
    EXPECT_EQ(extract_lufs_from_ffmpeg("I: 0." + std::string(400, '0') + "1 LUFS"), 0.0);
}

TEST(Rounding, ToOneDecimalTiesToEvenFromTheExactValue) {
    const std::vector<std::pair<double, double>> samples{
        {-3.0103, -3.0}, {-9.0309, -9.0}, {-3.25, -3.2},      {-3.75, -3.8},  {0.35, 0.3},
        {0.25, 0.2},     {2.675, 2.7},    {-23.04999, -23.0}, {1e300, 1e300},
    };
    for (const auto& [value, expected] : samples) {
        EXPECT_EQ(round_to_tenth(value), expected) << value;
    }
    EXPECT_EQ(round_to_tenth(-std::numeric_limits<double>::infinity()),
              -std::numeric_limits<double>::infinity());
}

// FFmpeg's account of a Matroska file with video and two audio streams, decoded to WAV: the
// mapping lists the video stream first when the output takes it.
TEST(ReportParsing, NamesTheAudioStreamThatFfmpegDecoded) {
    const std::string listing =
        "Input #0, matroska,webm, from 'file:f.mkv':\n"
        "  Duration: 00:00:05.00, start: 0.000000, bitrate: 1064 kb/s\n"
        "  Stream #0:0: Video: mpeg4 (Simple Profile), yuv420p, 64x48, 25 fps\n"
        "  Stream #0:1(eng): Audio: aac (LC), 48000 Hz, stereo, fltp\n"
        "    Metadata:\n"
        "      title           : Stream #0:9: Audio: mp3\n"
        "  Stream #0:2[0x1100](eng): Audio: flac, 48000 Hz, stereo, s32 (24 bit) (default)\n"
        "  Stream #0:3: Subtitle: ass\n";
    const std::vector<std::pair<std::string, std::optional<ffmpeg_input_stream>>> samples{
        {listing + "Stream mapping:\n"
                   "  Stream #0:0 -> #0:0 (mpeg4 (native) -> wrapped_avframe (native))\n"
                   "  Stream #0:2 -> #0:1 (flac (native) -> pcm_s16le (native))\n"
                   "Press [q] to stop, [?] for help\n",
         ffmpeg_input_stream{"flac", "0:a:1"}},
        {listing + "Stream mapping:\n  Stream #0:1 -> #0:0 (aac (native) -> pcm_f32le (native))\n",
         ffmpeg_input_stream{"aac", "0:a:0"}},
        {"Input #0, wav, from 'a.wav':\n"
         "  Stream #0:0: Audio: pcm_s24le ([1][0][0][0] / 0x0001), 44100 Hz, 1 channels\n"
         "Stream mapping:\n  Stream #0:0 -> #0:0 (pcm_s24le (native) -> pcm_s16le (native))\n",
         ffmpeg_input_stream{"pcm_s24le", "0:a:0"}},
        {listing, std::nullopt},
        {listing + "Stream mapping:\n  Stream #0:0 -> #0:0 (mpeg4 (native) -> rawvideo)\n",
         std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : samples) {
        const auto got = extract_input_stream_from_ffmpeg(text);
        ASSERT_EQ(got.has_value(), expected.has_value()) << text;
        if (expected) {
            EXPECT_EQ(got->codec, expected->codec) << text;
            EXPECT_EQ(got->stream, expected->stream) << text;
        }
    }
}

// The audio streams of the first input, in order, as a failed mapping's listing shows them; the
// output's streams and a second input's are not the file's.
TEST(ReportParsing, ListsTheInputsAudioStreams) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> samples{
        {"Input #0, mxf, from 'file:tape.mxf':\n"
         "  Stream #0:0: Video: mpeg2video (Main), yuv420p(tv), 720x576, 25 fps\n"
         "  Stream #0:1: Audio: pcm_s24le, 48000 Hz, mono, s32 (24 bit)\n"
         "    Metadata:\n"
         "      title           : Stream #0:9: Audio: mp3\n"
         "  Stream #0:2: Audio: pcm_s24le, 48000 Hz, mono, s32 (24 bit)\n"
         "  Stream #0:3[0x1100](eng): Audio: aac (LC), 48000 Hz, stereo, fltp (default)\n"
         "  Stream #0:4: Data: none\n"
         "Stream map '0:a:5' matches no streams.\n",
         {"pcm_s24le", "pcm_s24le", "aac"}},
        {"Input #0, wav, from 'a.wav':\n"
         "  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 44100 Hz, 2 channels\n"
         "Input #1, wav, from 'b.wav':\n"
         "  Stream #1:0: Audio: flac, 44100 Hz, 2 channels\n"
         "Output #0, wav, to 'pipe:1':\n"
         "  Stream #0:0: Audio: pcm_f32le, 44100 Hz, stereo, flt, 2822 kb/s\n",
         {"pcm_s16le"}},
        {"Input #0, image2, from 'cover.jpg':\n  Stream #0:0: Video: mjpeg, 600x600\n", {}},
        {"", {}},
    };
    for (const auto& [text, expected] : samples) {
        EXPECT_EQ(list_input_audio_codecs(text), expected) << text;
    }
    // The same streams' integer widths, as their decoders give them: 0 for floats, and for a line
    // that names no sample format.
    const std::vector<std::pair<std::string, std::vector<int>>> widths{
        {samples[0].first, {24, 24, 0}},
        {samples[1].first, {0}},
        {"Input #0, matroska,webm, from 'a.mkv':\n"
         "  Stream #0:0: Audio: pcm_s16le, 48000 Hz, stereo, s16, 1536 kb/s\n"
         "  Stream #0:1(eng): Audio: alac (alac / 0x63616C61), 44100 Hz, mono, s32p (24 bit), 493 "
         "kb/s (default)\n"
         "  Stream #0:2: Audio: wavpack, 44100 Hz, 5.1(side), s16p\n"
         "  Stream #0:3: Audio: pcm_u8, 8000 Hz, mono, u8, 64 kb/s\n"
         "  Stream #0:4: Audio: flac, 96000 Hz, stereo, s32\n"
         "  Stream #0:5: Audio: mp3, 44100 Hz, stereo, fltp, 128 kb/s\n"
         "  Stream #0:6: Audio: pcm_f64le, 44100 Hz, stereo, dbl, 5644 kb/s\n"
         "Stream mapping:\n  Stream #0:0 -> #0:0 (pcm_s16le (native) -> pcm_f32le (native))\n",
         {16, 24, 16, 8, 32, 0, 0}},
        {"", {}},
    };
    for (const auto& [text, expected] : widths) {
        EXPECT_EQ(list_input_audio_integer_bits(text), expected) << text;
    }
}

}  // namespace
}  // namespace sonquill
