// Opening, decoding and reading audio in blocks.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "measure/audio.h"
#include "measure/audio_source.h"
#include "measure/channel_layout.h"
#include "measure/channel_statistics.h"
#include "measure/ffmpeg_decode.h"
#include "measure/ffmpeg_report.h"
#include "measure/ffmpeg_tool.h"
#include "os/interrupt.h"
#include "os/temp_file.h"

namespace sonquill {

namespace {

// Reads "<label> : <number>" from libsndfile's log of opening a file, from `at` on.
std::optional<std::uint64_t> find_log_number(std::string_view log, std::string_view label,
                                             std::size_t at = 0) {
    const std::size_t found = log.find(label, at);
    if (found == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t digits = log.find_first_of("0123456789", found + label.size());
    std::uint64_t value = 0;
    if (digits == std::string_view::npos ||
        std::from_chars(log.data() + digits, log.data() + log.size(), value).ec != std::errc()) {
        return std::nullopt;
    }
    return value;
}

// The frames a WAV-family or AIFF header declares, from libsndfile's log of opening the file;
// nothing when it declares none or only a writer's placeholder (a stream written to a pipe: 0, or
// all bits set). The data size sits in the data chunk's header ("data : 882000 (should be
// 499966)"), in RF64's ds64 chunk ("Data size : 2880000"), or in Wave64's data chunk, whose size
// counts its own 24-byte header.
std::optional<std::uint64_t> find_declared_frames(std::string_view log, int container) {
    if (container == SF_FORMAT_AIFF) {
        // AIFF declares its frames in the COMM chunk ("Frames : 480000"); 0 from a pipe writer.
        const std::size_t comm = log.find("COMM :");
        const std::optional<std::uint64_t> frames =
            comm == std::string_view::npos ? std::nullopt : find_log_number(log, "Frames", comm);
        return frames && *frames > 0 ? frames : std::nullopt;
    }
    const std::optional<std::uint64_t> block_align = find_log_number(log, "Block Align");
    const std::size_t data_line = log.find("\ndata : ");
    std::optional<std::uint64_t> bytes;
    if (container == SF_FORMAT_RF64) {
        const std::size_t ds64 = log.find("\nds64 : ");
        if (ds64 != std::string_view::npos) {
            bytes = find_log_number(log, "Data size :", ds64);
        }
    } else if (data_line != std::string_view::npos) {
        const std::size_t line_end = log.find('\n', data_line + 1);
        // "data : 0xFFFFFFFF" is RF64's placeholder and no number of bytes.
        if (log.substr(data_line, line_end - data_line).find("0x") == std::string_view::npos) {
            bytes = find_log_number(log, "data :", data_line);
        }
        if (bytes && container == SF_FORMAT_W64) {
            bytes = *bytes > 24 ? std::optional<std::uint64_t>(*bytes - 24) : std::nullopt;
        }
    }
    // 64-bit sizes: all bits set, or negative as libsndfile prints them (the digits read here
    // take those for 2^63 and up).
    const std::uint64_t placeholder_floor =
        container == SF_FORMAT_RF64 || container == SF_FORMAT_W64 ? std::uint64_t{1} << 62
                                                                  : 0xFFFFFF00u;
    if (!block_align || *block_align == 0 || !bytes || *bytes == 0 || *bytes >= placeholder_floor) {
        return std::nullopt;
    }
    return *bytes / *block_align;
}

std::string read_sound_file_log(SNDFILE* file) {
    std::string log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    log.resize(std::strlen(log.c_str()));
    return log;
}

// A WAV file whose data chunk gives its size as 0: what a writer that could not go back to fill
// in the size (a stream) leaves. libsndfile takes it for no samples at all; FFmpeg reads the
// samples that follow to the end of the file, as it does under a size of all bits set.
bool has_placeholder_data_size(SNDFILE* file, const SF_INFO& info) {
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (info.frames != 0 || (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX)) {
        return false;
    }
    const std::string log = read_sound_file_log(file);
    const std::size_t data_line = log.find("\ndata : ");
    return data_line != std::string::npos &&
           find_log_number(log, "data :", data_line) == std::uint64_t{0};
}

// libsndfile reads a WAV, RF64, Wave64 or AIFF file that was cut short to its end without
// complaint, with the frames it holds as its length; only its log tells that the header declared
// more.
void note_overstated_length(audio_reader& audio, const SF_INFO& info) {
    const int container = info.format & SF_FORMAT_TYPEMASK;
    // WAVE_FORMAT_EXTENSIBLE (24-bit, surround, most of what FFmpeg and DAWs write) included.
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64 &&
        container != SF_FORMAT_W64 && container != SF_FORMAT_AIFF) {
        return;
    }
    const std::optional<std::uint64_t> declared =
        find_declared_frames(read_sound_file_log(audio.source->reader.get()), container);
    if (!declared || static_cast<sf_count_t>(*declared) <= info.frames) {
        return;
    }
    audio.declared_frames = static_cast<std::int64_t>(*declared);
    audio.header_overstates = true;
}

// Encodings of at most 16 bits, which a 16-bit stream carries exactly.
bool fits_16_bits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_ALAC_16:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
        case SF_FORMAT_GSM610:
            return true;
        default:
            return false;
    }
}

// A text of the `bext` chunk, which fills its field and need not end in a NUL.
template <std::size_t size>
std::string read_bext_text(const char (&field)[size]) {
    std::string text(field, std::find(field, field + size, '\0'));
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

void read_broadcast_info(SNDFILE* handle, audio_reader& audio) {
    SF_BROADCAST_INFO info{};
    if (sf_command(handle, SFC_GET_BROADCAST_INFO, &info, sizeof info) != SF_TRUE) {
        return;
    }
    audio.bext_description = read_bext_text(info.description);
    audio.bext_originator = read_bext_text(info.originator);
    audio.bext_origination_date = read_bext_text(info.origination_date);
}

// A reader with a source of nothing yet.
audio_reader start_audio_reader() {
    audio_reader audio;
    audio.source.reset(new audio_source);
    return audio;
}

audio_reader open_reader(const std::string& path) {
    SF_INFO info{};
    SNDFILE* handle = open_sound_file(path, SFM_READ, &info);
    if (handle == nullptr) {
        throw std::runtime_error(fmt::format("Cannot read {}: {}", path, sf_strerror(nullptr)));
    }
    audio_reader audio = start_audio_reader();
    audio.source->reader.reset(handle);
    if (info.channels < 1 || info.samplerate < 1) {
        throw std::runtime_error(
            fmt::format("Cannot read {}: no channels or no sample rate", path));
    }
    audio.channels = info.channels;
    audio.sample_rate = info.samplerate;
    audio.codec = name_sound_file_codec(info.format);
    audio.wide_samples = !fits_16_bits(info.format);
    audio.integer_bits = get_integer_bits(info.format);
    const int encoding = info.format & SF_FORMAT_SUBMASK;
    audio.floating_samples = encoding == SF_FORMAT_FLOAT || encoding == SF_FORMAT_DOUBLE;
    read_broadcast_info(handle, audio);
    // libsndfile says SF_COUNT_MAX where a header gives no length.
    audio.declared_frames = info.frames == SF_COUNT_MAX ? -1 : info.frames;
    if (has_placeholder_data_size(handle, info)) {
        // Not a file libsndfile reads as it is meant: FFmpeg decodes it instead.
        throw std::runtime_error(
            fmt::format("Cannot read {}: the data size is a placeholder", path));
    }
    audio.channel_mask = read_source_channel_mask(handle, path);
    note_overstated_length(audio, info);
    return audio;
}

// Whether the source is costly to decode (FLAC, or any other compressed encoding) and is
// therefore worth spilling; plain PCM is read a second time about as cheaply as a spill would be.
bool is_worth_spilling(const SF_INFO& info) {
    const int encoding = info.format & SF_FORMAT_SUBMASK;
    const bool plain = encoding == SF_FORMAT_PCM_S8 || encoding == SF_FORMAT_PCM_U8 ||
                       encoding == SF_FORMAT_PCM_16 || encoding == SF_FORMAT_PCM_24 ||
                       encoding == SF_FORMAT_PCM_32 || encoding == SF_FORMAT_FLOAT ||
                       encoding == SF_FORMAT_DOUBLE;
    return !plain || (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
}

// Integers of up to 24 bits scaled by a power of two, as libsndfile gives them, are exact in a
// float; anything else (32-bit integers, lossy codecs) keeps all of its double.
bool fits_float_exactly(const SF_INFO& info) {
    const int encoding = info.format & SF_FORMAT_SUBMASK;
    return encoding == SF_FORMAT_PCM_S8 || encoding == SF_FORMAT_PCM_U8 ||
           encoding == SF_FORMAT_PCM_16 || encoding == SF_FORMAT_PCM_24;
}

[[noreturn]] void throw_spill_error(const char* action, const signal_spill& spill) {
    throw std::runtime_error(fmt::format("Cannot {} the temporary file in {}: {}", action,
                                         spill.folder, std::strerror(errno)));
}

// Deletes a spill that cannot be written in full; the second pass then decodes again.
void abandon_spill(signal_spill& spill) {
    spill.stream.reset();
}

// A spill open for writing when the source is worth one and the temporary directory takes it,
// else none: an unusable temporary directory costs a second decode, not the measurement.
signal_spill start_spill(const audio_reader& audio) {
    signal_spill spill;
    if (!audio.source->decode.source_path.empty()) {
        spill.as_float = true;  // FFmpeg's decode is floats already
    } else {
        SF_INFO info{};
        sf_command(audio.source->reader.get(), SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
        if (!is_worth_spilling(info)) {
            return spill;
        }
        spill.as_float = fits_float_exactly(info);
    }
    try {
        temp_file file = create_temp_file();
        spill.stream = std::move(file.stream);
        spill.folder = std::move(file.folder);
    } catch (const std::exception&) {
        return spill;
    }
    return spill;
}

// Free space is asked again each time the spill has grown by this much.
constexpr std::uint64_t space_check_bytes = 16 << 20;

// Whether the spill may grow by `more` bytes: it never takes more than half of what the temporary
// directory had free, so that the disk is left to others (the other workers' spills among them)
// and a second decode is the price instead.
bool has_room_for(signal_spill& spill, std::uint64_t more) {
    const std::uint64_t after = spill.bytes + more;
    if (after < spill.next_space_check) {
        return true;
    }
    const std::optional<std::uint64_t> free = get_free_space(spill.folder);
    if (!free) {
        return true;  // a write that does not fit still fails by itself
    }
    // Half of what was free before the spill began: what is free now and what it holds already.
    const std::uint64_t share = (*free + spill.bytes) / 2;
    if (after > share) {
        return false;
    }
    // Asked again before the spill could outgrow its share, however near it has come.
    spill.next_space_check = after + std::min(space_check_bytes, share - after);
    return true;
}

// Writes one block to the spill; false when the temporary directory cannot take it (full, the
// file-size limit, or beyond the spill's share of the free space).
bool write_spill_block(signal_spill& spill, const double* block, std::size_t samples) {
    const std::uint64_t more = samples * (spill.as_float ? sizeof(float) : sizeof(double));
    if (!has_room_for(spill, more)) {
        return false;
    }
    spill.bytes += more;
    if (spill.as_float) {
        std::vector<float>& narrow = spill.buffer;
        narrow.resize(samples);
        std::copy(block, block + samples, narrow.begin());
        return std::fwrite(narrow.data(), sizeof(float), samples, spill.stream.get()) == samples;
    }
    return std::fwrite(block, sizeof(double), samples, spill.stream.get()) == samples;
}

// Finishes writing the spill and makes it the signal's source in place of the decoder, or
// abandons it when its last block does not fit.
void read_from_spill(audio_reader& audio, signal_spill& spill) {
    if (std::fflush(spill.stream.get()) != 0 || std::ferror(spill.stream.get())) {
        abandon_spill(spill);
        return;
    }
    if (std::fseek(spill.stream.get(), 0, SEEK_SET) != 0) {
        throw_spill_error("read", spill);
    }
    audio.source->reader.reset();
    audio.source->decode.process = {};
    audio.source->spill = std::move(spill);
}

double mix_to_mono(const double* frame, std::size_t channels) {
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
        sum += frame[c];
    }
    return channels == 1 ? sum : sum / static_cast<double>(channels);
}

}  // namespace

bool is_decoded_by_ffmpeg_only(const std::string& extension) {
    static const std::vector<std::string> extensions{
        ".m4a", ".mp2", ".aac", ".ac3", ".eac3", ".ape",  ".tta", ".wv", ".mka",
        ".mkv", ".mp4", ".m4v", ".mov", ".mxf",  ".webm", ".wma", ".dts"};
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

std::string name_sound_file_codec(int sf_format) {
    const int container = sf_format & SF_FORMAT_TYPEMASK;
    const int endian = sf_format & SF_FORMAT_ENDMASK;
    // Where the format leaves the byte order to the container, that container's own is meant.
    const bool big_endian =
        endian == SF_ENDIAN_BIG ||
        (endian == SF_ENDIAN_FILE &&
         (container == SF_FORMAT_AIFF || container == SF_FORMAT_AU || container == SF_FORMAT_CAF));
    const auto pcm = [big_endian](const char* name) {
        return std::string("pcm_") + name + (big_endian ? "be" : "le");
    };
    if (container == SF_FORMAT_FLAC) {
        return "flac";
    }
    switch (sf_format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
            return "pcm_s8";
        case SF_FORMAT_PCM_U8:
            return "pcm_u8";
        case SF_FORMAT_PCM_16:
            return pcm("s16");
        case SF_FORMAT_PCM_24:
            return pcm("s24");
        case SF_FORMAT_PCM_32:
            return pcm("s32");
        case SF_FORMAT_FLOAT:
            return pcm("f32");
        case SF_FORMAT_DOUBLE:
            return pcm("f64");
        case SF_FORMAT_ULAW:
            return "pcm_mulaw";
        case SF_FORMAT_ALAW:
            return "pcm_alaw";
        case SF_FORMAT_IMA_ADPCM:
            return "adpcm_ima_wav";
        case SF_FORMAT_MS_ADPCM:
            return "adpcm_ms";
        case SF_FORMAT_GSM610:
            return "gsm_ms";
        case SF_FORMAT_VORBIS:
            return "vorbis";
        case SF_FORMAT_OPUS:
            return "opus";
        case SF_FORMAT_ALAC_16:
        case SF_FORMAT_ALAC_20:
        case SF_FORMAT_ALAC_24:
        case SF_FORMAT_ALAC_32:
            return "alac";
        case SF_FORMAT_MPEG_LAYER_I:
            return "mp1";
        case SF_FORMAT_MPEG_LAYER_II:
            return "mp2";
        case SF_FORMAT_MPEG_LAYER_III:
            return "mp3";
        default:
            return "";
    }
}

audio_reader open_audio_file(const std::string& file_path) {
    return open_reader(file_path);
}

std::int64_t get_block_frames(int channels) {
    // Large enough that per-call overhead vanishes, small enough that memory stays flat whatever
    // the file's length or its channel count (libsndfile allows up to 1024).
    constexpr sf_count_t block_samples = 256 * 1024;
    return std::max<sf_count_t>(1, block_samples / std::max(1, channels));
}

namespace {

// The block buffers not in use, for the next reading to take. Every buffer taken is handed back,
// so they never outnumber the readings that ran at once; room for a few is made at the start, so
// that handing one back never allocates.
constexpr std::size_t max_spare_block_buffers = 4;

struct spare_block_buffers {
    std::mutex lock;
    std::vector<std::vector<double>> buffers;
    spare_block_buffers() {
        buffers.reserve(max_spare_block_buffers);
    }
};

spare_block_buffers& get_spare_block_buffers() {
    static spare_block_buffers spares;
    return spares;
}

}  // namespace

block_buffer::block_buffer(std::size_t size) {
    spare_block_buffers& spares = get_spare_block_buffers();
    {
        const std::lock_guard<std::mutex> held(spares.lock);
        if (!spares.buffers.empty()) {
            samples = std::move(spares.buffers.back());
            spares.buffers.pop_back();
        }
    }
    samples.resize(size);
}

block_buffer::~block_buffer() {
    spare_block_buffers& spares = get_spare_block_buffers();
    const std::lock_guard<std::mutex> held(spares.lock);
    if (spares.buffers.size() < max_spare_block_buffers) {
        spares.buffers.push_back(std::move(samples));
    }
}

audio_reader load_audio_with_ffmpeg(const std::string& file_path, std::chrono::milliseconds limit,
                                    const std::vector<int>& streams,
                                    const std::string& loudness_filter) {
    audio_reader audio = start_audio_reader();
    audio.source->decode.source_path = file_path;
    audio.source->decode.limit = limit;
    audio.source->decode.streams = streams;
    audio.source->decode.loudness_filter = loudness_filter;
    try {
        start_ffmpeg_decode(audio);
    } catch (const missing_stream&) {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Failed to load audio with FFmpeg: ") + error.what());
    }
    return audio;
}

void audio_source_closer::operator()(audio_source* source) const {
    delete source;
}

void close_audio_reader(audio_reader& audio) {
    if (!audio.source) {
        return;
    }
    audio.source->reader.reset();
    audio.source->decode.process = {};
    discard_spill(audio);
}

namespace {

// add_block_to_stats for two channels: both channels and the mix in one loop, each sum in the
// frames' order as the loops for any count add them, so the figures are the same to the bit.
double add_stereo_block_to_stats(const double* block, std::size_t samples,
                                 std::vector<double>& sums, signal_stats& stats) {
    double left_sum = 0.0;
    double right_sum = 0.0;
    double left_low = stats.channel_min[0];
    double right_low = stats.channel_min[1];
    double left_high = stats.channel_max[0];
    double right_high = stats.channel_max[1];
    double block_square_sum = 0.0;
    for (std::size_t i = 0; i < samples; i += 2) {
        const double left = block[i];
        const double right = block[i + 1];
        left_sum += left;
        right_sum += right;
        left_low = std::min(left_low, left);
        right_low = std::min(right_low, right);
        left_high = std::max(left_high, left);
        right_high = std::max(right_high, right);
        const double mono = (0.0 + left + right) / 2.0;
        block_square_sum += mono * mono;
    }
    sums[0] += left_sum;
    sums[1] += right_sum;
    stats.channel_min[0] = left_low;
    stats.channel_min[1] = right_low;
    stats.channel_max[0] = left_high;
    stats.channel_max[1] = right_high;
    return block_square_sum;
}

// Adds one block of interleaved samples to each channel's sum, minimum and maximum; returns the
// block's sum of squared mono samples. Sums are taken per block first, which keeps rounding error
// small on hours of audio.
double add_block_to_stats(const std::vector<double>& block, std::size_t samples,
                          std::vector<double>& sums, signal_stats& stats) {
    const std::size_t channels = sums.size();
    if (channels == 2) {
        return add_stereo_block_to_stats(block.data(), samples, sums, stats);
    }
    // One channel at a time, so that its running values stay in registers.
    for (std::size_t c = 0; c < channels; ++c) {
        double sum = 0.0;
        double low = stats.channel_min[c];
        double high = stats.channel_max[c];
        for (std::size_t i = c; i < samples; i += channels) {
            const double sample = block[i];
            sum += sample;
            low = std::min(low, sample);
            high = std::max(high, sample);
        }
        sums[c] += sum;
        stats.channel_min[c] = low;
        stats.channel_max[c] = high;
    }
    double block_square_sum = 0.0;
    for (std::size_t i = 0; i < samples; i += channels) {
        const double mono = mix_to_mono(&block[i], channels);
        block_square_sum += mono * mono;
    }
    return block_square_sum;
}

// A decoder that stops early (a truncated FLAC) or fails part-way ends the reading as the end of
// the file would; only its own count or its error tells the difference. Throws when the reading
// was cut short, the spill abandoned.
void check_read_whole(const audio_reader& audio, std::int64_t frames, signal_spill& spill) {
    const bool short_read = audio.declared_frames >= 0 && frames != audio.declared_frames;
    if (audio.source->reader && short_read && audio.header_overstates) {
        throw std::runtime_error(
            describe_decode_stop(static_cast<double>(frames) / audio.sample_rate,
                                 static_cast<double>(audio.declared_frames) / audio.sample_rate,
                                 "the file ends before the length its header declares"));
    }
    if (audio.source->reader &&
        (short_read || sf_error(audio.source->reader.get()) != SF_ERR_NO_ERROR)) {
        const std::string reason = short_read
                                       ? fmt::format("the audio stream ended after {} of {} frames",
                                                     frames, audio.declared_frames)
                                       : std::string(sf_strerror(audio.source->reader.get()));
        if (spill.stream) {
            abandon_spill(spill);
        }
        throw incomplete_read(reason);
    }
}

}  // namespace

namespace {

// The statistics of one pass as it goes: per-channel sums, minima and maxima, the mono mix's sum
// of squares.
struct stats_in_progress {
    signal_stats stats;
    std::vector<double> sums;
    double mono_square_sum = 0.0;
};

stats_in_progress start_stats(std::size_t channels) {
    stats_in_progress pass;
    pass.sums.assign(channels, 0.0);
    pass.stats.channel_min.assign(channels, std::numeric_limits<double>::infinity());
    pass.stats.channel_max.assign(channels, -std::numeric_limits<double>::infinity());
    return pass;
}

signal_stats finish_stats(stats_in_progress& pass) {
    signal_stats& stats = pass.stats;
    if (stats.frames == 0) {
        throw std::runtime_error("No audio samples in the file");
    }
    const auto frames = static_cast<double>(stats.frames);
    stats.channel_mean.assign(pass.sums.size(), 0.0);
    for (std::size_t c = 0; c < pass.sums.size(); ++c) {
        stats.channel_mean[c] = pass.sums[c] / frames;
    }
    stats.mono_mean_square = pass.mono_square_sum / frames;
    return std::move(stats);
}

// Reads the signal from its first frame to its end (or `limit` frames), gathering its statistics;
// each block goes to the spill when one is open, then to each sink in turn. Returns false when a
// sink ended the pass early.
bool read_whole_signal(audio_reader& audio, signal_spill& spill,
                       const std::vector<signal_sink>& sinks, const progress_callback& progress,
                       std::int64_t limit, stats_in_progress& pass) {
    const auto channels = static_cast<std::size_t>(audio.channels);
    const sf_count_t block_frames = get_block_frames(audio.channels);
    block_buffer buffer(static_cast<std::size_t>(block_frames) * channels);
    std::vector<double>& block = buffer.samples;
    for (;;) {
        throw_if_interrupted();
        const std::int64_t wanted = std::min<std::int64_t>(block_frames, limit - pass.stats.frames);
        const std::int64_t got = wanted > 0 ? read_signal_block(audio, block.data(), wanted) : 0;
        if (got <= 0) {
            return true;
        }
        const auto samples = static_cast<std::size_t>(got) * channels;
        if (spill.stream && !write_spill_block(spill, block.data(), samples)) {
            // A full temporary directory costs a second decode, not the measurement.
            abandon_spill(spill);
        }
        pass.mono_square_sum += add_block_to_stats(block, samples, pass.sums, pass.stats);
        pass.stats.frames += got;
        if (progress) {
            progress(pass.stats.frames, std::max<std::int64_t>(audio.declared_frames, 0));
        }
        for (const signal_sink& sink : sinks) {
            if (!sink(block.data(), got)) {
                return false;
            }
        }
    }
}

// Encodings whose samples libsndfile gives as integers scaled into [-1, 1): never past full scale.
bool is_integer_encoding(int format) {
    const int encoding = format & SF_FORMAT_SUBMASK;
    return encoding == SF_FORMAT_PCM_S8 || encoding == SF_FORMAT_PCM_U8 ||
           encoding == SF_FORMAT_PCM_16 || encoding == SF_FORMAT_PCM_24 ||
           encoding == SF_FORMAT_PCM_32 || encoding == SF_FORMAT_ALAC_16 ||
           encoding == SF_FORMAT_ALAC_20 || encoding == SF_FORMAT_ALAC_24 ||
           encoding == SF_FORMAT_ALAC_32;
}

}  // namespace

signal_stats scan_audio(audio_reader& audio, const progress_callback& progress) {
    rewind_signal(audio);
    signal_spill spill = audio.source->spill.stream ? signal_spill{} : start_spill(audio);
    stats_in_progress pass = start_stats(static_cast<std::size_t>(audio.channels));
    read_whole_signal(audio, spill, {}, progress, std::numeric_limits<std::int64_t>::max(), pass);
    check_read_whole(audio, pass.stats.frames, spill);
    if (spill.stream) {
        read_from_spill(audio, spill);
    }
    return finish_stats(pass);
}

bool can_read_in_one_pass(const audio_reader& audio) {
    if (!audio.source || !audio.source->reader || !audio.source->decode.source_path.empty() ||
        audio.declared_frames <= 0 || audio.header_overstates) {
        return false;
    }
    SF_INFO info{};
    sf_command(audio.source->reader.get(), SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
    return is_integer_encoding(info.format);
}

std::optional<signal_stats> read_in_one_pass(audio_reader& audio,
                                             const std::vector<signal_sink>& sinks) {
    rewind_signal(audio);
    signal_spill none;
    stats_in_progress pass = start_stats(static_cast<std::size_t>(audio.channels));
    const std::int64_t limit = audio.declared_frames > 0 ? audio.declared_frames
                                                         : std::numeric_limits<std::int64_t>::max();
    if (!read_whole_signal(audio, none, sinks, {}, limit, pass)) {
        return std::nullopt;
    }
    check_read_whole(audio, pass.stats.frames, none);
    return finish_stats(pass);
}

void rewind_signal(audio_reader& audio) {
    if (!audio.source->spill.stream && !audio.source->decode.source_path.empty()) {
        // Without a spill, reading again means decoding again.
        if (audio.source->decode.frames > 0 || !audio.source->decode.process.state) {
            start_ffmpeg_decode(audio);
        }
        return;
    }
    const bool done = audio.source->spill.stream
                          ? std::fseek(audio.source->spill.stream.get(), 0, SEEK_SET) == 0
                          : sf_seek(audio.source->reader.get(), 0, SEEK_SET) == 0;
    if (!done) {
        throw std::runtime_error("Cannot rewind the audio stream");
    }
}

std::int64_t read_signal_block(audio_reader& audio, double* block, std::int64_t frames) {
    if (!audio.source->spill.stream && !audio.source->decode.source_path.empty()) {
        return read_decoded_block(audio, block, frames);
    }
    if (!audio.source->spill.stream) {
        return std::max<sf_count_t>(0, sf_readf_double(audio.source->reader.get(), block, frames));
    }
    std::FILE* stream = audio.source->spill.stream.get();
    const auto wanted = static_cast<std::size_t>(frames * audio.channels);
    std::size_t got = 0;
    if (audio.source->spill.as_float) {
        std::vector<float>& narrow = audio.source->spill.buffer;
        narrow.resize(wanted);
        got = std::fread(narrow.data(), sizeof(float), wanted, stream);
        std::copy(narrow.begin(), narrow.begin() + static_cast<std::ptrdiff_t>(got), block);
    } else {
        got = std::fread(block, sizeof(double), wanted, stream);
    }
    if (got < wanted && std::ferror(stream)) {
        throw_spill_error("read", audio.source->spill);
    }
    return static_cast<std::int64_t>(got) / audio.channels;
}

void discard_spill(audio_reader& audio) {
    if (audio.source) {
        audio.source->spill.stream.reset();
    }
}

}  // namespace sonquill
