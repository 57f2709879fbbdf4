// The records of a whole run as the exports and the target section show it: one per file found,
// measured or not, and one for the run. The CSV file, the JSON file and the target section are
// all made from these, so they cannot disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/records.h"

namespace sonquill {

// The tolerance of a target given by its level alone (--target-lufs without --tolerance).
constexpr double default_tolerance_lu = 1.0;

// Limits on the figures an audiobook store judges, each absent when not set: the RMS of the
// mono mix (rms_db) within [min_rms_db, max_rms_db], the sample peak of the loudest channel and
// the programme's noise floor (channel_statistics::noise_floor_db) at most their ceilings.
struct level_limits {
    std::optional<double> min_rms_db;
    std::optional<double> max_rms_db;
    std::optional<double> max_sample_peak_dbfs;
    std::optional<double> max_noise_floor_db;

    bool operator==(const level_limits&) const = default;
};

// What a target asks of an MP3 file itself, as an audiobook store takes delivery: a bit rate of
// at least so many kbit/s, a constant bit rate, one sample rate, one channel. Files of any other
// codec are not held to these. Each rule is off when absent or false.
struct mp3_rules {
    std::optional<int> min_bit_rate_kbps;
    bool constant_bit_rate = false;
    std::optional<int> sample_rate_hz;
    bool mono = false;

    bool operator==(const mp3_rules&) const = default;
};

// A delivery target: integrated loudness within a tolerance, and optionally a true-peak ceiling
// and a ceiling on the loudest short-term (3 s) loudness. A target without an integrated level
// judges no loudness (an audiobook store's, which states none): only its other rules.
struct delivery_target {
    std::string name;                             // the preset's name, or "custom"
    std::optional<double> integrated_lufs = 0.0;  // loudness not judged when absent
    double tolerance_lu = default_tolerance_lu;
    std::optional<double> max_true_peak_dbtp;   // no ceiling when absent
    std::optional<double> max_short_term_lufs;  // no ceiling when absent
    level_limits levels;
    mp3_rules mp3{};

    bool operator==(const delivery_target&) const = default;
};

// How a measured file stands against a target. Amounts are rounded to one decimal, as the
// table's figures are, and so is everything they are computed from.
struct target_verdict {
    bool met = false;
    bool loudness_within_tolerance = false;
    bool too_loud = false;                // louder than the target, within tolerance or not
    bool true_peak_within_limit = false;  // true when the target sets no ceiling
    double gain_to_target_db = 0.0;       // target minus integrated loudness
    double true_peak_after_gain_dbtp = 0.0;
    double true_peak_over_limit_db = 0.0;   // above 0 only when over the ceiling
    bool short_term_within_limit = true;    // true when the target sets no such ceiling
    double short_term_over_limit_lu = 0.0;  // above 0 only when over it
    // A file too short for one gating block has no integrated loudness to judge: the gain and the
    // true peak after it are then not numbers. A file shorter than one short-term window cannot
    // be held to a short-term ceiling. Either misses the target: what cannot be judged never
    // passes.
    // A file none of whose blocks reaches the -70 LUFS absolute gate has no integrated loudness
    // either, however long it is.
    bool loudness_measurable = true;
    bool below_absolute_gate = false;  // why the loudness is not measurable, when it is long enough
    bool short_term_judged = true;     // true when the target sets no short-term ceiling
    double duration_seconds = 0.0;
    // The failing rules among the RMS range, the sample-peak and the noise-floor ceilings and the
    // MP3 rules, each as the verdict names it ("noise floor -52.7 dB above -60", "variable bit
    // rate"); empty when all are met or unset.
    std::vector<std::string> failed_rules{};

    bool operator==(const target_verdict&) const = default;
};

// What a file was when it was measured, so that a later run can tell whether it has changed.
struct file_stamp {
    std::int64_t size_bytes = 0;
    std::string modified;  // ISO 8601 UTC to the nanosecond ("2026-12-15T09:37:47.123456789Z")
    std::string changed;   // likewise, the inode's change time; empty when not known
    std::string identity;  // device and inode ("2049:1234567"); empty when not known

    bool operator==(const file_stamp&) const = default;
};

// Which audio streams of a file an entry measures.
struct stream_selection {
    std::vector<int> numbers;  // from 1, several joined into one programme; empty for the default
    int audio_streams = 0;     // how many the file holds, when known before it was measured
    bool named = false;        // the console names the streams measured (--streams was given)
    // The file has one audio stream, which is measured in place of the others asked for.
    bool only_stream = false;

    bool operator==(const stream_selection&) const = default;
};

// One file found by discovery: with --streams all, one per audio stream of it.
struct file_report {
    std::string path;  // as discovery gave it
    std::string file;  // the name every output shows: base name, or with --recursive the path
                       // inside the folder given
    std::optional<AnalysisResult> result;     // present when the file was measured
    std::string error;                        // one line, when it was not
    std::optional<loudness_profile> profile;  // for a measured file, when the run asked for it
    std::optional<target_verdict> verdict;    // with a target, for a measured file
    std::optional<file_stamp> stamp{};        // absent when the file could not be examined
    bool unchanged = false;  // its figures were taken from an earlier run's JSON file
    // The album it counts in as the exports name it, when that is not its path's folder (paths
    // made relative to the folders given).
    std::optional<std::string> album_folder{};
    stream_selection streams{};

    bool operator==(const file_report&) const = default;
};

// Which files the HTML report draws a loudness chart for: `automatic` is every file up to
// report_chart_file_limit files and those that missed their target or failed above it.
enum class report_charts { automatic, none, failed, all };

inline constexpr std::size_t report_chart_file_limit = 200;

struct run_report {
    std::string tool_version;
    std::string ffmpeg_version;  // first line of "ffmpeg -version"
    std::string started;         // ISO 8601 local time with its UTC offset
    // When the files' stamps were taken, in nanoseconds since 1970 UTC: a file written less than
    // two seconds before may yet change without a new stamp (a clock of whole seconds).
    std::optional<std::int64_t> stamped_at_ns;
    double elapsed_seconds = 0.0;
    int cores = 1;
    std::vector<std::string> paths;  // the files and folders given to measure
    std::string title;               // the report's heading; empty for the usual one
    std::optional<delivery_target> target;
    measurement_settings settings;
    // The channels meant to be silent (--expect-silent), which no channel fault names.
    expected_silent_channels expected_silent;
    std::vector<file_report> files;  // in the order of discovery
    bool with_albums = false;        // each folder's files also make an album (results/albums.h)
    bool interrupted = false;        // cut short by Ctrl+C or a termination request
    std::size_t completed_before_interrupt = 0;       // files measured or failed before it
    report_charts charts = report_charts::automatic;  // --report-charts
};

struct run_counts {
    std::size_t found = 0;
    std::size_t measured = 0;
    std::size_t failed = 0;
    std::size_t met_target = 0;     // files that were measured and meet the target
    std::size_t missed_target = 0;  // the others, unmeasured ones included
};

// The record of a file found at `path` and shown as `name`, measured or not.
file_report make_file_report(const std::string& path, const std::string& name,
                             file_outcome outcome);

run_counts count_files(const std::vector<file_report>& files);

// The windows loudness is gated in: a momentary block (400 ms), of which integrated loudness and
// loudness range need at least one, and a short-term window (3 s).
inline constexpr double gating_block_seconds = 0.4;
inline constexpr double short_term_window_seconds = 3.0;

// The streams a file's entry measures, "stream 2 of 4" or "streams 1+2 of 4", for a file with more
// than one audio stream; "" for a file with one, but "only audio stream" for one measured by its
// one stream in place of others asked for (stream_selection::only_stream). The result's stream and
// count, when measured, else the selection's ("stream 3" when the count is not known).
std::string describe_streams(const stream_selection& streams,
                             const std::optional<AnalysisResult>& result);

// The streams an entry measured as FFmpeg's specifiers ("0:a:1", "0:a:0+0:a:1"): its result's,
// else those asked for; "" for a file not measured from its default stream.
std::string get_stream_specifiers(const file_report& file);

// How many audio streams the file holds, when known: its result's count, else the selection's.
std::optional<int> get_audio_stream_count(const file_report& file);

// For a file measured by its default stream of several, without --streams: "tape.mxf: 16 audio
// streams, stream 1 measured; see --streams"; "" otherwise.
std::string describe_default_stream(const std::string& name, const AnalysisResult& result);

// The order of the table and the exports: by the name shown, files of the same name by their
// paths, and a file's streams in their order.
bool is_listed_before(const file_report& a, const file_report& b);

// Whether the signal is shorter than one such window. A result without its facts (duration 0)
// counts as long enough.
bool is_shorter_than(const AnalysisResult& result, double window_seconds);

// Why a measured file's integrated loudness and loudness range are null in the exports: "too short
// to gate: ungated, whole file" for a signal shorter than one gating block (its ungated loudness
// stands in), "below the −70 LUFS absolute gate" for one whose blocks all lie below it; "" for a
// file that has them.
std::string describe_missing_loudness(const AnalysisResult& result);
inline constexpr std::string_view below_absolute_gate_text = "below the −70 LUFS absolute gate";

// A DC offset beyond this fraction of full scale is worth a word: the file's own sample and true
// peaks are then that much nearer to full scale on one side.
inline constexpr double notable_dc_offset = 0.01;

// A failed file's cause as a reader of the exports can act on it, without the layers of our own
// that passed it on: "Digital silence: nothing to measure", "No audio stream in the file", "Empty
// file (0 bytes)", "Not an audio file FFmpeg can read: Invalid data found when processing input"
// (FFmpeg's own line after the colon, where it adds something, without the file's path).
std::string describe_failure_cause(const file_report& file);
inline constexpr std::string_view digital_silence_cause = "Digital silence: nothing to measure";

// The faults of a measured file's channels (find_channel_faults), none named for a channel meant
// to be silent; none for a file read back without its channel figures.
std::vector<channel_fault> find_file_channel_faults(
    const AnalysisResult& result, const expected_silent_channels& expected_silent);

// The channels whose DC offset is notable: "35.0 % of full scale on channel 1, -12.0 % on channel
// 2"; empty when none is.
std::string describe_dc_offsets(const AnalysisResult& result);

}  // namespace sonquill
