// Measuring one audio file: RMS level of the mono mix, and integrated loudness, true peak and
// loudness range from FFmpeg's EBU R128 filter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measure/audio.h"
#include "measure/channel_statistics.h"
#include "measure/ffmpeg_tool.h"
#include "measure/loudness_profile.h"
#include "measure/records.h"
#include "os/process.h"
#include "util/expected.h"

namespace sonquill {

// Whether the file has every one of `streams`; else "The file has 2 audio streams; stream 3 was
// asked for", for the first beyond `audio_streams`.
expected<void, std::string> check_streams_present(int audio_streams,
                                                  const std::vector<int>& streams);

// How many audio streams the file holds: 1 for a file libsndfile reads, else as FFmpeg lists the
// input. Nothing when FFmpeg cannot open it either (measuring it will say why).
std::optional<int> count_audio_streams(const std::string& file_path);

// Measures one file. A file that cannot be measured gives no result but the failure's message,
// and a report "Error: Failed to process <path> - <message>" with a trace, for standard error,
// in the outcome's `report` (written by the caller, who knows what else shares the terminal).
// The one thing it throws is `interrupted` (os/interrupt.h), after its temporary files are gone:
// an interrupt ends the run, it is not a failure of this file. `progress`, when given, follows
// the reading: a file read in one pass (can_read_in_one_pass) from 0 to its length; otherwise both
// passes as one, the first pass's reading as the first half of the total, the stream into FFmpeg
// as the second. Done reaches the total only when the whole stream is in FFmpeg. With
// `settings.profile`, the file's loudness over time is measured from the same blocks that go to
// FFmpeg, rounded by round_loudness_profile; without it no profiler runs. With
// `settings.dual_mono`, a one-channel file is measured as that signal on two loudspeakers; files of
// more channels are not affected.
// `streams` names the audio streams to measure (ffmpeg_decode's `streams`); a file that lacks one
// fails with check_streams_present's message. A measurement touches nothing that another one uses,
// so several may run at once on threads of their own; `progress` is called on the calling thread.
file_outcome analyze_audio_file(const std::string& file_path,
                                const progress_callback& progress = {},
                                const measurement_settings& settings = {},
                                const std::vector<int>& streams = {});

// Files share one FFmpeg scan (analyze_audio_files) when each holds at most this much audio, a
// group at most `shared_scan_group_seconds` and `shared_scan_group_files` of them, so that a
// group's lines come out within about a second.
inline constexpr double shared_scan_file_seconds = 20.0;
inline constexpr double shared_scan_group_seconds = 120.0;
inline constexpr std::size_t shared_scan_group_files = 64;

// How many files of this many channels at this rate one shared scan takes: at most
// `shared_scan_group_files`, and fewer where their loudness filters would hold more memory than
// one long file's scan does beside them (each filter keeps its 3 s window and its true-peak
// buffers, some 1.5 MB and 40 bytes per sample of a second, until its FFmpeg ends: 15 files of
// 44.1 kHz stereo, 6 of 48 kHz 5.1).
std::size_t get_shared_scan_group_files(int channels, int sample_rate);

// The stream format under which files share a scan: files of one key go down one stream.
struct shared_scan_key {
    int channels = 0;
    int sample_rate = 0;
    bool as_float = false;  // the stream carries floats (audio_reader::wide_samples)
    std::uint32_t channel_mask = 0;

    bool operator==(const shared_scan_key&) const = default;
};

// The key of a file that may share a scan with others (analyze_audio_files): a regular file that
// libsndfile opens, of a format not left to FFmpeg, whose header states at most
// `shared_scan_file_seconds`. Nothing for any other file, which is measured alone. Reads only the
// file's header.
std::optional<shared_scan_key> examine_for_shared_scan(const std::string& file_path);

// Told of the file at position `file` in the list as analyze_audio_file's progress is.
using group_progress_callback =
    std::function<void(std::size_t file, std::int64_t frames_done, std::int64_t frames_total)>;

// Measures the files, each with its default stream, as analyze_audio_file measures each alone:
// their outcomes in the order given, with the same figures, facts, errors and reports, and the same
// one throw. Neighbours that libsndfile reads, short and of one stream format (channels, rate,
// channel mask, the stream's sample encoding), go to one FFmpeg scan together, each file its own
// part of one stream and its own loudness filter; the reading of each stays the file's own. A file
// whose share of the scan cannot be trusted (FFmpeg failing or stalling, the file failing while
// read, its summary missing) is measured alone, as is every file not fit for a group, so a bad
// file costs only itself.
// `on_outcome`, when given, is told each outcome in the list's order as soon as it and every one
// before it are known: a file measured alone (not fit for a group) waits for no group after it.
using outcome_callback = std::function<void(std::size_t file, const file_outcome& outcome)>;
std::vector<file_outcome> analyze_audio_files(const std::vector<std::string>& file_paths,
                                              const group_progress_callback& progress = {},
                                              const measurement_settings& settings = {},
                                              const outcome_callback& on_outcome = {});

// Square root of the mono mix's mean square, and 20 * log10 of it (negative infinity when the
// RMS is not above 0).
double calculate_rms(const signal_stats& stats);
double calculate_rms_db(const signal_stats& stats);

// The second pass: reads the signal again from its first frame, as the file holds it, and hands
// every block to each sink in turn. Returns false when a sink ended the pass early. Throws
// `interrupted` between blocks once an interrupt is requested. No DC offset is removed: the
// K-weighting of FFmpeg's scan and of the profiler rejects it (its high-pass has a zero at 0 Hz),
// while the true peak is the file's own, never below its sample peak.
bool stream_signal(audio_reader& audio, const signal_stats& stats,
                   const std::vector<signal_sink>& sinks);

// Starts FFmpeg's ebur128 scan on a WAV stream that its standard input will carry, so that its
// start-up overlaps the first pass. Throws "FFmpeg measurement failed: ..." when it cannot start.
// `limit` bounds the scan from the stream's first byte; only tests pass another than the usual.
// With `settings.dual_mono` the scan counts a one-channel stream twice (FFmpeg ignores it for
// more); with `settings.profile` it also reports each channel's true peak.
fed_process start_loudness_scan_ffmpeg(std::chrono::milliseconds limit = ffmpeg_scan_limit,
                                       const measurement_settings& settings = {});

// Streams the signal into the started scan as a WAV (16-bit for a source of at most 16 bits, else
// 32-bit float: audio_reader::wide_samples), deletes the spill, waits for FFmpeg and parses its
// report. Throws "FFmpeg measurement failed: ...". When `profiler` or `channel_statistics` is
// given, it is fed the same blocks.
LoudnessMetrics calculate_all_metrics_ffmpeg(
    audio_reader& audio, const signal_stats& stats, fed_process& scan,
    const progress_callback& progress = {}, loudness_profiler* profiler = nullptr,
    channel_statistics_accumulator* channel_statistics = nullptr);

// A loudness profile as it is shown: levels rounded by round_to_tenth, times to the millisecond.
loudness_profile round_loudness_profile(loudness_profile profile);

}  // namespace sonquill
