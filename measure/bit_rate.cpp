#include "measure/bit_rate.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "os/file.h"

namespace sonquill {

namespace {

// How far past any ID3v2 tag the first frame may begin: encoders put it right there, but some
// leave padding or a broken tag behind them.
constexpr std::size_t frame_search_bytes = 4096;

// The facts of one MPEG audio frame header (ISO/IEC 11172-3 and 13818-3, and the unofficial
// MPEG 2.5).
struct frame_header {
    int version = 0;  // 1 for MPEG-1, 2 for MPEG-2, 25 for MPEG-2.5
    int layer = 0;    // 1, 2 or 3
    int kbps = 0;
    int sample_rate = 0;
    bool mono = false;
    std::size_t length = 0;  // the whole frame's bytes
    int samples = 0;         // per channel per frame
};

std::uint32_t read_be32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The frame header in these four bytes, or nothing: no sync, a reserved field, or free format,
// whose frames state no rate.
std::optional<frame_header> parse_frame_header(const unsigned char* bytes) {
    const std::uint32_t word = read_be32(bytes);
    if ((word & 0xFFE00000U) != 0xFFE00000U) {
        return std::nullopt;
    }
    const unsigned version_bits = (word >> 19) & 3U;
    const unsigned layer_bits = (word >> 17) & 3U;
    const unsigned rate_index = (word >> 12) & 15U;
    const unsigned frequency_index = (word >> 10) & 3U;
    if (version_bits == 1 || layer_bits == 0 || rate_index == 0 || rate_index == 15 ||
        frequency_index == 3) {
        return std::nullopt;
    }
    static constexpr std::array<std::array<int, 15>, 5> kbps_table{{
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 II, III
    }};
    static constexpr std::array<int, 3> mpeg1_rates{44100, 48000, 32000};
    frame_header header;
    header.version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
    header.layer = 4 - static_cast<int>(layer_bits);
    const std::size_t row = header.version == 1 ? static_cast<std::size_t>(header.layer - 1)
                            : header.layer == 1 ? 3
                                                : 4;
    header.kbps = kbps_table[row][rate_index];
    header.sample_rate = mpeg1_rates[frequency_index] / (header.version == 1   ? 1
                                                         : header.version == 2 ? 2
                                                                               : 4);
    header.mono = ((word >> 6) & 3U) == 3U;
    const std::size_t padding = (word >> 9) & 1U;
    const auto bits_per_second = static_cast<std::size_t>(header.kbps) * 1000;
    const auto rate = static_cast<std::size_t>(header.sample_rate);
    if (header.layer == 1) {
        header.samples = 384;
        header.length = (12 * bits_per_second / rate + padding) * 4;
    } else if (header.layer == 2 || header.version == 1) {
        header.samples = 1152;
        header.length = 144 * bits_per_second / rate + padding;
    } else {
        header.samples = 576;
        header.length = 72 * bits_per_second / rate + padding;
    }
    return header;
}

bool is_same_stream(const frame_header& a, const frame_header& b) {
    return a.version == b.version && a.layer == b.layer && a.sample_rate == b.sample_rate;
}

// A forward-only window on the bytes: those read and not yet passed.
struct byte_window {
    const byte_reader& read;
    std::string bytes;
    std::size_t start = 0;
    bool ended = false;

    // Whether `count` bytes lie ahead of the current place.
    bool has(std::size_t count) {
        while (bytes.size() - start < count && !ended) {
            if (start > 65536) {
                bytes.erase(0, start);
                start = 0;
            }
            std::array<char, 65536> chunk{};
            const std::size_t got = read(chunk.data(), chunk.size());
            ended = got == 0;
            bytes.append(chunk.data(), got);
        }
        return bytes.size() - start >= count;
    }
    const unsigned char* at() const {
        return reinterpret_cast<const unsigned char*>(bytes.data()) + start;
    }
    // Passes `count` bytes, or to the end.
    void skip(std::size_t count) {
        while (count > 0 && has(1)) {
            const std::size_t step = std::min(count, bytes.size() - start);
            start += step;
            count -= step;
        }
    }
};

void skip_id3v2_tags(byte_window& window) {
    while (window.has(10) && std::string_view(window.bytes).substr(window.start, 3) == "ID3") {
        const unsigned char* tag = window.at();
        const std::size_t size = (std::size_t{tag[6] & 0x7FU} << 21) |
                                 (std::size_t{tag[7] & 0x7FU} << 14) |
                                 (std::size_t{tag[8] & 0x7FU} << 7) | std::size_t{tag[9] & 0x7FU};
        const bool footer = (tag[5] & 0x10U) != 0;
        window.skip(10 + size + (footer ? 10 : 0));
    }
}

// The first frame: a valid header followed, at its length, by another of the same stream.
std::optional<frame_header> find_first_frame(byte_window& window) {
    for (std::size_t passed = 0; passed < frame_search_bytes && window.has(4); ++passed) {
        if (const auto header = parse_frame_header(window.at())) {
            if (window.has(header->length + 4)) {
                const auto next = parse_frame_header(window.at() + header->length);
                if (next && is_same_stream(*header, *next)) {
                    return header;
                }
            }
        }
        window.skip(1);
    }
    return std::nullopt;
}

// FFmpeg's average over a tag's counts: the stream's bytes over its frames' length, rounded.
std::int64_t average_rate(std::uint64_t bytes, std::uint64_t frames, const frame_header& header) {
    return std::llround(static_cast<double>(bytes) * 8.0 * header.sample_rate /
                        (static_cast<double>(frames) * header.samples));
}

// The tag in a stream's first frame that says how it was encoded.
struct stream_tag {
    bool found = false;
    bool constant = false;
    std::optional<std::int64_t> average;  // from the tag's byte and frame counts
};

stream_tag read_stream_tag(const unsigned char* frame, const frame_header& header) {
    stream_tag tag;
    if (header.layer != 3) {
        return tag;
    }
    // Xing and Info follow the side information, VBRI 32 bytes after the header.
    const std::size_t side = header.version == 1 ? (header.mono ? 17 : 32) : (header.mono ? 9 : 17);
    const std::size_t xing = 4 + side;
    if (header.length >= xing + 16) {
        const std::string_view name(reinterpret_cast<const char*>(frame) + xing, 4);
        if (name == "Xing" || name == "Info") {
            tag.found = true;
            tag.constant = name == "Info";
            const std::uint32_t flags = read_be32(frame + xing + 4);
            std::size_t field = xing + 8;
            std::uint32_t frames = 0;
            std::uint32_t bytes = 0;
            if ((flags & 1U) != 0) {
                frames = read_be32(frame + field);
                field += 4;
            }
            if ((flags & 2U) != 0 && header.length >= field + 4) {
                bytes = read_be32(frame + field);
            }
            if (frames > 0 && bytes > 0) {
                tag.average = average_rate(bytes, frames, header);
            }
            return tag;
        }
    }
    constexpr std::size_t vbri = 4 + 32;
    if (header.length >= vbri + 18 &&
        std::string_view(reinterpret_cast<const char*>(frame) + vbri, 4) == "VBRI" &&
        frame[vbri + 4] == 0 && frame[vbri + 5] == 1) {
        tag.found = true;
        const std::uint32_t bytes = read_be32(frame + vbri + 10);
        const std::uint32_t frames = read_be32(frame + vbri + 14);
        if (frames > 0 && bytes > 0) {
            tag.average = average_rate(bytes, frames, header);
        }
    }
    return tag;
}

// The frames from here to where the stream of frames breaks off (the end, an ID3v1 or APE tag):
// their rate if they all share one, else their average.
codec_bit_rate walk_frames(byte_window& window, const frame_header& stream) {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    int first_kbps = 0;
    bool constant = true;
    while (window.has(4)) {
        const auto header = parse_frame_header(window.at());
        if (!header || !is_same_stream(*header, stream)) {
            break;
        }
        if (frames == 0) {
            first_kbps = header->kbps;
        }
        constant = constant && header->kbps == first_kbps;
        ++frames;
        bytes += header->length;
        window.skip(header->length);
    }
    if (frames == 0) {
        return {};
    }
    if (constant) {
        return {std::int64_t{first_kbps} * 1000, true};
    }
    return {average_rate(bytes, frames, stream), false};
}

// The bits of a PCM codec's samples under FFmpeg's name ("pcm_s24le", "pcm_f32be", "pcm_mulaw");
// 0 for any other codec.
int get_pcm_bits(std::string_view codec) {
    if (!codec.starts_with("pcm_")) {
        return 0;
    }
    if (codec == "pcm_mulaw" || codec == "pcm_alaw") {
        return 8;
    }
    int bits = 0;
    const char* digits = codec.data() + 5;
    const auto [end, error] = std::from_chars(digits, codec.data() + codec.size(), bits);
    return error == std::errc{} && end != digits && bits > 0 && bits <= 64 ? bits : 0;
}

}  // namespace

std::optional<codec_bit_rate> read_mpeg_audio_bit_rate(const byte_reader& read) {
    byte_window window{read, {}, 0, false};
    skip_id3v2_tags(window);
    const std::optional<frame_header> first = find_first_frame(window);
    if (!first) {
        return std::nullopt;
    }
    const stream_tag tag = read_stream_tag(window.at(), *first);
    if (!tag.found) {
        return walk_frames(window, *first);
    }
    window.skip(first->length);
    if (tag.constant) {
        // The tag's own frame is no audio: the next one's rate is the stream's.
        const std::optional<frame_header> next =
            window.has(4) ? parse_frame_header(window.at()) : std::nullopt;
        return codec_bit_rate{std::int64_t{(next ? *next : *first).kbps} * 1000, true};
    }
    if (tag.average) {
        return codec_bit_rate{tag.average, false};
    }
    return codec_bit_rate{walk_frames(window, *first).bits_per_second, false};
}

codec_bit_rate find_codec_bit_rate(const bit_rate_source& source) {
    const std::string_view codec = source.codec;
    if (codec == "mp3" || codec == "mp2" || codec == "mp1") {
        if (const unique_file stream = open_binary_file(source.path, false)) {
            const std::optional<codec_bit_rate> rate =
                read_mpeg_audio_bit_rate([&](char* buffer, std::size_t count) {
                    return std::fread(buffer, 1, count, stream.get());
                });
            if (rate) {
                return *rate;
            }
        }
    }
    if (const int bits = get_pcm_bits(codec); bits > 0 && source.channels > 0) {
        return {std::int64_t{source.sample_rate} * source.channels * bits, true};
    }
    if (source.decoded_by_ffmpeg) {
        return {source.stated_bps > 0 ? std::optional(source.stated_bps) : std::nullopt,
                std::nullopt};
    }
    const bool averaged =
        codec == "flac" || codec == "vorbis" || codec == "opus" || codec == "alac";
    if (averaged && source.frames > 0 && source.sample_rate > 0 && source.size_bytes > 0) {
        const double seconds = static_cast<double>(source.frames) / source.sample_rate;
        return {std::llround(static_cast<double>(source.size_bytes) * 8.0 / seconds),
                codec == "flac" ? std::optional(false) : std::nullopt};
    }
    return {};
}

}  // namespace sonquill
