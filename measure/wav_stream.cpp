#include "measure/wav_stream.h"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "util/little_endian.h"

namespace sonquill {

namespace {

// libsndfile writes the RF64 form once the file reaches this length.
constexpr std::uint64_t rf64_threshold = 0xFFFFFFFFu;
constexpr std::uint64_t header_size = 112;

// WAVE_FORMAT_EXTENSIBLE with the PCM or IEEE float sub-format GUID. The channel mask is the
// source's, not libsndfile's default for the count, so that FFmpeg takes the source's layout, or
// its own default for the count when the mask is 0, exactly as it does reading the source.
void append_fmt_chunk(std::string& out, const wav_stream_format& format) {
    const std::uint32_t sample_bytes = format.as_float ? 4 : 2;
    const auto channels = static_cast<std::uint32_t>(format.channels);
    const auto rate = static_cast<std::uint32_t>(format.sample_rate);
    out += "fmt ";
    append_le(out, 40, 4);
    append_le(out, 0xFFFE, 2);
    append_le(out, channels, 2);
    append_le(out, rate, 4);
    append_le(out, rate * sample_bytes * channels, 4);
    append_le(out, sample_bytes * channels, 2);
    append_le(out, sample_bytes * 8, 2);
    append_le(out, 22, 2);
    append_le(out, sample_bytes * 8, 2);
    append_le(out, format.channel_mask, 4);
    append_le(out, format.as_float ? 3 : 1, 4);
    constexpr std::array<unsigned char, 12> guid_tail{0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                      0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    out.append(guid_tail.begin(), guid_tail.end());
}

// libsndfile's virtual I/O, writing into a string: the converter only ever appends.
sf_count_t get_converted_length(void* user_data) {
    return static_cast<sf_count_t>(static_cast<std::string*>(user_data)->size());
}
sf_count_t seek_converted(sf_count_t, int, void* user_data) {
    return get_converted_length(user_data);
}
sf_count_t read_converted(void*, sf_count_t, void*) {
    return 0;
}
sf_count_t write_converted(const void* bytes, sf_count_t count, void* user_data) {
    static_cast<std::string*>(user_data)->append(static_cast<const char*>(bytes),
                                                 static_cast<std::size_t>(count));
    return count;
}

SF_VIRTUAL_IO converted_io{get_converted_length, seek_converted, read_converted, write_converted,
                           get_converted_length};

}  // namespace

std::string make_wav_header(const wav_stream_format& format) {
    const std::uint64_t sample_bytes = format.as_float ? 4 : 2;
    const auto frames = static_cast<std::uint64_t>(format.frames);
    const std::uint64_t data_size =
        frames * static_cast<std::uint64_t>(format.channels) * sample_bytes;
    const std::uint64_t file_size = header_size + data_size;
    std::string out;
    out.reserve(header_size);
    if (file_size < rf64_threshold) {
        out += "RIFF";
        append_le(out, file_size - 8, 4);
        out += "WAVEJUNK";
        append_le(out, 24, 4);
        out.append(24, '\0');
        append_fmt_chunk(out, format);
        out += "fact";
        append_le(out, 4, 4);
        append_le(out, frames, 4);
        out += "data";
        append_le(out, data_size, 4);
    } else {
        out += "RF64";
        append_le(out, 0xFFFFFFFFu, 4);
        out += "WAVEds64";
        append_le(out, 28, 4);
        append_le(out, file_size - 8, 8);
        append_le(out, data_size, 8);
        append_le(out, frames, 8);
        append_le(out, 0, 4);
        append_fmt_chunk(out, format);
        out += "PAD ";
        append_le(out, 0, 4);
        out += "data";
        append_le(out, 0xFFFFFFFFu, 4);
    }
    return out;
}

wav_sample_encoder open_wav_sample_encoder(const wav_stream_format& format) {
    wav_sample_encoder encoder;
    encoder.converted = std::make_unique<std::string>();
    SF_INFO info{};
    info.samplerate = format.sample_rate;
    info.channels = format.channels;
    info.format =
        SF_FORMAT_RAW | SF_ENDIAN_LITTLE | (format.as_float ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    encoder.writer.reset(sf_open_virtual(&converted_io, SFM_WRITE, &info, encoder.converted.get()));
    if (!encoder.writer) {
        throw std::runtime_error(
            fmt::format("Cannot convert samples for FFmpeg: {}", sf_strerror(nullptr)));
    }
    // Without clipping a sample just beyond full scale would wrap around to the opposite sign.
    sf_command(encoder.writer.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return encoder;
}

std::string_view encode_wav_samples(wav_sample_encoder& encoder, const double* block,
                                    std::int64_t frames) {
    encoder.converted->clear();
    if (sf_writef_double(encoder.writer.get(), block, frames) != frames) {
        throw std::runtime_error(fmt::format("Cannot convert samples for FFmpeg: {}",
                                             sf_strerror(encoder.writer.get())));
    }
    return *encoder.converted;
}

}  // namespace sonquill
