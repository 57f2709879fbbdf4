// Loudness over time: the loudest momentary (400 ms) and short-term (3 s) moments of a file, its
// sample peak, and a bounded short-term history for charts. Computed with libebur128 from the
// same blocks that FFmpeg's loudness scan gets, and made to agree with the values that
// FFmpeg's ebur128 filter prints in its frame log.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "measure/records.h"

namespace sonquill {

inline constexpr std::size_t history_max_points = 2000;

// A series of points summarised as it arrives, in bounded memory: each kept point stands for an
// interval of consecutive points and is the loudest of them (the earliest on a tie). Whenever
// `max_points` intervals are complete, neighbours are merged in pairs and intervals double, so a
// series of any length ends with at most `max_points` points, and at least half that many once
// merging has begun.
struct history_summary {
    std::size_t max_points = history_max_points;  // even, at least 2
    std::int64_t points_per_interval = 1;
    std::vector<loudness_point> points;  // complete intervals
    loudness_point pending;              // loudest point of the interval being filled
    std::int64_t pending_count = 0;
};

// Adds the next point; points come in time order.
void add_history_point(history_summary& summary, const loudness_point& point);

// The summary's points, the unfinished last interval included.
std::vector<loudness_point> get_history_points(const history_summary& summary);

// libebur128's state, kept out of this header so that users of the records need not see the
// library.
struct ebur128_meter;
struct ebur128_meter_deleter {
    void operator()(ebur128_meter* meter) const;
};
using ebur128_handle = std::unique_ptr<ebur128_meter, ebur128_meter_deleter>;

// Accumulates a loudness profile from interleaved blocks. Loudness is taken every 10 ms of signal,
// from the energy of each 10 ms step: momentary over the last 40 steps, short-term over the last
// 300, so the loudest windows are found within 10 ms wherever they fall. The history takes every
// tenth short-term value, on the 100 ms grid of FFmpeg's frame log.
struct loudness_profiler {
    ebur128_handle state;
    int channels = 0;
    int sample_rate = 0;
    std::int64_t step_frames = 0;  // frames per 10 ms step
    std::int64_t frames_in_step = 0;
    std::int64_t frames = 0;
    std::int64_t steps = 0;
    std::vector<double> step_energy;  // the last 300 steps' energies, a ring indexed by steps % 300
    double max_momentary_lufs = 0.0;
    double max_momentary_at_seconds = 0.0;
    double max_short_term_lufs = 0.0;
    double max_short_term_at_seconds = 0.0;
    history_summary history;
    block_loudness blocks;          // every momentary and short-term block, for an album's gating
    double sub_block_energy = 0.0;  // the energies of the steps of the sub-block being filled
    std::vector<double> tail_ring;  // the last sub-blocks' energies, indexed by count % 29
};

// Starts a profile of a signal with `channels` channels at `sample_rate` Hz (at least 100).
// Channels are weighted by the layout `channel_mask` names, or by FFmpeg's default layout for the
// count when it names none, as get_loudness_channel_weights (measure/channel_layout.h) gives them.
// With `dual_mono`, one channel counts as that signal on two loudspeakers (twice its power,
// +3 LU). Throws std::runtime_error when libebur128 refuses the format.
loudness_profiler start_loudness_profile(int channels, int sample_rate,
                                         std::uint32_t channel_mask = 0, bool dual_mono = false);

// Feeds `frames` frames of interleaved samples (frames * channels doubles). Throws
// std::runtime_error when libebur128 fails.
void add_loudness_block(loudness_profiler& profiler, const double* samples, std::int64_t frames);

// The figures of everything fed so far; the sample peak comes from the file's per-channel minimum
// and maximum (calculate_sample_peak_dbfs). A last step shorter than 10 ms is not counted. A
// maximum's time is not a number when there is no maximum (no whole window, or only silence).
loudness_profile finish_loudness_profile(const loudness_profiler& profiler,
                                         const std::vector<double>& channel_min,
                                         const std::vector<double>& channel_max);

// 20 * log10 of the largest absolute value among the channels' minima and maxima; negative
// infinity for digital silence (or no channels).
double calculate_sample_peak_dbfs(const std::vector<double>& channel_min,
                                  const std::vector<double>& channel_max);

}  // namespace sonquill
