#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measure/bit_rate.h"
#include "measure/ffmpeg_report.h"

namespace sonquill {
namespace {

// An MPEG-1 layer III frame of a 44.1 kHz mono stream at this rate (kbit/s): its header and
// silence after it, as long as the header says.
std::string make_frame(int kbps) {
    static const std::vector<int> rates{0,   32,  40,  48,  56,  64,  80, 96,
                                        112, 128, 160, 192, 224, 256, 320};
    const auto index =
        static_cast<unsigned>(std::find(rates.begin(), rates.end(), kbps) - rates.begin());
    std::string frame(144 * kbps * 1000 / 44100, '\0');
    frame[0] = static_cast<char>(0xFF);
    frame[1] = static_cast<char>(0xFB);        // MPEG-1, layer III, no CRC
    frame[2] = static_cast<char>(index << 4);  // 44.1 kHz, no padding
    frame[3] = static_cast<char>(0xC0);        // mono
    return frame;
}

std::string make_frames(const std::vector<int>& kbps) {
    std::string stream;
    for (const int rate : kbps) {
        stream += make_frame(rate);
    }
    return stream;
}

// The first frame carrying a LAME-style tag ("Xing" or "Info") with its frame and byte counts.
std::string make_tagged_frame(const std::string& name, std::uint32_t frames, std::uint32_t bytes) {
    std::string frame = make_frame(128);
    const auto put_be32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            frame[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
        }
    };
    frame.replace(4 + 17, 4, name);  // after a mono MPEG-1 frame's side information
    put_be32(4 + 17 + 4, 3);         // frames and bytes
    put_be32(4 + 17 + 8, frames);
    put_be32(4 + 17 + 12, bytes);
    return frame;
}

std::optional<codec_bit_rate> read_bytes(const std::string& bytes) {
    std::size_t at = 0;
    // Read in small pieces, so that a frame straddles what one read gives.
    return read_mpeg_audio_bit_rate([&](char* buffer, std::size_t count) {
        const std::size_t given = std::min({count, bytes.size() - at, std::size_t{1000}});
        std::copy_n(bytes.data() + at, given, buffer);
        at += given;
        return given;
    });
}

// An ID3v2 tag of `size` bytes of frames (its size stored 7 bits to the byte).
std::string make_id3v2_tag(std::size_t size) {
    std::string tag = "ID3";
    tag += std::string{'\x04', '\x00', '\x00'};
    for (const int shift : {21, 14, 7, 0}) {
        tag += static_cast<char>((size >> shift) & 0x7F);
    }
    // Tag frames' bytes that look like a frame sync must not be taken for one.
    return tag + std::string(size, '\xFF');
}

TEST(MpegAudioBitRate, TagsAndFramesSayWhatTheStreamIs) {
    struct bit_rate_case {
        const char* what;
        std::string bytes;
        std::optional<codec_bit_rate> expected;
    };
    const std::string cbr = make_frames(std::vector<int>(40, 192));
    const std::string mixed = make_frames({128, 160, 192, 128, 320, 128});
    const std::int64_t mixed_bytes = static_cast<std::int64_t>(mixed.size());
    const std::vector<bit_rate_case> cases{
        {"frames of one rate, no tag", cbr, codec_bit_rate{192'000, true}},
        {"after an ID3v2 tag and an ID3v1 tag at the end",
         make_id3v2_tag(300) + cbr + "TAG" + std::string(125, ' '), codec_bit_rate{192'000, true}},
        // The average over the frames: bytes * 8 over 6 frames of 1152 samples at 44.1 kHz.
        {"frames of several rates, no tag", mixed,
         codec_bit_rate{(mixed_bytes * 8 * 44100 + 6 * 1152 / 2) / (6 * 1152), false}},
        // The tag's counts, not the frames': 1,000,000 bytes of 1,000 frames.
        {"a Xing tag", make_tagged_frame("Xing", 1000, 1'000'000) + cbr,
         codec_bit_rate{306'250, false}},
        {"an Info tag", make_tagged_frame("Info", 40, 24'000) + cbr, codec_bit_rate{192'000, true}},
        {"junk before the first frame", std::string(100, 'x') + cbr, codec_bit_rate{192'000, true}},
        {"no MPEG audio at all", std::string(10'000, 'x'), std::nullopt},
        {"a single frame sync in other bytes",
         std::string(50, 'x') + make_frame(128).substr(0, 4) + std::string(5000, 'x'),
         std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const bit_rate_case& test : cases) {
        EXPECT_EQ(read_bytes(test.bytes), test.expected) << test.what;
    }
}

// FFmpeg's listing of its input: the stream's own rate, the input's when a lone stream states
// none (a FLAC), and none for a stream of several or one the listing lacks.
TEST(FfmpegReport, FindsTheBitRateTheListingStates) {
    const std::string m4a =
        "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.m4a':\n"
        "  Duration: 00:00:05.00, start: 0.000000, bitrate: 129 kb/s\n"
        "  Stream #0:0[0x1](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, "
        "126 kb/s (default)\n"
        "Stream mapping:\n"
        "  Stream #0:0 -> #0:0 (aac (native) -> pcm_f32le (native))\n"
        "Output #0, wav, to 'pipe:':\n"
        "  Stream #0:0: Audio: pcm_f32le, 44100 Hz, mono, flt, 1411 kb/s\n";
    const std::string flac =
        "Input #0, flac, from 'a.flac':\n"
        "  Duration: 00:00:05.00, start: 0.000000, bitrate: 109 kb/s\n"
        "  Stream #0:0: Audio: flac, 44100 Hz, mono, s16\n"
        "Stream mapping:\n";
    const std::string film =
        "Input #0, matroska,webm, from 'film.mkv':\n"
        "  Duration: 00:01:00.00, start: 0.000000, bitrate: 5000 kb/s\n"
        "  Stream #0:0: Video: h264, yuv420p, 1920x1080\n"
        "  Stream #0:1(eng): Audio: ac3, 48000 Hz, 5.1(side), fltp, 448 kb/s\n"
        "  Stream #0:2(fre): Audio: opus, 48000 Hz, stereo, fltp\n"
        "Stream mapping:\n";
    EXPECT_EQ(find_stated_bit_rate_ffmpeg(m4a, "0:a:0"), 126'000);
    EXPECT_EQ(find_stated_bit_rate_ffmpeg(flac, "0:a:0"), 109'000);
    EXPECT_EQ(find_stated_bit_rate_ffmpeg(film, "0:a:0"), 448'000);
    EXPECT_EQ(find_stated_bit_rate_ffmpeg(film, "0:a:1"),
              0);  // the film's rate is not the stream's
    EXPECT_EQ(find_stated_bit_rate_ffmpeg(film, "0:a:2"), 0);
    EXPECT_EQ(find_stated_bit_rate_ffmpeg(film, "0:a:0+0:a:1"), 0);
    EXPECT_EQ(find_stated_bit_rate_ffmpeg("", "0:a:0"), 0);
}

// What each kind of source states: PCM its nominal rate, FFmpeg's decode what its listing
// says, FLAC and the other formats libsndfile reads the file's average.
TEST(CodecBitRate, EachSourceStatesWhatItKnows) {
    bit_rate_source pcm{"", "pcm_s24le", false, 0, 2, 48000, 48000, 0};
    EXPECT_EQ(find_codec_bit_rate(pcm), (codec_bit_rate{2'304'000, true}));
    pcm.codec = "pcm_mulaw";
    EXPECT_EQ(find_codec_bit_rate(pcm), (codec_bit_rate{768'000, true}));
    const bit_rate_source aac{"", "aac", true, 96'000, 2, 48000, 48000, 50'000};
    EXPECT_EQ(find_codec_bit_rate(aac), (codec_bit_rate{96'000, std::nullopt}));
    const bit_rate_source unstated{"", "wavpack", true, 0, 2, 48000, 48000, 50'000};
    EXPECT_EQ(find_codec_bit_rate(unstated), (codec_bit_rate{}));
    // 125,000 bytes over 2 s.
    const bit_rate_source flac{"", "flac", false, 0, 1, 44100, 88200, 125'000};
    EXPECT_EQ(find_codec_bit_rate(flac), (codec_bit_rate{500'000, false}));
    const bit_rate_source vorbis{"", "vorbis", false, 0, 1, 44100, 88200, 125'000};
    EXPECT_EQ(find_codec_bit_rate(vorbis), (codec_bit_rate{500'000, std::nullopt}));
    // An MP3 whose file cannot be read states nothing rather than a guess.
    const bit_rate_source lost{"/nonexistent/a.mp3", "mp3", false, 0, 1, 44100, 88200, 1};
    EXPECT_EQ(find_codec_bit_rate(lost), (codec_bit_rate{}));
}

}  // namespace
}  // namespace sonquill
