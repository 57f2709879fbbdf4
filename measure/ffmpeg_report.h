// Reading the figures out of the report that FFmpeg's ebur128 filter writes to standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonquill {

// Each returns the number of the last match of the first of its patterns that matches anywhere
// in `output`, or throws std::runtime_error with the value's own message when none does.
// A pattern is: label, optional white space, number ([+-]digits[.digits]), optional white space,
// unit; labels and units are case-sensitive.
double extract_lufs_from_ffmpeg(std::string_view output);
double extract_true_peak_from_ffmpeg(std::string_view output);
// Never below 0.0; -0.0 also gives 0.0.
double extract_lra_from_ffmpeg(std::string_view output);

// Each channel's true peak, in dBFS (negative infinity for a silent channel), as the last of the
// filter's frame lines gives it ("... TPK: -3.1 -4.0 dBFS"): the highest of each channel's
// oversampled samples up to that line. Empty when the text has no such line (a signal shorter
// than 100 ms has none) or its values cannot be read. The text is one filter's: with several
// instances in one FFmpeg, the caller hands it one instance's lines. The samples after the last
// line (less than 100 ms and part of a frame) are in the summary's true peak only, which the
// caller reconciles (set_channel_true_peaks in measure/channel_figures.h).
std::vector<double> extract_channel_true_peaks_from_ffmpeg(std::string_view output);

// Whether `line` is one of the frame lines the ebur128 filter writes every 100 ms:
// "[Parsed_ebur128_0 @ 0x55d5c1e0ba00] t: 0.1  TARGET:-23 LUFS  M: ...". Sets `instance` to the
// bracket that names the filter ("[Parsed_ebur128_0 @ 0x55d5c1e0ba00]").
bool is_ebur128_frame_line(std::string_view line, std::string_view* instance = nullptr);

// Drops every whole frame line of `text` (is_ebur128_frame_line) but the last of each filter
// instance, so that a long scan's standard error holds a few lines however long the signal runs.
// `scanned` is where the previous call on the same text stopped (0 the first time): each call
// looks only at the whole lines from there, so that feeding it the text as it grows costs what
// the new lines cost.
void thin_frame_lines(std::string& text, std::size_t& scanned);

// Whether the summary says that no 400 ms block reached the -70 LUFS absolute gate: FFmpeg then
// prints its floor, "I: -70.0 LUFS", over a relative threshold it never set ("Threshold: 0.0
// LUFS"), which no gated signal gives.
bool has_no_gated_block_ffmpeg(std::string_view output);

// The input stream that FFmpeg decoded, as its stream listing and "Stream mapping:" show it: the
// codec's name ("aac", "pcm_s24le") and the stream as a specifier among the input's audio streams
// ("0:a:1" for the second). Nothing when the text has no mapping of an audio stream.
struct ffmpeg_input_stream {
    std::string codec;
    std::string stream;
};
std::optional<ffmpeg_input_stream> extract_input_stream_from_ffmpeg(std::string_view output);

// A failure's message on one line: its first line. When that line quotes FFmpeg's output, which
// begins with its banner ("ffmpeg version ..."), the banner gives way to the line of FFmpeg's
// output that states the cause (select_ffmpeg_cause).
std::string make_one_line_error(std::string_view message);

// Of FFmpeg's standard error, split into lines, the one that says why it failed: the first error
// line that is not banner, build configuration, stream listing, progress or the closing
// "Conversion failed!", without its "[component @ address] " prefix; failing that, the last line
// that is none of those.
std::string_view select_ffmpeg_cause(const std::vector<std::string_view>& lines);

// The codecs of the first input's audio streams in their order, as FFmpeg's listing of its input
// shows them ("Stream #0:2(eng): Audio: pcm_s24le, ..."): one name per audio stream, so its size
// is how many the file holds. Pictures, subtitles and data streams are not counted.
std::vector<std::string> list_input_audio_codecs(std::string_view output);

// The bit rate, in bits per second, that FFmpeg's listing of its input states for the audio
// stream named by `stream` ("0:a:1"): its line's "126 kb/s", or for a file of that one stream
// and nothing else the "bitrate: 129 kb/s" of the input's duration line. FFmpeg writes kbit/s
// rounded down, so this is a multiple of 1000. 0 when the listing states none, or for several
// streams joined ("0:a:0+0:a:1").
std::int64_t find_stated_bit_rate_ffmpeg(std::string_view output, std::string_view stream);

// For the same streams, the bits of the integers each one's decoder gives, from the sample format
// the listing names ("s16" 16, "s32 (24 bit)" 24, "s32p" 32, "u8" 8); 0 for floats ("fltp") and
// for a line that names no sample format.
std::vector<int> list_input_audio_integer_bits(std::string_view output);

// A failed file's message taken apart: its lines that say something (not the trace, which is
// indented), of a whole error report ("Error: Failed to process <path> - ...") what follows the
// path; and its first line without the words each stage put in front of it on its way out, which
// tell what failed: FFmpeg's decode ("Failed to load audio with FFmpeg: ", "FFmpeg conversion
// failed: ") or running FFmpeg ("FFmpeg execution failed: "). The views point into `error`.
struct failure_message {
    std::vector<std::string_view> lines;
    std::string_view detail;  // the first line, without the stages' words
    bool decoding = false;    // FFmpeg's decode of the source failed
    bool scanning = false;    // FFmpeg's loudness scan could not run
};
failure_message read_failure_message(std::string_view error);

// FFmpeg's standard error when its ebur128 filter ran in the same process as a decode, taken
// apart: the filter's closing summary (its "[Parsed_ebur128_N @ ...] Summary:" line and the
// indented lines under it) after the filter's frame lines, and everything else but the frame
// lines, which is the decode's own account (its input listing, its errors). The summary is
// empty when the filter wrote none.
struct loudness_summary_split {
    std::string summary;
    std::string decode_text;
};
loudness_summary_split split_loudness_summary(std::string_view output);

// FFmpeg's standard error of one scan that measured several files, each with a loudness filter of
// its own named "ebur128@f0", "ebur128@f1", ... (`count` of them), taken apart by instance: each
// instance's own lines, its frame log and its last summary with the summary's indented lines, as a
// scan of that file alone reports them. FFmpeg may write a summary for each name twice (an empty
// one when it first builds the graph): only the last counts. The text is empty for an instance
// that wrote no summary.
std::vector<std::string> split_instance_reports(std::string_view output, std::size_t count);

// Audio streams numbered from 1 as FFmpeg's specifiers, joined by "+" as several streams joined
// into one programme are named: {1, 2} gives "0:a:0+0:a:1".
std::string name_streams(const std::vector<int>& streams);

}  // namespace sonquill
