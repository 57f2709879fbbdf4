// Every channel's figures and the programme's silences (measure/channel_figures.h), gathered from
// the blocks of the signal as a pass hands them to its sinks, holding a few 10 ms steps per
// channel and never the signal.
#pragma once

#include <cstdint>
#include <memory>

#include "measure/channel_figures.h"

namespace sonquill {

// The accumulator's state, kept out of this header: a handle that start_channel_statistics gives
// and add_channel_statistics_block and finish_channel_statistics take.
struct channel_statistics_state;
struct channel_statistics_state_deleter {
    void operator()(channel_statistics_state* state) const;
};
using channel_statistics_accumulator =
    std::unique_ptr<channel_statistics_state, channel_statistics_state_deleter>;

// How many bits the integer samples of a libsndfile format have (8, 16, 20, 24 or 32: PCM, FLAC,
// ALAC), which sets their full scale; 0 for floating-point and lossy encodings.
int get_integer_bits(int sf_format);

// The positive full scale of a source: (2^(bits-1) - 1) / 2^(bits-1), the largest code of an
// integer of `integer_bits` bits on libsndfile's scale (32767 / 32768 for 16 bits); 1.0 for a
// floating-point source (`integer_bits` 0). Negative full scale is -1.0 for both.
double get_positive_full_scale(int integer_bits);

// Starts the statistics of a signal of `channels` channels at `sample_rate` Hz. `channel_mask` is
// the layout the source states (0 for none), which names the channels and their pairs, FFmpeg's
// default for the count standing in when it states none; `integer_bits` (get_integer_bits) sets
// full scale. A sample is at full scale when it is at or above get_positive_full_scale or at or
// below -1.0; a float's overs count as well. `integer_bits` may be unknown_integer_bits, for
// FFmpeg's decode, which tells what the source's samples are only when it ends: the float rule
// then holds unless set_channel_statistics_integer_bits says otherwise before the finish.
inline constexpr int unknown_integer_bits = -1;
channel_statistics_accumulator start_channel_statistics(int channels, int sample_rate,
                                                        std::uint64_t channel_mask,
                                                        int integer_bits);

// Feeds `frames` frames of interleaved samples (frames * channels doubles, full scale +-1.0).
void add_channel_statistics_block(channel_statistics_accumulator& statistics, const double* samples,
                                  std::int64_t frames);

// For statistics started with unknown_integer_bits: the bits of the integers the source's samples
// were decoded from (8 to 32), whose top code is then positive full scale; 0 keeps the float rule.
void set_channel_statistics_integer_bits(channel_statistics_accumulator& statistics,
                                         int integer_bits);

// The figures of everything fed so far. A last step shorter than 10 ms takes part in every figure
// but the noise floor.
channel_statistics finish_channel_statistics(const channel_statistics_accumulator& statistics);

}  // namespace sonquill
