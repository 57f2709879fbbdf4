// Opening, decoding and reading audio in blocks.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "measure/ffmpeg_tool.h"
#include "measure/measure.h"
#include "os/file.h"
#include "os/interrupt.h"

namespace sonquill {

namespace {

AudioData open_reader(const std::string& path) {
    SF_INFO info{};
    SNDFILE* handle = open_sound_file(path, SFM_READ, &info);
    if (handle == nullptr) {
        throw std::runtime_error(fmt::format("Cannot read {}: {}", path, sf_strerror(nullptr)));
    }
    AudioData audio;
    audio.reader.reset(handle);
    if (info.channels < 1 || info.samplerate < 1) {
        throw std::runtime_error(
            fmt::format("Cannot read {}: no channels or no sample rate", path));
    }
    audio.channels = info.channels;
    audio.sample_rate = info.samplerate;
    return audio;
}

}  // namespace

AudioData read_audio_file(const std::string& file_path) {
    return open_reader(file_path);
}

sf_count_t get_block_frames(int channels) {
    // Large enough that per-call overhead vanishes, small enough that memory stays flat whatever
    // the file's length or its channel count (libsndfile allows up to 1024).
    constexpr sf_count_t block_samples = 256 * 1024;
    return std::max<sf_count_t>(1, block_samples / std::max(1, channels));
}

AudioData load_audio_with_ffmpeg(const std::string& file_path, std::chrono::milliseconds limit) {
    try {
        temp_file decoded = create_temp_file(".wav");
        const ToolResult result =
            run_ffmpeg({"-i", make_ffmpeg_input(file_path), "-f", "wav", "-ar", "48000", "-ac", "2",
                        make_ffmpeg_input(decoded.path), "-y"},
                       limit);
        if (result.exit_status != 0) {
            throw std::runtime_error("FFmpeg conversion failed: " + result.stderr_text);
        }
        AudioData audio = open_reader(decoded.path);
        audio.decoded = std::move(decoded);
        return audio;
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Failed to load audio with FFmpeg: ") + error.what());
    }
}

void close_audio_data(AudioData& audio) {
    audio.reader.reset();
    try {
        remove_temp_file(audio.decoded);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Failed to load audio with FFmpeg: ") + error.what());
    }
}

signal_stats scan_audio(AudioData& audio) {
    const auto channels = static_cast<std::size_t>(audio.channels);
    if (sf_seek(audio.reader.get(), 0, SEEK_SET) != 0) {
        throw std::runtime_error("Cannot rewind the audio stream");
    }
    signal_stats stats;
    std::vector<double> sums(channels, 0.0);
    stats.channel_min.assign(channels, std::numeric_limits<double>::infinity());
    stats.channel_max.assign(channels, -std::numeric_limits<double>::infinity());
    double mono_square_sum = 0.0;

    const sf_count_t block_frames = get_block_frames(audio.channels);
    std::vector<double> block(static_cast<std::size_t>(block_frames) * channels);
    std::vector<double> block_sums(channels);
    for (;;) {
        throw_if_interrupted();
        const sf_count_t got = sf_readf_double(audio.reader.get(), block.data(), block_frames);
        if (got <= 0) {
            break;
        }
        // Sums are taken per block first, which keeps rounding error small on hours of audio.
        std::fill(block_sums.begin(), block_sums.end(), 0.0);
        double block_square_sum = 0.0;
        const double* frame = block.data();
        for (sf_count_t f = 0; f < got; ++f, frame += channels) {
            double frame_sum = 0.0;
            for (std::size_t c = 0; c < channels; ++c) {
                const double sample = frame[c];
                block_sums[c] += sample;
                frame_sum += sample;
                stats.channel_min[c] = std::min(stats.channel_min[c], sample);
                stats.channel_max[c] = std::max(stats.channel_max[c], sample);
            }
            const double mono =
                channels == 1 ? frame_sum : frame_sum / static_cast<double>(channels);
            block_square_sum += mono * mono;
        }
        for (std::size_t c = 0; c < channels; ++c) {
            sums[c] += block_sums[c];
        }
        mono_square_sum += block_square_sum;
        stats.frames += got;
    }

    stats.channel_mean.assign(channels, 0.0);
    if (stats.frames > 0) {
        const auto frames = static_cast<double>(stats.frames);
        for (std::size_t c = 0; c < channels; ++c) {
            stats.channel_mean[c] = sums[c] / frames;
        }
        stats.mono_mean_square = mono_square_sum / frames;
    }
    return stats;
}

}  // namespace sonquill
