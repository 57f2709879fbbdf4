// Gated loudness and loudness range from blocks counted in histograms (loudness_histogram in
// measure/records.h), so that the blocks of many files can be gated together as one programme
// without keeping the blocks themselves.
#pragma once

#include "measure/records.h"

namespace sonquill {

inline constexpr int histogram_bins = 1000;  // 0.1 LU each, from -70 LUFS to +30 LUFS
inline constexpr double histogram_floor_lufs = -70.0;

// Counts one block of that loudness and mean-square energy; a block below -70 LUFS is not
// counted.
void add_block_to_histogram(loudness_histogram& histogram, double lufs, double energy);

// Adds the counts and energy of `part` to `total`.
void add_histogram(loudness_histogram& total, const loudness_histogram& part);

// The number of blocks counted.
std::uint64_t count_histogram_blocks(const loudness_histogram& histogram);

// Integrated loudness as BS.1770 gates it: the blocks at least as loud as the mean of all counted
// blocks less 10 LU, the bin holding that threshold included, each bin's blocks taken at its
// centre's loudness, rounded to one decimal. -70.0 when no block is counted, as FFmpeg shows for
// silence.
double calculate_gated_loudness(const loudness_histogram& momentary);

// Loudness range as EBU Tech 3342 defines it: the 10th to the 95th percentile of the short-term
// blocks above the relative gate 20 LU below their mean, with the percentiles chosen as FFmpeg's
// ebur128 filter chooses them, rounded to one decimal. 0.0 when no block is counted.
double calculate_loudness_range(const loudness_histogram& short_term);

}  // namespace sonquill
