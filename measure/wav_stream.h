// The signal as the WAV stream FFmpeg scans: the header libsndfile would write for a
// file of that length, and samples converted by libsndfile itself, so that the stream holds the
// very bytes of such a file without the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "measure/sound_file.h"

namespace sonquill {

struct wav_stream_format {
    int channels = 0;
    int sample_rate = 0;
    bool as_float = false;  // 32-bit float samples instead of 16-bit integers
    std::int64_t frames = 0;
    std::uint32_t channel_mask = 0;  // the source's speaker positions; 0 names none
};

// The header of libsndfile's RF64 writer with automatic downgrade, as it stands once the file is
// closed, but with the source's channel mask in place of libsndfile's default for the count: a
// plain WAV (RIFF, JUNK, extensible fmt, fact, data) below 4 GiB, RF64 with its ds64 sizes above.
// The data follow it directly.
std::string make_wav_header(const wav_stream_format& format);

// Converts blocks of interleaved double samples (nominal full scale +-1.0) to the stream's sample
// encoding: 16-bit little-endian with libsndfile's clipping, or 32-bit little-endian floats.
struct wav_sample_encoder {
    std::unique_ptr<std::string> converted;  // where libsndfile's writes land; must not move
    sound_file writer;
};

wav_sample_encoder open_wav_sample_encoder(const wav_stream_format& format);

// The bytes of `frames` frames; valid until the next call.
std::string_view encode_wav_samples(wav_sample_encoder& encoder, const double* block,
                                    std::int64_t frames);

}  // namespace sonquill
