// The channel figures of one programme as plain records, for quality control: each channel's
// sample peak, RMS, DC offset, clipping and noise floor, the correlation of each pair of channels
// that mirror each other, and the silence at the edges of the programme and inside it; the faults
// named from them, and the channels meant to be silent. measure/channel_statistics.h gathers the
// figures; the definitions, and the tools they follow, are in docs/targets.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace sonquill {

// silencedetect filter tells silence (noise=-60dB, all channels at once).
inline constexpr double silence_threshold_dbfs = -60.0;
// A run of at least this many samples in a row at full scale counts as clipping.
inline constexpr std::int64_t min_clip_run = 3;
// The noise floor's window and the grid it moves on.
inline constexpr double noise_floor_window_seconds = 0.5;
inline constexpr double noise_floor_step_seconds = 0.01;
// Two channels whose correlation lies below this are taken to be in opposite polarity.
inline constexpr double opposite_polarity_correlation = -0.5;

// One channel's figures over the whole programme.
struct channel_figures {
    std::string name;               // from the layout (L, R, C, LFE, Ls, Rs, ...), else "1", "2"
    double sample_peak_dbfs = 0.0;  // largest magnitude; negative infinity for digital silence
    double rms_db = 0.0;            // of the channel alone; negative infinity for digital silence
    double dc_offset = 0.0;         // mean, as a fraction of full scale
    std::int64_t clipped_samples = 0;  // the samples of the clip runs
    std::int64_t clip_runs = 0;        // runs of at least min_clip_run samples at full scale
    // The RMS of the quietest 500 ms window none of whose 10 ms steps is digital silence; not a
    // number when the channel has no such window (shorter than 500 ms, or silent throughout).
    double noise_floor_db = 0.0;
    // FFmpeg's true peak of the channel (set_channel_true_peaks); not a number when it was not
    // measured (an entry read back from an export made before it was).
    double true_peak_dbtp = std::numeric_limits<double>::quiet_NaN();

    bool operator==(const channel_figures&) const = default;
};

// Two channels that mirror each other in the layout (L and R, Ls and Rs, ...), and their
// correlation over the programme: the sum of their products over the root of the product of their
// sums of squares, from -1 (one the other inverted) through 0 (unrelated) to 1 (the same signal).
// Not a number when either channel is digital silence.
struct channel_pair_figures {
    std::size_t left = 0;  // channel indices, from 0
    std::size_t right = 0;
    double correlation = 0.0;

    bool operator==(const channel_pair_figures&) const = default;
};

// The channel figures of one programme. Times in seconds, exact to the frame (round_to_millisecond
// rounds them as shown).
struct channel_statistics {
    std::uint64_t channel_mask = 0;  // the layout the source states; 0 when it states none
    std::string layout_name;         // FFmpeg's name for that layout ("5.1"); "" when unnamed
    std::vector<channel_figures> channels;
    std::vector<channel_pair_figures> pairs;  // in layout order of their left channel
    // Silence before the first frame and after the last frame that has a sample at or above the
    // silence threshold; a programme without one is silent from end to end, both edges its length.
    double leading_silence_seconds = 0.0;
    double trailing_silence_seconds = 0.0;
    // The longest run of silent frames between two frames that sound, and where it begins; 0 and
    // 0 when there is none.
    double longest_gap_seconds = 0.0;
    double longest_gap_at_seconds = 0.0;
    // The highest of the channels' noise floors (ACX judges each channel); not a number when no
    // channel has one.
    double noise_floor_db = 0.0;
    double duration_seconds = 0.0;
    // The largest sample magnitude on any channel as a ratio of full scale, to six decimals
    // (ReplayGain's peak); not a number when not measured (read back from an export made before
    // it was).
    double largest_sample = 0.0;

    bool operator==(const channel_statistics&) const = default;
};

// The figures as they are shown: levels to one decimal (round_to_tenth; not-a-number and the
// infinities stay), correlations to two, times to the millisecond; DC offsets and counts as they
// are.
channel_statistics round_channel_statistics(channel_statistics statistics);

// Sets each channel's true peak from FFmpeg's (`measured`: one per channel, as its last frame line
// gives them; empty when it gives none) and the file's true peak, all rounded to a tenth. A
// channel's true peak is at least its sample peak and at most the file's. The file's may come
// from the samples after FFmpeg's last frame line (the last tenth of a second at most), which no
// channel's figure holds: then the channel with the highest figure takes it (the highest sample
// peak on a tie), so that the highest channel's true peak is always the file's. A count that
// differs from the channels' is not used.
void set_channel_true_peaks(channel_statistics& statistics, const std::vector<double>& measured,
                            double file_true_peak_dbtp);

// The channels meant to be silent, as `--expect-silent` gives them: numbers from 1 and names
// (L, R, C, LFE, Ls, Rs, ...), which name_channels gives a file's channels.
struct expected_silent_channels {
    std::vector<int> numbers;
    std::vector<std::string> names;

    bool operator==(const expected_silent_channels&) const = default;
};

// Reads "LFE", "7,8" or "LFE,Cs": channel numbers (1 to 1024) and channel names, compared without
// regard to case, joined by commas. The reason, for the option's usage error, when the text is
// empty or holds anything else.
expected<expected_silent_channels, std::string> parse_expected_silent_channels(
    std::string_view text);

// A fault of the channels, with its warning's text ("Channels L and R are in opposite polarity
// (correlation -1.00)"), and the channels concerned, by index from 0.
struct channel_fault {
    std::string kind;  // silent_channel, opposite_polarity, no_channel_mask, lfe_louder_than_front
    std::vector<std::size_t> channels;
    std::string message;

    bool operator==(const channel_fault&) const = default;
};

// The faults of a programme's channels: a channel whose peak lies below the silence threshold
// while another channel sounds; a pair whose correlation lies below -0.5; more than two channels
// and no channel mask; an LFE channel whose RMS lies above that of every front channel (L, R, C,
// Lc, Rc), as when tracks were joined in the wrong order. A channel that `expected_silent` names
// takes part in none of them. In the order of that list, each kind in channel order.
std::vector<channel_fault> find_channel_faults(
    const channel_statistics& statistics, const expected_silent_channels& expected_silent = {});

}  // namespace sonquill
