// Measuring one file end to end.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "measure/analyze.h"
#include "measure/audio_source.h"
#include "measure/bit_rate.h"
#include "measure/ffmpeg_decode.h"
#include "measure/ffmpeg_report.h"
#include "measure/ffmpeg_tool.h"
#include "measure/loudness_profile.h"
#include "measure/wav_stream.h"
#include "os/console.h"
#include "os/file_system.h"
#include "os/interrupt.h"
#include "util/paths.h"
#include "util/rounding.h"
#include "util/utf8.h"

namespace sonquill {

namespace {

// The options of FFmpeg's loudness filter as every scan runs it, on our stream, on FFmpeg's own
// decode or on a group of files. Its frame lines, every 100 ms, give each channel's true peak so
// far; the process keeps the last of each filter instance (thin_frame_lines). Only the exports
// and the report show a channel's true peak, and they are what asks for the profile: without
// it the lines are logged at the verbose level, which the scan does not print (the filter's
// default is info, which it would), sparing FFmpeg some 6 % of its work on a long file and us
// the reading; a channel's true peak is then not measured.
std::string make_loudness_options(const measurement_settings& settings) {
    std::string options =
        settings.profile ? "peak=true:framelog=info" : "peak=true:framelog=verbose";
    if (settings.dual_mono) {
        options += ":dualmono=true";
    }
    return options;
}

std::string make_loudness_filter(const measurement_settings& settings) {
    return "ebur128=" + make_loudness_options(settings);
}

// The scan reads the WAV stream from its standard input: the demuxer is named, as a pipe cannot be
// probed by its name. The header says all there is to know about our own stream, so the probe of
// its first samples (whether a 16-bit stream hides S/PDIF data) is cut to the least FFmpeg allows:
// a few milliseconds less per file, the same figures. The demuxer's packets are made 256 KiB
// rather than its usual 4 KiB: the filter takes the same samples in far fewer frames, which
// spares FFmpeg some 7 % of its work on a long file.
std::vector<std::string> make_stream_input_arguments() {
    return {"-f", "wav", "-probesize", "32", "-max_size", "262144", "-i", "pipe:0"};
}

std::vector<std::string> make_loudness_scan_arguments(const measurement_settings& settings) {
    std::vector<std::string> arguments = make_stream_input_arguments();
    arguments.insert(arguments.end(), {"-af", make_loudness_filter(settings), "-f", "null", "-"});
    return arguments;
}

// The figures of the loudness filter's report.
LoudnessMetrics read_loudness_report(std::string_view report) {
    LoudnessMetrics metrics;
    metrics.lufs = extract_lufs_from_ffmpeg(report);
    metrics.true_peak_db = extract_true_peak_from_ffmpeg(report);
    metrics.lra = extract_lra_from_ffmpeg(report);
    metrics.below_absolute_gate = has_no_gated_block_ffmpeg(report);
    metrics.channel_true_peaks_db = extract_channel_true_peaks_from_ffmpeg(report);
    return metrics;
}

// Streams the signal into the started scan as a WAV of `format`, deletes the spill, waits for
// FFmpeg and parses its report. The blocks come from `read`, which hands each to the sinks it is
// given and says whether the whole signal went.
template <typename Read>
LoudnessMetrics scan_loudness_with_ffmpeg(audio_reader& audio, const wav_stream_format& format,
                                          fed_process& scan, const progress_callback& progress,
                                          loudness_profiler* profiler,
                                          channel_statistics_accumulator* channel_statistics,
                                          Read&& read) {
    wav_sample_encoder encoder = open_wav_sample_encoder(format);
    std::vector<signal_sink> sinks{[&](const double* block, std::int64_t frames) {
        return feed_process(scan, encode_wav_samples(encoder, block, frames));
    }};
    if (profiler != nullptr) {
        sinks.push_back([profiler](const double* block, std::int64_t frames) {
            add_loudness_block(*profiler, block, frames);
            return true;
        });
    }
    if (channel_statistics != nullptr) {
        sinks.push_back([channel_statistics](const double* block, std::int64_t frames) {
            add_channel_statistics_block(*channel_statistics, block, frames);
            return true;
        });
    }
    if (progress) {
        sinks.push_back([&, done = std::int64_t{0}](const double*, std::int64_t frames) mutable {
            done += frames;
            progress(done, format.frames);
            return true;
        });
    }
    const bool whole_stream = feed_process(scan, make_wav_header(format)) && read(sinks);
    discard_spill(audio);
    // FFmpeg's own account of why it stopped reading beats a broken pipe.
    const ToolResult result = finish_fed_ffmpeg(scan);
    if (result.exit_status != 0) {
        throw std::runtime_error("FFmpeg execution failed: " + result.stderr_text);
    }
    if (!whole_stream) {
        throw std::runtime_error("FFmpeg stopped reading the signal before its end: " +
                                 result.stderr_text);
    }
    return read_loudness_report(result.stderr_text);
}

std::string with_prefix(const char* prefix, const std::exception& error) {
    return prefix + std::string(error.what());
}

// The name is shown with its control characters escaped, also where FFmpeg's text quotes it, so
// that a line break in a name never starts a line of the report.
std::string make_error_report(const std::string& file_path, const std::string& message,
                              const char* stage) {
    const std::string shown_path = escape_control_characters(file_path);
    std::string shown_message = message;
    // FFmpeg's text comes with its carriage returns made line feeds (normalise_tool_text).
    for (const std::string& quoted : {file_path, normalise_tool_text(file_path)}) {
        if (quoted == shown_path || quoted.empty()) {
            continue;
        }
        for (std::size_t at = shown_message.find(quoted); at != std::string::npos;
             at = shown_message.find(quoted, at + shown_path.size())) {
            shown_message.replace(at, quoted.size(), shown_path);
        }
    }
    return fmt::format("Error: Failed to process {} - {}\n  in analyze_audio_file, at {}",
                       shown_path, shown_message, stage);
}

}  // namespace

bool stream_signal(audio_reader& audio, const signal_stats& stats,
                   const std::vector<signal_sink>& sinks) {
    rewind_signal(audio);
    const auto channels = static_cast<std::size_t>(audio.channels);
    const sf_count_t block_frames = get_block_frames(audio.channels);
    block_buffer buffer(static_cast<std::size_t>(block_frames) * channels);
    std::vector<double>& block = buffer.samples;
    std::int64_t remaining = stats.frames;
    while (remaining > 0) {
        throw_if_interrupted();
        const sf_count_t wanted = std::min<std::int64_t>(remaining, block_frames);
        const std::int64_t got = read_signal_block(audio, block.data(), wanted);
        if (got <= 0) {
            throw std::runtime_error("The audio stream ended early on the second read");
        }
        for (const signal_sink& sink : sinks) {
            if (!sink(block.data(), got)) {
                return false;
            }
        }
        remaining -= got;
    }
    return true;
}

fed_process start_loudness_scan_ffmpeg(std::chrono::milliseconds limit,
                                       const measurement_settings& settings) {
    try {
        return start_fed_ffmpeg(make_loudness_scan_arguments(settings), limit);
    } catch (const std::exception& error) {
        throw std::runtime_error(with_prefix("FFmpeg measurement failed: ", error));
    }
}

LoudnessMetrics calculate_all_metrics_ffmpeg(audio_reader& audio, const signal_stats& stats,
                                             fed_process& scan, const progress_callback& progress,
                                             loudness_profiler* profiler,
                                             channel_statistics_accumulator* channel_statistics) {
    try {
        const wav_stream_format format{audio.channels, audio.sample_rate, audio.wide_samples,
                                       stats.frames, audio.channel_mask};
        return scan_loudness_with_ffmpeg(audio, format, scan, progress, profiler,
                                         channel_statistics,
                                         [&](const std::vector<signal_sink>& sinks) {
                                             return stream_signal(audio, stats, sinks);
                                         });
    } catch (const std::exception& error) {
        throw std::runtime_error(with_prefix("FFmpeg measurement failed: ", error));
    }
}

double calculate_rms(const signal_stats& stats) {
    return std::sqrt(stats.mono_mean_square);
}

double calculate_rms_db(const signal_stats& stats) {
    const double rms = calculate_rms(stats);
    return rms > 0.0 ? 20.0 * std::log10(rms) : -std::numeric_limits<double>::infinity();
}

loudness_profile round_loudness_profile(loudness_profile profile) {
    for (double* level :
         {&profile.max_momentary_lufs, &profile.max_short_term_lufs, &profile.sample_peak_dbfs}) {
        *level = round_to_tenth(*level);
    }
    for (double* time : {&profile.max_momentary_at_seconds, &profile.max_short_term_at_seconds,
                         &profile.duration_seconds}) {
        *time = round_to_millisecond(*time);
    }
    for (loudness_point& point : profile.short_term_history) {
        point.seconds = round_to_millisecond(point.seconds);
        point.lufs = round_to_tenth(point.lufs);
    }
    return profile;
}

namespace {

// A file being measured: what it was asked for, its reader (and spill), FFmpeg's scan waiting for
// its stream, and the statistics of its reading. Going away ends the scan and deletes the spill,
// so that a measurement cut short leaves nothing behind.
struct file_measurement {
    std::string file_path;
    measurement_settings settings;
    std::vector<int> streams;  // as analyze_audio_file takes them
    audio_reader audio;
    fed_process scan;
    signal_stats stats;           // of the first pass; in one pass, of that pass once finished
    bool one_pass = false;        // read once, straight into the scan (can_read_in_one_pass)
    std::int64_t size_bytes = 0;  // the file's, as it was examined
};

// A failure of the measurement, labelled with the stage it arose in for the report's trace.
struct stage_failure : std::runtime_error {
    const char* stage;
    stage_failure(const char* stage, const std::string& message)
        : std::runtime_error(message), stage(stage) {}
};

// Runs one stage of the measurement; a failure inside it leaves labelled with `stage`, unless an
// inner stage labelled it first. An interrupt, which is no std::exception, passes through as it is.
template <typename Step>
auto run_stage(const char* stage, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const stage_failure&) {
        throw;
    } catch (const std::exception& error) {
        throw stage_failure(stage, error.what());
    }
}

// Opens the file with libsndfile or, for M4A and whatever libsndfile cannot read, has FFmpeg decode
// it, and measure its loudness in the same process. A file libsndfile reads holds one audio stream.
audio_reader open_signal(const file_measurement& file, bool through_ffmpeg) {
    const std::string& file_path = file.file_path;
    const std::vector<int>& streams = file.streams;
    if (!through_ffmpeg) {
        std::optional<audio_reader> opened;
        try {
            opened = open_audio_file(file_path);
        } catch (const std::exception&) {
            // libsndfile's reason is dropped: FFmpeg gets its chance and speaks for itself.
        }
        if (opened) {
            if (const auto present = check_streams_present(1, streams); !present) {
                throw missing_stream(present.error());
            }
            return std::move(*opened);
        }
    }
    return run_stage("load_audio_with_ffmpeg", [&] {
        return load_audio_with_ffmpeg(file_path, ffmpeg_decode_limit, streams,
                                      make_loudness_filter(file.settings));
    });
}

// Whether FFmpeg decodes the signal and measures its loudness on the way: read once, no scan of
// our own stream.
bool is_measured_in_decode(const audio_reader& audio) {
    return !audio.source->decode.source_path.empty() &&
           !audio.source->decode.loudness_filter.empty();
}

// Reads the signal once for its statistics; what libsndfile cannot read to its end goes to FFmpeg,
// which measures it by itself: the scan waiting for our stream is ended.
void scan_signal(file_measurement& file, const progress_callback& progress) {
    try {
        file.stats = scan_audio(file.audio, progress);
        return;
    } catch (const incomplete_read&) {
        // What libsndfile cannot read to its end is a file it cannot read.
    } catch (const std::exception& error) {
        throw stage_failure("scan_audio", error.what());
    }
    file.scan = {};
    file.audio = open_signal(file, true);
}

// The progress of both passes as one: the first pass's reading is the first half, the stream
// into FFmpeg the second, so that a long first pass is seen to progress as well (a worker's
// silence for too long counts as a stall). Only the end of the second pass reaches the total.
progress_callback make_first_pass_progress(const progress_callback& progress) {
    if (!progress) {
        return {};
    }
    return [progress](std::int64_t done, std::int64_t total) {
        // Without a declared length the first pass shows as 0 %.
        progress(total > 0 ? std::min(done, total) : 0, total > 0 ? 2 * total : 1);
    };
}

progress_callback make_second_pass_progress(const progress_callback& progress,
                                            std::int64_t scanned_frames) {
    if (!progress) {
        return {};
    }
    return [progress, scanned_frames](std::int64_t done, std::int64_t total) {
        progress(scanned_frames + done, scanned_frames + total);
    };
}

// Starts the file's loudness scan, waiting for its stream.
void start_scan(file_measurement& file) {
    file.scan = run_stage("calculate_all_metrics_ffmpeg", [&] {
        return start_loudness_scan_ffmpeg(ffmpeg_scan_limit, file.settings);
    });
}

// Opens the file, starts its scan and, unless it is read in one pass, reads it once.
void prepare_measurement(file_measurement& file, const progress_callback& progress) {
    file.audio = run_stage("open_audio_file", [&] {
        return open_signal(file, is_decoded_by_ffmpeg_only(get_file_extension(file.file_path)));
    });
    if (is_measured_in_decode(file.audio)) {
        return;
    }
    start_scan(file);
    file.one_pass = can_read_in_one_pass(file.audio);
    if (!file.one_pass) {
        scan_signal(file, make_first_pass_progress(progress));
    }
}

// The measurement in one pass, straight into the scan: the stream's header from the file's own,
// the statistics gathered on the way. Nothing, and the scan ended, when the file turns out shorter
// than its header states or unreadable part-way: FFmpeg is then to decode it.
std::optional<LoudnessMetrics> measure_in_one_pass(file_measurement& file,
                                                   const progress_callback& progress,
                                                   loudness_profiler* profiler,
                                                   channel_statistics_accumulator* statistics) {
    audio_reader& audio = file.audio;
    const wav_stream_format format{audio.channels, audio.sample_rate, audio.wide_samples,
                                   audio.declared_frames, audio.channel_mask};
    std::optional<signal_stats> stats;
    try {
        const LoudnessMetrics metrics =
            scan_loudness_with_ffmpeg(audio, format, file.scan, progress, profiler, statistics,
                                      [&](const std::vector<signal_sink>& sinks) {
                                          stats = read_in_one_pass(audio, sinks);
                                          return stats.has_value();
                                      });
        file.stats = std::move(*stats);
        return metrics;
    } catch (const incomplete_read&) {
        file.scan = {};
        return std::nullopt;
    } catch (const std::exception& error) {
        throw std::runtime_error(with_prefix("FFmpeg measurement failed: ", error));
    }
}

// A file that libsndfile could not read to its end in one pass: FFmpeg decodes and measures it.
void measure_again_through_ffmpeg(file_measurement& file) {
    file.one_pass = false;
    file.audio = open_signal(file, true);
}

// Whether the signal is shorter than one 400 ms gating block: its loudness is then measured
// ungated over the whole file as well. The length is the header's in one pass, else the first
// pass's.
bool is_shorter_than_a_block(const file_measurement& file) {
    const std::int64_t frames = file.one_pass ? file.audio.declared_frames : file.stats.frames;
    return frames > 0 && frames < (file.audio.sample_rate + 5) / 10 * 4;
}

std::optional<loudness_profiler> start_profile_if(const file_measurement& file, bool wanted) {
    if (!wanted && !is_shorter_than_a_block(file)) {
        return std::nullopt;
    }
    return run_stage("start_loudness_profile", [&] {
        return start_loudness_profile(file.audio.channels, file.audio.sample_rate,
                                      file.audio.channel_mask, file.settings.dual_mono);
    });
}

// Every channel's figures, gathered from the same blocks as the loudness, for the reader the file
// is read through now.
channel_statistics_accumulator start_channel_statistics_of(const file_measurement& file) {
    return run_stage("start_channel_statistics", [&] {
        // FFmpeg's decode tells what the source's samples are only when it has ended.
        return start_channel_statistics(
            file.audio.channels, file.audio.sample_rate, file.audio.channel_mask,
            is_measured_in_decode(file.audio) ? unknown_integer_bits : file.audio.integer_bits);
    });
}

// The measurement as FFmpeg's decode gives it: one reading of its stream gives the statistics and
// the profile, the loudness filter's summary at its end the loudness. The decode's length is known
// only at its end, so its first frames are held until the signal proves longer than one gating
// block: a shorter one is also measured ungated, as it is on every other route.
LoudnessMetrics measure_in_decode(file_measurement& file, const progress_callback& progress,
                                  bool profile_wanted, std::optional<loudness_profiler>& profiler,
                                  channel_statistics_accumulator& statistics) {
    audio_reader& audio = file.audio;
    if (profile_wanted) {
        profiler = start_profile_if(file, true);
    }
    const std::int64_t gating_block = (audio.sample_rate + 5) / 10 * 4;
    const auto channels = static_cast<std::size_t>(audio.channels);
    std::vector<double> opening;
    std::vector<signal_sink> sinks;
    if (profiler) {
        sinks.push_back([&](const double* block, std::int64_t frames) {
            add_loudness_block(*profiler, block, frames);
            return true;
        });
    } else {
        sinks.push_back(
            [&, seen = std::int64_t{0}](const double* block, std::int64_t frames) mutable {
                seen += frames;
                if (seen < gating_block) {
                    opening.insert(opening.end(), block,
                                   block + static_cast<std::size_t>(frames) * channels);
                } else {
                    opening = {};
                }
                return true;
            });
    }
    sinks.push_back([&](const double* block, std::int64_t frames) {
        add_channel_statistics_block(statistics, block, frames);
        return true;
    });
    if (progress) {
        // Without a declared length the reading shows as 0 % until it ends.
        sinks.push_back([&](const double*, std::int64_t) {
            progress(0, 1);
            return true;
        });
    }
    file.stats = *run_stage("scan_audio", [&] { return read_in_one_pass(audio, sinks); });
    if (!profiler && is_shorter_than_a_block(file)) {
        profiler = start_profile_if(file, false);
        add_loudness_block(*profiler, opening.data(), file.stats.frames);
    }
    if (progress) {
        progress(file.stats.frames, file.stats.frames);
    }
    return run_stage("calculate_all_metrics_ffmpeg", [&] {
        try {
            return read_loudness_report(
                split_loudness_summary(audio.source->decode.report).summary);
        } catch (const std::exception& error) {
            throw std::runtime_error(with_prefix("FFmpeg measurement failed: ", error));
        }
    });
}

// How the source stores its samples: as libsndfile read them, or as FFmpeg names its PCM codec
// ("pcm_s24le", "pcm_f32le"), or for a lossless codec FFmpeg decodes (ALAC in M4A, WavPack) as
// wide as its decoder's integers; no depth for a lossy or other codec.
sample_depth describe_sample_depth(const audio_reader& audio) {
    if (audio.floating_samples) {
        return {.bits = 0, .floating = true};
    }
    if (audio.integer_bits > 0) {
        return {.bits = audio.integer_bits, .floating = false};
    }
    const std::string_view codec = audio.codec;
    constexpr std::string_view lossless[] = {"alac", "flac",    "wavpack", "tta",
                                             "ape",  "shorten", "truehd",  "mlp"};
    if (audio.decoded_integer_bits > 0 &&
        std::find(std::begin(lossless), std::end(lossless), codec) != std::end(lossless)) {
        return {.bits = audio.decoded_integer_bits, .floating = false};
    }
    if (codec.starts_with("pcm_f")) {
        return {.bits = 0, .floating = true};
    }
    if (codec.starts_with("pcm_s") || codec.starts_with("pcm_u")) {
        int bits = 0;
        const char* digits = codec.data() + 5;
        const auto [end, error] = std::from_chars(digits, codec.data() + codec.size(), bits);
        if (error == std::errc{} && end != digits && bits > 0 && bits <= 64) {
            return {.bits = bits, .floating = false};
        }
    }
    return {};
}

// The file's result from FFmpeg's figures and what its reading gathered; the reader is closed.
AnalysisResult make_measured_result(file_measurement& file, const LoudnessMetrics& metrics,
                                    std::optional<loudness_profiler>& profiler,
                                    channel_statistics_accumulator& statistics,
                                    loudness_profile* profile) {
    audio_reader& audio = file.audio;
    const signal_stats& stats = file.stats;
    const double rms_db = calculate_rms_db(stats);
    if (profiler && profile != nullptr) {
        *profile = round_loudness_profile(
            finish_loudness_profile(*profiler, stats.channel_min, stats.channel_max));
    }
    const double ungated_lufs =
        profiler ? finish_ungated_loudness(*profiler) : std::numeric_limits<double>::quiet_NaN();
    // An oversampled reading can fall a few tenths short of a sample near Nyquist (BS.1770-4,
    // Annex 2): the true peak is never below the sample peak.
    const double true_peak_db = std::max(
        metrics.true_peak_db, calculate_sample_peak_dbfs(stats.channel_min, stats.channel_max));
    run_stage("close_audio_reader", [&] { close_audio_reader(audio); });
    AnalysisResult result{get_base_name(file.file_path), round_to_tenth(rms_db),
                          round_to_tenth(metrics.lufs), round_to_tenth(true_peak_db),
                          round_to_tenth(metrics.lra)};
    result.duration_seconds =
        static_cast<double>(stats.frames) / static_cast<double>(audio.sample_rate);
    result.channels = audio.channels;
    result.sample_rate_hz = audio.sample_rate;
    result.format = audio.codec;
    result.stream = audio.stream;
    result.dc_offset = stats.channel_mean;
    result.audio_streams = audio.audio_streams;
    result.below_absolute_gate = metrics.below_absolute_gate;
    if (!std::isnan(ungated_lufs)) {
        result.ungated_lufs = round_to_tenth(ungated_lufs);
    }
    if (is_measured_in_decode(audio)) {
        set_channel_statistics_integer_bits(statistics, audio.decoded_integer_bits);
    }
    result.per_channel = round_channel_statistics(finish_channel_statistics(statistics));
    if (file.settings.profile) {  // else the scan gave no frame lines: not measured
        set_channel_true_peaks(result.per_channel, metrics.channel_true_peaks_db,
                               result.true_peak_db);
    }
    result.bit_depth = describe_sample_depth(audio);
    result.bext_description = audio.bext_description;
    result.bext_originator = audio.bext_originator;
    result.bext_origination_date = audio.bext_origination_date;
    const codec_bit_rate bit_rate = find_codec_bit_rate(
        {file.file_path, audio.codec, audio.source && !audio.source->decode.source_path.empty(),
         audio.stated_bit_rate_bps, audio.channels, audio.sample_rate, stats.frames,
         file.size_bytes});
    result.bit_rate_bps = bit_rate.bits_per_second;
    result.constant_bit_rate = bit_rate.constant;
    return result;
}

AnalysisResult finish_measurement(file_measurement& file, const progress_callback& progress,
                                  loudness_profile* profile) {
    std::optional<loudness_profiler> profiler;
    channel_statistics_accumulator statistics = start_channel_statistics_of(file);
    std::optional<LoudnessMetrics> measured;
    if (!is_measured_in_decode(file.audio)) {
        profiler = start_profile_if(file, profile != nullptr);
    }
    if (file.one_pass) {
        measured = run_stage("calculate_all_metrics_ffmpeg", [&] {
            return measure_in_one_pass(file, progress, profiler ? &*profiler : nullptr,
                                       &statistics);
        });
        if (!measured) {
            measure_again_through_ffmpeg(file);
            profiler.reset();
            statistics = start_channel_statistics_of(file);
        }
    }
    if (!measured && is_measured_in_decode(file.audio)) {
        measured = measure_in_decode(file, progress, profile != nullptr, profiler, statistics);
    }
    if (!measured) {
        measured = run_stage("calculate_all_metrics_ffmpeg", [&] {
            return calculate_all_metrics_ffmpeg(
                file.audio, file.stats, file.scan,
                make_second_pass_progress(progress, file.stats.frames),
                profiler ? &*profiler : nullptr, &statistics);
        });
    }
    file.scan = {};
    return make_measured_result(file, *measured, profiler, statistics, profile);
}

// Runs one part of the measurement, turning a failure into the file's failed outcome; an
// interrupt passes through as it is.
template <typename Part>
std::optional<file_outcome> catch_file_failure(file_measurement& file, Part&& part) {
    std::string error;
    const char* stage = "analyze_audio_file";
    try {
        part();
        return std::nullopt;
    } catch (const interrupted&) {
        throw;
    } catch (const stage_failure& failure) {
        error = failure.what();
        stage = failure.stage;
    } catch (const std::exception& failure) {
        error = failure.what();
    } catch (...) {
        error = "unknown error";
    }
    // The scan goes first, as it would with the measurement's own end.
    file.scan = {};
    // A failure that an interrupt caused (FFmpeg ended by the same Ctrl+C, say) is no fault of
    // the file: the run ends instead of reporting it.
    throw_if_interrupted();
    // Deleting the temporary files belongs to the measurement: a deletion that fails takes the
    // place of the earlier failure, as it takes the place of a result.
    try {
        close_audio_reader(file.audio);
    } catch (const std::exception& deletion) {
        error = deletion.what();
        stage = "close_audio_reader";
    }
    file_outcome outcome;
    outcome.error = error;
    outcome.report = escape_invalid_utf8(make_error_report(file.file_path, error, stage)) + "\n";
    return outcome;
}

// The file as it is before it is read. Only a regular file is read: a FIFO put in its place would
// block the read without end, a device never end.
file_facts examine_measured_file(const std::string& path) {
    expected<file_facts, std::string> facts = examine_file_to_read(path);
    if (!facts) {
        throw std::runtime_error(facts.error());
    }
    return *facts;
}

// A file written while it was read gives figures of neither its old nor its new content.
void check_unchanged(const std::string& path, const file_facts& before) {
    const std::optional<file_facts> after = get_file_facts(path);
    if (!after || after->size_bytes != before.size_bytes ||
        after->modified_ns != before.modified_ns || after->changed_ns != before.changed_ns ||
        after->identity != before.identity) {
        throw std::runtime_error("Changed while being measured");
    }
}

}  // namespace

file_outcome analyze_audio_file(const std::string& file_path, const progress_callback& progress,
                                const measurement_settings& settings,
                                const std::vector<int>& streams) {
    file_measurement file;
    file.file_path = file_path;
    file.settings = settings;
    file.streams = streams;
    file_outcome outcome;
    loudness_profile profile;
    if (auto failed = catch_file_failure(file, [&] {
            const file_facts before = examine_measured_file(file_path);
            file.size_bytes = before.size_bytes;
            prepare_measurement(file, progress);
            outcome.result =
                finish_measurement(file, progress, settings.profile ? &profile : nullptr);
            check_unchanged(file_path, before);
        })) {
        return std::move(*failed);
    }
    if (settings.profile) {
        outcome.profile = std::move(profile);
    }
    return outcome;
}

namespace {

// A file measured in a group: opened, its first pass done when it needs one, waiting for its turn
// in the group's stream.
struct group_member {
    std::size_t position = 0;  // in the caller's list
    file_measurement file;
    file_facts before;
    std::int64_t frames = 0;  // its frames in the stream
    bool whole = false;       // all of them went into the stream
    std::optional<loudness_profiler> profiler;
    std::optional<channel_statistics_accumulator> statistics;
};

shared_scan_key get_shared_scan_key(const audio_reader& audio) {
    return {audio.channels, audio.sample_rate, audio.wide_samples, audio.channel_mask};
}

// The stream format the members of a group share; each member's length apart.
wav_stream_format get_stream_format(const audio_reader& audio) {
    return {audio.channels, audio.sample_rate, audio.wide_samples, 0, audio.channel_mask};
}

bool share_stream_format(const group_member& a, const group_member& b) {
    return get_shared_scan_key(a.file.audio) == get_shared_scan_key(b.file.audio);
}

std::int64_t get_frames_within(const audio_reader& audio, double seconds) {
    return static_cast<std::int64_t>(seconds * static_cast<double>(audio.sample_rate));
}

// Opens a file for a group: libsndfile reads it, it is short, and its first pass is done when it
// cannot be read in one. Nothing, and nothing left open, for a file to be measured alone: its own
// measurement then tells whatever is wrong with it.
std::optional<group_member> open_group_member(const std::string& path,
                                              const measurement_settings& settings,
                                              std::size_t position) {
    if (is_decoded_by_ffmpeg_only(get_file_extension(path))) {
        return std::nullopt;
    }
    group_member member;
    member.position = position;
    member.file.file_path = path;
    member.file.settings = settings;
    audio_reader& audio = member.file.audio;
    try {
        member.before = examine_measured_file(path);
        member.file.size_bytes = member.before.size_bytes;
        audio = open_audio_file(path);
        const std::int64_t longest = get_frames_within(audio, shared_scan_file_seconds);
        if (audio.sample_rate <= 0 || audio.declared_frames <= 0 ||
            audio.declared_frames > longest) {
            return std::nullopt;
        }
        member.file.one_pass = can_read_in_one_pass(audio);
        if (member.file.one_pass) {
            member.frames = audio.declared_frames;
        } else {
            member.file.stats = scan_audio(audio);
            member.frames = member.file.stats.frames;
        }
        if (member.frames <= 0 || member.frames > longest) {
            return std::nullopt;
        }
    } catch (const interrupted&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
    return member;
}

// One scan for the whole group: its files one after another in one WAV stream, split at each
// file's first frame, each part measured by a loudness filter of its own named after its place.
std::vector<std::string> make_shared_scan_arguments(const std::vector<group_member>& members,
                                                    const measurement_settings& settings) {
    std::string graph = "[0:a]asegment=samples=";
    std::int64_t start = 0;
    for (std::size_t k = 0; k + 1 < members.size(); ++k) {
        start += members[k].frames;
        graph += fmt::format("{}{}", k == 0 ? "" : "|", start);
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
        graph += fmt::format("[s{}]", k);
    }
    const std::string options = make_loudness_options(settings);
    for (std::size_t k = 0; k < members.size(); ++k) {
        graph += fmt::format(";[s{0}]ebur128@f{0}={1}[o{0}]", k, options);
    }
    std::vector<std::string> arguments = make_stream_input_arguments();
    arguments.insert(arguments.end(), {"-filter_complex", graph});
    for (std::size_t k = 0; k < members.size(); ++k) {
        arguments.insert(arguments.end(), {"-map", fmt::format("[o{}]", k), "-f", "null", "-"});
    }
    return arguments;
}

// Streams one member into the group's scan, gathering its statistics (and profile) on the way.
// False when it did not go in whole: the stream ends there.
bool feed_group_member(group_member& member, fed_process& scan, wav_sample_encoder& encoder,
                       const group_progress_callback& progress) {
    file_measurement& file = member.file;
    try {
        member.statistics = start_channel_statistics_of(file);
        member.profiler = start_profile_if(file, file.settings.profile);
        std::vector<signal_sink> sinks{[&](const double* block, std::int64_t frames) {
            return feed_process(scan, encode_wav_samples(encoder, block, frames));
        }};
        if (member.profiler) {
            sinks.push_back([&](const double* block, std::int64_t frames) {
                add_loudness_block(*member.profiler, block, frames);
                return true;
            });
        }
        sinks.push_back([&](const double* block, std::int64_t frames) {
            add_channel_statistics_block(*member.statistics, block, frames);
            return true;
        });
        if (progress) {
            sinks.push_back(
                [&, done = std::int64_t{0}](const double*, std::int64_t frames) mutable {
                    done += frames;
                    progress(member.position, done, member.frames);
                    return true;
                });
        }
        if (file.one_pass) {
            std::optional<signal_stats> stats = read_in_one_pass(file.audio, sinks);
            if (!stats || stats->frames != member.frames) {
                return false;
            }
            file.stats = std::move(*stats);
        } else if (!stream_signal(file.audio, file.stats, sinks)) {
            return false;
        }
        discard_spill(file.audio);
    } catch (const interrupted&) {
        throw;
    } catch (...) {
        return false;
    }
    member.whole = true;
    return true;
}

// The member's outcome from its share of the scan's report; nothing when that share cannot be
// trusted, and the file is then measured alone.
std::optional<file_outcome> finish_group_member(group_member& member, const std::string& report) {
    if (!member.whole || report.empty()) {
        return std::nullopt;
    }
    LoudnessMetrics metrics;
    try {
        metrics = read_loudness_report(report);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    file_measurement& file = member.file;
    file_outcome outcome;
    loudness_profile profile;
    if (auto failed = catch_file_failure(file, [&] {
            outcome.result =
                make_measured_result(file, metrics, member.profiler, *member.statistics,
                                     file.settings.profile ? &profile : nullptr);
            check_unchanged(file.file_path, member.before);
        })) {
        return std::move(*failed);
    }
    if (file.settings.profile) {
        outcome.profile = std::move(profile);
    }
    return outcome;
}

// Measures a group of two or more files with one FFmpeg scan. A file whose share cannot be
// trusted (FFmpeg failing or stalling, the stream ending before the file was in it whole, its
// summary missing or unreadable) gets no outcome here.
void measure_group(std::vector<group_member>& members, const group_progress_callback& progress,
                   std::vector<std::optional<file_outcome>>& outcomes) {
    const measurement_settings& settings = members.front().file.settings;
    wav_stream_format format = get_stream_format(members.front().file.audio);
    for (const group_member& member : members) {
        format.frames += member.frames;
    }
    ToolResult result;
    try {
        fed_process scan =
            start_fed_ffmpeg(make_shared_scan_arguments(members, settings), ffmpeg_scan_limit);
        wav_sample_encoder encoder = open_wav_sample_encoder(format);
        if (feed_process(scan, make_wav_header(format))) {
            for (group_member& member : members) {
                if (!feed_group_member(member, scan, encoder, progress)) {
                    break;
                }
            }
        }
        result = finish_fed_ffmpeg(scan);
    } catch (const std::exception&) {
        return;
    }
    if (result.exit_status != 0) {
        return;
    }
    const std::vector<std::string> reports =
        split_instance_reports(result.stderr_text, members.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
        outcomes[members[k].position] = finish_group_member(members[k], reports[k]);
    }
}

}  // namespace

std::optional<shared_scan_key> examine_for_shared_scan(const std::string& file_path) {
    if (is_decoded_by_ffmpeg_only(get_file_extension(file_path)) ||
        !examine_file_to_read(file_path)) {
        return std::nullopt;
    }
    try {
        audio_reader audio = open_audio_file(file_path);
        const bool fits =
            audio.sample_rate > 0 && audio.declared_frames > 0 &&
            audio.declared_frames <= get_frames_within(audio, shared_scan_file_seconds);
        const shared_scan_key key = get_shared_scan_key(audio);
        close_audio_reader(audio);
        if (fits) {
            return key;
        }
    } catch (const std::exception&) {
        // Measured alone, which tells what is wrong with it.
    }
    return std::nullopt;
}

std::size_t get_shared_scan_group_files(int channels, int sample_rate) {
    // Measured with FFmpeg 5.1: a group's FFmpeg holds about 58 MB and 5 MB per 44.1 kHz stereo
    // filter; 80 MB of filters keeps it near twice a lone scan's.
    constexpr double filter_budget_bytes = 80e6;
    const double per_filter = 1.5e6 + 40.0 * std::max(channels, 1) * std::max(sample_rate, 1);
    const auto fitting = static_cast<std::size_t>(filter_budget_bytes / per_filter);
    return std::clamp<std::size_t>(fitting, 1, shared_scan_group_files);
}

std::vector<file_outcome> analyze_audio_files(const std::vector<std::string>& file_paths,
                                              const group_progress_callback& progress,
                                              const measurement_settings& settings,
                                              const outcome_callback& on_outcome) {
    std::vector<std::optional<file_outcome>> outcomes(file_paths.size());
    std::size_t told = 0;  // the outcomes handed to on_outcome, in the list's order
    const auto tell_outcomes = [&] {
        for (; told < outcomes.size() && outcomes[told]; ++told) {
            if (on_outcome) {
                on_outcome(told, *outcomes[told]);
            }
        }
    };
    const auto measure_alone = [&](std::size_t i) {
        progress_callback alone;
        if (progress) {
            alone = [&progress, i](std::int64_t done, std::int64_t total) {
                progress(i, done, total);
            };
        }
        outcomes[i] = analyze_audio_file(file_paths[i], alone, settings);
    };
    // The groups being gathered, one per stream format, and how many files they hold open.
    std::vector<std::vector<group_member>> groups;
    std::size_t open_files = 0;
    // A group's scan, then a scan of its own for each file whose share could not be trusted.
    const auto measure_and_close = [&](std::vector<group_member>& group) {
        if (group.size() > 1) {
            measure_group(group, progress, outcomes);
        }
        std::vector<std::size_t> left;
        for (const group_member& member : group) {
            if (!outcomes[member.position]) {
                left.push_back(member.position);
            }
        }
        open_files -= group.size();
        group.clear();
        for (const std::size_t position : left) {
            measure_alone(position);
        }
    };
    const auto measure_open_groups = [&] {
        for (std::vector<group_member>& open : groups) {
            measure_and_close(open);
        }
        tell_outcomes();
    };
    const auto count_frames = [](const std::vector<group_member>& group) {
        std::int64_t frames = 0;
        for (const group_member& member : group) {
            frames += member.frames;
        }
        return frames;
    };
    for (std::size_t i = 0; i < file_paths.size(); ++i) {
        std::optional<group_member> member = open_group_member(file_paths[i], settings, i);
        if (!member) {
            // The files before it end first, so that each outcome is told as soon as it can be.
            measure_open_groups();
            measure_alone(i);
            tell_outcomes();
            continue;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& open) {
            return !open.empty() && share_stream_format(open.front(), *member);
        });
        if (group == groups.end()) {
            group = std::find_if(groups.begin(), groups.end(),
                                 [](const auto& open) { return open.empty(); });
            if (group == groups.end()) {
                group = groups.emplace(groups.end());
            }
        } else if (group->size() >= get_shared_scan_group_files(member->file.audio.channels,
                                                                member->file.audio.sample_rate) ||
                   count_frames(*group) + member->frames >
                       get_frames_within(member->file.audio, shared_scan_group_seconds)) {
            measure_and_close(*group);
            tell_outcomes();
        }
        group->push_back(std::move(*member));
        // Files held open wait for their scan: never more than one group's worth in all.
        if (++open_files >= shared_scan_group_files) {
            measure_open_groups();
        }
    }
    measure_open_groups();
    std::vector<file_outcome> measured;
    for (std::optional<file_outcome>& outcome : outcomes) {
        measured.push_back(std::move(*outcome));
    }
    return measured;
}

expected<void, std::string> check_streams_present(int audio_streams,
                                                  const std::vector<int>& streams) {
    for (const int stream : streams) {
        if (stream > audio_streams) {
            return unexpected(fmt::format("The file has {} audio stream{}; stream {} was asked for",
                                          audio_streams == 0 ? "no" : std::to_string(audio_streams),
                                          audio_streams == 1 ? "" : "s", stream));
        }
    }
    return {};
}

std::optional<int> count_audio_streams(const std::string& file_path) {
    if (!is_decoded_by_ffmpeg_only(get_file_extension(file_path))) {
        try {
            audio_reader audio = open_audio_file(file_path);
            close_audio_reader(audio);
            return 1;
        } catch (const std::exception&) {
            // FFmpeg's listing decides.
        }
    }
    std::vector<std::string> arguments{"-hide_banner"};
    const std::vector<std::string> input = make_source_input_arguments(file_path);
    arguments.insert(arguments.end(), input.begin(), input.end());
    const ToolResult listing = run_ffmpeg(arguments, ffmpeg_probe_limit);
    if (listing.stderr_text.find("Input #0") == std::string::npos) {
        return std::nullopt;
    }
    return static_cast<int>(list_input_audio_codecs(listing.stderr_text).size());
}

}  // namespace sonquill
