// A source's bit rate and whether it is constant, as a cataloguer reads them: an MPEG audio
// file's own frame headers, the nominal rate of PCM, FFmpeg's account of what it decodes, or the
// file's average.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sonquill {

// A bit rate in bits per second, and whether it is constant; either may not be known.
struct codec_bit_rate {
    std::optional<std::int64_t> bits_per_second;
    std::optional<bool> constant;

    bool operator==(const codec_bit_rate&) const = default;
};

// Reads up to `count` bytes into `buffer`; returns how many it read, 0 at the end.
using byte_reader = std::function<std::size_t(char* buffer, std::size_t count)>;

// What an MPEG audio stream (MP3, also layers I and II) read from its first byte says of its bit
// rate. After any ID3v2 tag, its first frame may be a Xing tag (variable bit rate, the average
// from the tag's byte and frame counts, as FFmpeg works it out), a VBRI tag (likewise) or an
// "Info" tag (LAME's tag of a constant bit rate: the frames' rate); without any of them the frame
// headers are read to the end of the stream, and the rate is constant when every frame has the
// same, else the average over the frames. Nothing when the bytes do not begin with a run of MPEG
// audio frames (two in a row, within 4 KiB of the start or the ID3v2 tag's end); free-format
// frames, which state no rate, do not count as such.
std::optional<codec_bit_rate> read_mpeg_audio_bit_rate(const byte_reader& read);

// What is known of the source when its bit rate is looked for.
struct bit_rate_source {
    std::string path;
    std::string codec;  // FFmpeg's name for it ("mp3", "pcm_s16le", "flac")
    bool decoded_by_ffmpeg = false;
    std::int64_t stated_bps = 0;  // FFmpeg's listing's rate for the stream decoded, 0 for none
    int channels = 0;
    int sample_rate = 0;
    std::int64_t frames = 0;      // as measured
    std::int64_t size_bytes = 0;  // the file's
};

// The source's bit rate: an MP3's from its frame headers; PCM's nominal rate (sample rate times
// channels times bits, constant); what FFmpeg's listing states for a stream it decodes (to the
// kbit/s, as it writes it; constancy not known); and for the other formats libsndfile reads
// (FLAC, Ogg Vorbis, Opus, ALAC) the file's average, its size over its length, with FLAC stated
// as variable. Nothing known is nothing stated.
codec_bit_rate find_codec_bit_rate(const bit_rate_source& source);

}  // namespace sonquill
