// The plain records of a measurement: what a measured file gives, with no library handles, so
// that reporting and the worker pipes can use them without the machinery that produced them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "measure/channel_figures.h"

namespace sonquill {

// How a file is measured, besides the file itself: the options that shape its figures, so that a
// stored figure is taken again only under the same ones.
struct measurement_settings {
    bool dual_mono = false;  // a one-channel file played on two loudspeakers
    bool profile = false;    // the loudness profile is measured

    bool operator==(const measurement_settings&) const = default;
};

// The figures of one measured file, each rounded to one decimal (ties to even); rms_db is
// negative infinity for a signal whose RMS is zero. Plain values only: workers pass it back.
// The records here compare member by member, floating-point figures by value (a NaN time, as a
// profile with no whole window has, is unequal to itself).
// How the source stores its samples: the bits of its integer samples, or floating point; neither
// for a lossy codec, which stores no samples as such.
struct sample_depth {
    int bits = 0;  // 0 when the source states none
    bool floating = false;

    bool operator==(const sample_depth&) const = default;
};

struct AnalysisResult {
    std::string file;  // base name of the measured path
    double rms_db = 0.0;
    double lufs = 0.0;
    double true_peak_db = 0.0;
    double lra = 0.0;
    // What was measured, as it was decoded: its length, channel count and sample rate, the codec
    // under FFmpeg's name for it ("flac", "pcm_s24le", "mp3") and the audio stream taken, as
    // FFmpeg's stream specifier ("0:a:1" is the file's second audio stream).
    double duration_seconds = 0.0;
    int channels = 0;
    int sample_rate_hz = 0;
    // Several streams joined into one programme are named one after the other ("0:a:0+0:a:1").
    std::string format{};
    std::string stream{};
    // Each channel's DC offset, its mean over the whole file, as a fraction of full scale.
    std::vector<double> dc_offset{};
    int audio_streams = 1;  // how many audio streams the file holds
    // No 400 ms block reached the -70 LUFS absolute gate: `lufs` and `lra` are FFmpeg's floor
    // (-70.0 and 0.0), no measurement.
    bool below_absolute_gate = false;
    // For a signal shorter than one gating block (400 ms), its loudness over the whole file
    // ungated: the K-weighted mean square of BS.1770-1, in LUFS (negative infinity for silence);
    // 0.0 and unused for a longer one.
    double ungated_lufs = 0.0;
    // Every channel's figures, its pairs' correlations and the silences, rounded as they are
    // shown (round_channel_statistics); no channels for an entry read back without them.
    channel_statistics per_channel{};
    // The catalogue's facts of the source: how it stores its samples, and a broadcast-wave file's
    // `bext` chunk's description, originator and origination date, as the file gives them (empty
    // for a file without the chunk).
    sample_depth bit_depth{};
    std::string bext_description{};
    std::string bext_originator{};
    std::string bext_origination_date{};
    // The codec's bit rate in bits per second and whether it is constant, as the source states
    // them (measure/bit_rate.h); nothing where it states neither.
    std::optional<std::int64_t> bit_rate_bps{};
    std::optional<bool> constant_bit_rate{};

    bool operator==(const AnalysisResult&) const = default;
};

// One point of a loudness history: the end of its window, in seconds from the start, and its
// loudness in LUFS (negative infinity for silence: below -120.7 LUFS, where the weighting filter's
// decaying tail would otherwise show).
struct loudness_point {
    double seconds = 0.0;
    double lufs = 0.0;

    bool operator==(const loudness_point&) const = default;
};

// Blocks of one kind counted by their loudness, in 0.1 LU bins from -70 LUFS, the absolute gate
// (quieter blocks are not counted): bin i holds the blocks from -70 + i/10 LUFS up to the next
// bin, and the last bin (i = 999, from +29.9 LUFS) everything louder. Only the bins from the first
// that holds a block to the last are kept, so a file costs what its spread of loudness needs and
// never more than 1,000 counts, however long it is. `energy_sum` is the exact sum of the counted
// blocks' mean-square energies, which places the relative gate as a list of the blocks would.
struct loudness_histogram {
    int first_bin = 0;                  // the bin of counts[0]
    std::vector<std::uint64_t> counts;  // empty when no block was counted
    double energy_sum = 0.0;

    bool operator==(const loudness_histogram&) const = default;
};

// What a file adds to its album's gated loudness and loudness range: its momentary (400 ms)
// blocks, which BS.1770 gates for integrated loudness, and its short-term (3 s) blocks, which
// EBU Tech 3342 gates for the loudness range; both every 100 ms, as FFmpeg's ebur128 filter takes
// them.
// The ends of a file in 100 ms sub-blocks (ten 10 ms steps, each its channels' weighted
// mean-square energy after K-weighting), so that an album can form the blocks that span two
// files, which neither file's histograms hold: the first and last 29 at most (a 3 s block takes
// 30), and what follows the last whole sub-block.
inline constexpr std::size_t edge_sub_blocks = 29;
struct block_edges {
    std::uint64_t sub_blocks = 0;  // whole sub-blocks in the file
    std::vector<double> head;      // the energies of the first min(sub_blocks, 29)
    std::vector<double> tail;      // of the last min(sub_blocks, 29), in order
    int partial_steps = 0;         // whole 10 ms steps after the last whole sub-block (0 to 9)
    double partial_energy = 0.0;   // their mean energy

    bool operator==(const block_edges&) const = default;
};

struct block_loudness {
    loudness_histogram momentary;
    loudness_histogram short_term;
    block_edges edges{};

    bool operator==(const block_loudness&) const = default;
};

// The loudness-over-time figures of one file. A maximum is negative infinity, and its time not a
// number, when the file is shorter than one whole window (0.4 s, 3 s) or all its windows are
// silent, as FFmpeg's frame log shows no value for a window that is not yet full. Otherwise the
// time is where the loudest window ends, found within 10 ms.
struct loudness_profile {
    double max_momentary_lufs = 0.0;
    double max_momentary_at_seconds = std::numeric_limits<double>::quiet_NaN();
    double max_short_term_lufs = 0.0;
    double max_short_term_at_seconds = std::numeric_limits<double>::quiet_NaN();
    double sample_peak_dbfs = 0.0;  // largest absolute sample on any channel
    double duration_seconds = 0.0;
    int channels = 0;        // as measured, which for a decoded file is as FFmpeg delivered it
    int sample_rate_hz = 0;  // likewise
    // Short-term loudness every 100 ms from the first whole 3 s window on, summarised to at most
    // history_max_points points (see history_summary in measure/loudness_profile.h).
    std::vector<loudness_point> short_term_history;
    block_loudness blocks{};  // every momentary and short-term block (measure/block_histogram.h)

    bool operator==(const loudness_profile&) const = default;
};

// What measuring one file gave: its result, or the message of the failure that stopped it. The
// profile is there when it was asked for and the file was measured.
struct file_outcome {
    std::optional<AnalysisResult> result;
    std::string error;  // when there is no result
    std::optional<loudness_profile> profile;
    // The failure's full report for standard error, lines ended. The coordinator writes it, since
    // it alone knows when the terminal's status line has to give way.
    std::string report{};

    bool operator==(const file_outcome&) const = default;
};

struct LoudnessMetrics {
    double lufs = 0.0;
    double true_peak_db = 0.0;
    double lra = 0.0;                  // never below 0.0
    bool below_absolute_gate = false;  // no block was gated (has_no_gated_block_ffmpeg)
    // Each channel's true peak as FFmpeg's last frame line gives it; empty when it gives none
    // (extract_channel_true_peaks_from_ffmpeg).
    std::vector<double> channel_true_peaks_db{};

    bool operator==(const LoudnessMetrics&) const = default;
};

}  // namespace sonquill
