// Measuring one file end to end.
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "measure/ffmpeg_report.h"
#include "measure/ffmpeg_tool.h"
#include "measure/measure.h"
#include "os/console.h"
#include "os/file.h"
#include "os/interrupt.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace sonquill {

namespace {

// A DC-removed sample further beyond full scale than one 16-bit step would be clipped by a 16-bit
// intermediate, and the scan would then report a true peak and loudness the file does not have.
bool exceeds_16_bit_range(const signal_stats& stats) {
    constexpr double limit = 1.0 + 1.0 / 32768.0;
    for (std::size_t c = 0; c < stats.channel_mean.size(); ++c) {
        if (stats.channel_max[c] - stats.channel_mean[c] > limit ||
            stats.channel_min[c] - stats.channel_mean[c] < -limit) {
            return true;
        }
    }
    return false;
}

// Second pass over the signal: writes each channel minus its mean to `path`.
void write_dc_removed_wav(AudioData& audio, const signal_stats& stats, const std::string& path) {
    SF_INFO info{};
    info.samplerate = audio.sample_rate;
    info.channels = audio.channels;
    // RF64 that falls back to plain WAV below 4 GiB: the same file for every usual length, and
    // still a readable one for the very long.
    info.format =
        SF_FORMAT_RF64 | (exceeds_16_bit_range(stats) ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    sound_file writer(open_sound_file(path, SFM_WRITE, &info));
    if (!writer) {
        throw std::runtime_error(
            fmt::format("Cannot write temporary file {}: {}", path, sf_strerror(nullptr)));
    }
    sf_command(writer.get(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Without clipping a sample just beyond full scale would wrap around to the opposite sign.
    sf_command(writer.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

    rewind_signal(audio);
    const auto channels = static_cast<std::size_t>(audio.channels);
    const sf_count_t block_frames = get_block_frames(audio.channels);
    std::vector<double> block(static_cast<std::size_t>(block_frames) * channels);
    std::int64_t remaining = stats.frames;
    while (remaining > 0) {
        throw_if_interrupted();
        const sf_count_t wanted = std::min<std::int64_t>(remaining, block_frames);
        const std::int64_t got = read_signal_block(audio, block.data(), wanted);
        if (got <= 0) {
            throw std::runtime_error("The audio stream ended early on the second read");
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) * channels; i += channels) {
            for (std::size_t c = 0; c < channels; ++c) {
                block[i + c] -= stats.channel_mean[c];
            }
        }
        if (sf_writef_double(writer.get(), block.data(), got) != got) {
            throw std::runtime_error(
                fmt::format("Cannot write temporary file {}: {}", path, sf_strerror(writer.get())));
        }
        remaining -= got;
    }
    const int close_error = sf_close(writer.release());
    if (close_error != 0) {
        throw std::runtime_error(
            fmt::format("Cannot write temporary file {}: {}", path, sf_error_number(close_error)));
    }
}

LoudnessMetrics scan_loudness(AudioData& audio, const signal_stats& stats,
                              std::chrono::milliseconds limit) {
    temp_file intermediate = create_temp_file(".wav");
    write_dc_removed_wav(audio, stats, intermediate.path);
    discard_spill(audio);
    const ToolResult result = run_ffmpeg({"-i", make_ffmpeg_file_argument(intermediate.path), "-af",
                                          "ebur128=peak=true:framelog=verbose", "-f", "null", "-"},
                                         limit);
    LoudnessMetrics metrics;
    if (result.exit_status != 0) {
        throw std::runtime_error("FFmpeg execution failed: " + result.stderr_text);
    }
    metrics.lufs = extract_lufs_from_ffmpeg(result.stderr_text);
    metrics.true_peak_db = extract_true_peak_from_ffmpeg(result.stderr_text);
    metrics.lra = extract_lra_from_ffmpeg(result.stderr_text);
    remove_temp_file(intermediate);
    return metrics;
}

std::string make_error_report(const std::string& file_path, const std::string& message,
                              const char* stage) {
    return fmt::format("Error: Failed to process {} - {}\n  in analyze_audio_file, at {}",
                       file_path, message, stage);
}

}  // namespace

LoudnessMetrics calculate_all_metrics_ffmpeg(AudioData& audio, const signal_stats& stats,
                                             std::chrono::milliseconds limit) {
    try {
        return scan_loudness(audio, stats, limit);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("FFmpeg measurement failed: ") + error.what());
    }
}

double calculate_rms(const signal_stats& stats) {
    return std::sqrt(stats.mono_mean_square);
}

double calculate_rms_db(const signal_stats& stats) {
    const double rms = calculate_rms(stats);
    return rms > 0.0 ? 20.0 * std::log10(rms) : -std::numeric_limits<double>::infinity();
}

double round_to_tenth(double value) {
    // value * 10 is exact in the 64-bit significand of long double (53 + 4 bits are needed), so
    // nearbyint rounds the true product, ties to even; r / 10 is then the double nearest r/10.
    static_assert(std::numeric_limits<long double>::digits >= 64);
    if (!std::isfinite(value)) {
        return value;
    }
    const long double tenths = std::nearbyint(static_cast<long double>(value) * 10.0L);
    return static_cast<double>(tenths) / 10.0;
}

std::string get_loader_extension(const std::string& path) {
    const std::string name = get_base_name(path);
    const std::size_t first_non_dot = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    if (first_non_dot == std::string::npos || dot == std::string::npos || dot < first_non_dot) {
        return "";
    }
    return to_lower_ascii(name.substr(dot));
}

std::optional<AnalysisResult> analyze_audio_file(const std::string& file_path,
                                                 std::string* failure) {
    const char* stage = "read_audio_file";
    try {
        AudioData audio;
        if (get_loader_extension(file_path) == ".m4a") {
            stage = "load_audio_with_ffmpeg";
            audio = load_audio_with_ffmpeg(file_path);
        } else {
            try {
                audio = read_audio_file(file_path);
            } catch (const std::exception&) {
                // libsndfile's reason is dropped: FFmpeg gets its chance and speaks for itself.
                stage = "load_audio_with_ffmpeg";
                audio = load_audio_with_ffmpeg(file_path);
            }
        }
        stage = "calculate_rms_db";
        const signal_stats stats = scan_audio(audio);
        const double rms_db = calculate_rms_db(stats);
        stage = "calculate_all_metrics_ffmpeg";
        const LoudnessMetrics metrics = calculate_all_metrics_ffmpeg(audio, stats);
        stage = "close_audio_data";
        close_audio_data(audio);
        return AnalysisResult{get_base_name(file_path), round_to_tenth(rms_db),
                              round_to_tenth(metrics.lufs), round_to_tenth(metrics.true_peak_db),
                              round_to_tenth(metrics.lra)};
    } catch (const interrupted&) {
        throw;
    } catch (const std::exception& error) {
        // A failure that an interrupt caused (FFmpeg ended by the same Ctrl+C, say) is no fault
        // of the file: the run ends instead of reporting it.
        throw_if_interrupted();
        write_and_flush(stderr,
                        sanitize_utf8(make_error_report(file_path, error.what(), stage)) + "\n");
        if (failure != nullptr) {
            *failure = error.what();
        }
    } catch (...) {
        throw_if_interrupted();
        write_and_flush(stderr,
                        sanitize_utf8(make_error_report(file_path, "unknown error", stage)) + "\n");
        if (failure != nullptr) {
            *failure = "unknown error";
        }
    }
    return std::nullopt;
}

}  // namespace sonquill
