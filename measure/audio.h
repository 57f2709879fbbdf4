// An audio file read block by block: opened with libsndfile or decoded by FFmpeg, read in a first
// pass that learns the signal's statistics (and spills a costly decode to a temporary file), and
// read again from its first frame for the second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure/ffmpeg_tool.h"

namespace sonquill {

// What a reader reads its signal from (a libsndfile reader, FFmpeg's decode, or the spill that
// replaced either) and their bookkeeping: measure/'s own, defined in measure/audio_source.h.
struct audio_source;
struct audio_source_closer {
    void operator()(audio_source* source) const;
};

// An open audio file, read in blocks rather than held in memory, giving double samples at nominal
// full scale +-1.0: a libsndfile reader, FFmpeg's decode of it (M4A, and whatever libsndfile
// cannot read), or the spill that replaced either. Which of them, and their bookkeeping, lie
// behind `source`; its callers see the signal's facts below and read it with the functions here.
struct audio_reader {
    std::unique_ptr<audio_source, audio_source_closer> source;  // none until opened
    int channels = 0;
    int sample_rate = 0;
    std::int64_t declared_frames = -1;  // as the file's header states; -1 when it does not
    // The header states more frames than the file holds: a cut-off file, which no other decoder
    // would read further.
    bool header_overstates = false;
    // The source's speaker positions as a WAVE channel mask; 0 when the source names none, so that
    // FFmpeg takes its default layout for the channel count, as it does for the source itself.
    std::uint32_t channel_mask = 0;
    // The codec under FFmpeg's name for it, and the source's audio stream that was decoded.
    std::string codec;
    std::string stream = "0:a:0";
    int audio_streams = 1;  // how many the source holds
    // The source's samples need more than 16 bits (wider integers, floats, lossy codecs, FFmpeg's
    // decode): the stream FFmpeg scans carries them as 32-bit floats rather than 16-bit integers.
    bool wide_samples = true;
    // How many bits the source's integer samples have, which sets their full scale
    // (get_integer_bits); 0 for floating-point and lossy sources and for FFmpeg's decode.
    int integer_bits = 0;
    // Of FFmpeg's decode, once it has ended: the bits of the integers its decoder gave
    // (list_input_audio_integer_bits), whose top code is the source's full scale; 0 for a decoder
    // of floats, for joined streams of different widths and for every other source.
    int decoded_integer_bits = 0;
    // The source's samples are floating-point numbers (as libsndfile reads them).
    bool floating_samples = false;
    // A broadcast-wave file's `bext` chunk, each text as the file gives it (up to its first NUL,
    // without trailing spaces); empty without the chunk.
    std::string bext_description;
    std::string bext_originator;
    std::string bext_origination_date;
    // The bit rate FFmpeg's listing states for the stream it decodes (find_stated_bit_rate_ffmpeg);
    // 0 for none, and for a file libsndfile reads.
    std::int64_t stated_bit_rate_bps = 0;
};

// Thrown when a file lacks an audio stream that was asked for; the message says how many it has.
struct missing_stream : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown by the first pass when libsndfile fails part-way through a file or gives fewer frames
// than the file declared (a truncated FLAC, say): what decoded is not the file's signal.
struct incomplete_read : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Told how many frames of how many have been handed to FFmpeg so far, once per block.
using progress_callback = std::function<void(std::int64_t frames_done, std::int64_t frames_total)>;

// Receives the signal block by block, interleaved; returns false to end the pass.
using signal_sink = std::function<bool(const double* block, std::int64_t frames)>;

// What one pass over the signal learns: each channel's mean, minimum and maximum, and the mean
// square of the mono mix (the per-frame mean of all channels).
struct signal_stats {
    std::int64_t frames = 0;
    std::vector<double> channel_mean;
    std::vector<double> channel_min;
    std::vector<double> channel_max;
    double mono_mean_square = 0.0;
};

// Whether a file with this extension (lower case, with its dot) goes straight to FFmpeg: M4A and
// the formats that libsndfile does not read (AAC, AC-3, WavPack, video containers, ...). Every
// other file is tried with libsndfile first.
bool is_decoded_by_ffmpeg_only(const std::string& extension);

// FFmpeg's name for the codec of a libsndfile format ("pcm_s24le", "flac", "mp3"); "" when FFmpeg
// has none.
std::string name_sound_file_codec(int sf_format);

// Opens a file with libsndfile. Throws std::runtime_error when libsndfile cannot read it.
audio_reader open_audio_file(const std::string& file_path);

// Starts FFmpeg decoding the file's first audio stream as it is (its own sample rate, channels and
// layout) to 32-bit floats on a pipe, and reads the stream's format. Throws "Failed to load audio
// with FFmpeg: ..." when FFmpeg cannot decode it. `limit` ends a decode that makes no progress
// for that long; only tests pass another than the usual one. The decode is judged when its stream
// ends: one that stops early with an error, or short of the length the file declares, throws
// "Decoding stopped at <time> of <length>: <reason>". With `streams`, those audio streams are
// decoded instead, several joined into one programme as FFmpeg's amerge filter joins them; one the
// file lacks throws `missing_stream`. With `loudness_filter` (FFmpeg's ebur128 and its options),
// the same FFmpeg measures the loudness of what it decodes, its summary kept by the reader once
// the stream has ended.
audio_reader load_audio_with_ffmpeg(const std::string& file_path,
                                    std::chrono::milliseconds limit = ffmpeg_decode_limit,
                                    const std::vector<int>& streams = {},
                                    const std::string& loudness_filter = {});

// Closes the reader, ends a decode still running and closes the spill, if any, which goes with
// its last descriptor.
void close_audio_reader(audio_reader& audio);

// Frames per block when reading `channels` channels: about 256 Ki samples (2 MiB of doubles)
// whatever channel count a header claims, and at least one frame.
std::int64_t get_block_frames(int channels);

// A block buffer of `size` doubles for one reading of a signal, taken from the process's spare
// ones and handed back to them when it goes: a worker measuring file after file reads them all
// into the same memory instead of faulting in a fresh 2 MiB for each. The spares are never more
// than the readings that ran at once (two: a file measured ahead beside the current one), and a
// buffer keeps its largest size, so memory stays flat. Its contents are what the last reading
// left: only the frames a read gives are valid.
struct block_buffer {
    std::vector<double> samples;
    explicit block_buffer(std::size_t size);
    ~block_buffer();
    block_buffer(const block_buffer&) = delete;
    block_buffer& operator=(const block_buffer&) = delete;
};

// Reads the whole signal once, from the start. A source that is costly to decode (FLAC, FFmpeg's
// decode, or any other compressed encoding) is spilled on the way, when the temporary directory
// allows, and read from the spill from then on; without a spill the second pass decodes again.
// Throws "No audio samples in the file" for a signal of no frames. Throws
// `incomplete_read` (with no spill left behind) when the reader fails or ends short of the frames
// it declared, and `interrupted` between blocks once an interrupt is requested. `progress`, when
// given, follows the read block by block: the frames read so far and the frames the source
// declares, or 0 when it declares none (FFmpeg's decode).
signal_stats scan_audio(audio_reader& audio, const progress_callback& progress = {});

// Whether the signal can be measured in one pass, straight into FFmpeg's scan, with no spill and
// no second read: a file libsndfile reads whose header states its length truly, in an integer
// encoding (never past full scale, so the stream's header is known before the first frame).
bool can_read_in_one_pass(const audio_reader& audio);

// Reads the whole signal once, from the start, handing every block to each sink in turn, and
// gives its statistics; nothing when a sink ended the pass early. Throws `incomplete_read` when the
// reader fails or ends short of the length its header states, and `interrupted` between blocks
// once an interrupt is requested. FFmpeg's decode, which declares no length, is read to its end
// and judged there.
std::optional<signal_stats> read_in_one_pass(audio_reader& audio,
                                             const std::vector<signal_sink>& sinks);

// Moves back to the signal's first frame.
void rewind_signal(audio_reader& audio);

// Reads up to `frames` frames into `block` (frames * channels doubles); returns how many were
// read, 0 at the end. Throws when reading fails.
std::int64_t read_signal_block(audio_reader& audio, double* block, std::int64_t frames);

// Closes the spill, if there is one; having no name, it is gone with it.
void discard_spill(audio_reader& audio);

}  // namespace sonquill
