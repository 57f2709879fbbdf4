#include "measure/channel_statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <sndfile.h>

#include "measure/channel_layout.h"

namespace sonquill {

namespace {

constexpr double negative_infinity = -std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t steps_per_second = 100;
constexpr std::size_t steps_per_window = 50;  // 500 ms of 10 ms steps

// One channel's sums as they grow, and its last 500 ms of steps for the noise floor.
struct channel_accumulator {
    double sum = 0.0;
    double square_sum = 0.0;
    double peak = 0.0;  // largest magnitude
    // The run of samples at full scale going on: its length and its sign (+1 or -1).
    std::int64_t run = 0;
    int run_sign = 0;
    std::int64_t clipped_samples = 0;
    std::int64_t clip_runs = 0;
    // While the source's integer width is not known: the run going on of a top code, the largest
    // code of integers of some width ((2^(b-1) - 1) / 2^(b-1), which an integer source's decode
    // repeats exactly), its width, and the runs of at least min_clip_run counted by width.
    double top_code = not_a_number;
    int top_code_bits = 0;
    std::int64_t top_code_run = 0;
    std::array<std::int64_t, 33> top_code_runs{};
    std::array<std::int64_t, 33> top_code_samples{};
    double step_square_sum = 0.0;
    bool step_has_signal = false;       // a sample of the step is not 0
    std::vector<double> step_squares;   // the last 50 steps' sums of squares, by steps % 50
    std::vector<bool> step_is_silence;  // whether each of them is digital silence
    std::size_t silent_steps_in_window = 0;
    double quietest_mean_square = std::numeric_limits<double>::infinity();
};

struct pair_accumulator {
    std::size_t left = 0;
    std::size_t right = 0;
    double product_sum = 0.0;
};

// Ends a channel's run of samples at full scale, counting it when it is long enough.
void end_clip_run(channel_accumulator& channel) {
    if (channel.run >= min_clip_run) {
        ++channel.clip_runs;
        channel.clipped_samples += channel.run;
    }
    channel.run = 0;
    channel.run_sign = 0;
}

// Ends a channel's run of a top code, counting it when it is long enough.
void end_top_code_run(channel_accumulator& channel) {
    if (channel.top_code_run >= min_clip_run) {
        const auto bits = static_cast<std::size_t>(channel.top_code_bits);
        ++channel.top_code_runs[bits];
        channel.top_code_samples[bits] += channel.top_code_run;
    }
    channel.top_code_run = 0;
    channel.top_code = not_a_number;
}

// The width b of the integers (8 to 31) whose top code `sample` is, else 0: 1 - sample is then
// exactly 2^-(b-1) (exact for a sample this close to 1).
int find_top_code_bits(double sample) {
    if (!(sample >= 127.0 / 128.0 && sample < 1.0)) {
        return 0;
    }
    int exponent = 0;
    const double mantissa = std::frexp(1.0 - sample, &exponent);
    return mantissa == 0.5 ? 2 - exponent : 0;
}

}  // namespace

struct channel_statistics_state {
    int channels = 0;
    int sample_rate = 0;
    std::uint64_t channel_mask = 0;
    double positive_full_scale = 1.0;
    bool integer_bits_unknown = false;  // started with unknown_integer_bits
    int integer_bits = 0;               // as set_channel_statistics_integer_bits gives them
    double silence_level = 0.0;         // the silence threshold as a magnitude
    std::int64_t step_frames = 1;
    std::int64_t frames_in_step = 0;
    std::int64_t steps = 0;
    std::int64_t frames = 0;
    std::vector<std::string> names;
    std::vector<channel_accumulator> per_channel;
    std::vector<pair_accumulator> pairs;
    std::int64_t first_sound = -1;  // frames that sound: the first and the last so far
    std::int64_t last_sound = -1;
    std::int64_t longest_gap = 0;
    std::int64_t longest_gap_start = 0;
};

void channel_statistics_state_deleter::operator()(channel_statistics_state* state) const {
    delete state;
}

namespace {

// The pairs of channels that mirror each other in the layout, by their left channel's order.
std::vector<pair_accumulator> find_partner_pairs(int channels, std::uint64_t channel_mask) {
    const std::vector<int> positions = get_channel_positions(channels, channel_mask);
    std::vector<pair_accumulator> pairs;
    for (std::size_t left = 0; left < positions.size(); ++left) {
        const int partner = get_partner_position(positions[left]);
        const auto found = std::find(positions.begin(), positions.end(), partner);
        if (partner > positions[left] && found != positions.end()) {
            pairs.push_back({left, static_cast<std::size_t>(found - positions.begin()), 0.0});
        }
    }
    return pairs;
}

// Closes a 10 ms step: the window of the last 50 steps becomes a candidate for the noise floor
// when none of them is digital silence.
void close_step(channel_statistics_state& state) {
    const auto slot = static_cast<std::size_t>(state.steps) % steps_per_window;
    const double window_frames = static_cast<double>(steps_per_window * state.step_frames);
    for (channel_accumulator& channel : state.per_channel) {
        if (state.steps >= static_cast<std::int64_t>(steps_per_window) &&
            channel.step_is_silence[slot]) {
            --channel.silent_steps_in_window;
        }
        channel.step_squares[slot] = channel.step_square_sum;
        channel.step_is_silence[slot] = !channel.step_has_signal;
        if (!channel.step_has_signal) {
            ++channel.silent_steps_in_window;
        }
        channel.step_square_sum = 0.0;
        channel.step_has_signal = false;
        if (state.steps + 1 >= static_cast<std::int64_t>(steps_per_window) &&
            channel.silent_steps_in_window == 0) {
            double window_sum = 0.0;
            for (const double step : channel.step_squares) {
                window_sum += step;
            }
            channel.quietest_mean_square =
                std::min(channel.quietest_mean_square, window_sum / window_frames);
        }
    }
    ++state.steps;
    state.frames_in_step = 0;
}

// Notes whether frame `frame` sounds, for the silences at the edges and the longest gap.
void note_sound(channel_statistics_state& state, std::int64_t frame) {
    if (state.first_sound < 0) {
        state.first_sound = frame;
    } else if (frame - state.last_sound - 1 > state.longest_gap) {
        state.longest_gap = frame - state.last_sound - 1;
        state.longest_gap_start = state.last_sound + 1;
    }
    state.last_sound = frame;
}

// Adds one sample of a channel to its running figures (the sums go to the block's own).
void add_sample(const channel_statistics_state& state, channel_accumulator& channel,
                double sample) {
    const double magnitude = std::abs(sample);
    channel.peak = std::max(channel.peak, magnitude);
    channel.step_square_sum += sample * sample;
    channel.step_has_signal = channel.step_has_signal || sample != 0.0;
    if (state.integer_bits_unknown) {
        if (sample == channel.top_code) {
            ++channel.top_code_run;
        } else {
            end_top_code_run(channel);
            if (const int bits = find_top_code_bits(sample); bits > 0) {
                channel.top_code = sample;
                channel.top_code_bits = bits;
                channel.top_code_run = 1;
            }
        }
    }
    const int sign = sample >= state.positive_full_scale ? 1 : sample <= -1.0 ? -1 : 0;
    if (sign != 0 && sign == channel.run_sign) {
        ++channel.run;
        return;
    }
    end_clip_run(channel);
    if (sign != 0) {
        channel.run = 1;
        channel.run_sign = sign;
    }
}

double to_db(double amplitude) {
    return amplitude > 0.0 ? 20.0 * std::log10(amplitude) : negative_infinity;
}

}  // namespace

int get_integer_bits(int sf_format) {
    switch (sf_format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 8;
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_ALAC_16:
            return 16;
        case SF_FORMAT_ALAC_20:
            return 20;
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_ALAC_24:
            return 24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_ALAC_32:
            return 32;
        default:
            return 0;
    }
}

double get_positive_full_scale(int integer_bits) {
    if (integer_bits <= 0) {
        return 1.0;
    }
    const double codes = std::ldexp(1.0, integer_bits - 1);
    return (codes - 1.0) / codes;
}

channel_statistics_accumulator start_channel_statistics(int channels, int sample_rate,
                                                        std::uint64_t channel_mask,
                                                        int integer_bits) {
    channel_statistics_accumulator statistics(new channel_statistics_state);
    channel_statistics_state& state = *statistics;
    state.channels = std::max(channels, 0);
    state.sample_rate = std::max(sample_rate, 1);
    state.channel_mask = channel_mask;
    state.integer_bits_unknown = integer_bits == unknown_integer_bits;
    state.positive_full_scale = get_positive_full_scale(std::max(integer_bits, 0));
    state.silence_level = std::pow(10.0, silence_threshold_dbfs / 20.0);
    state.step_frames = std::max<std::int64_t>(1, state.sample_rate / steps_per_second);
    state.names = name_channels(state.channels, channel_mask);
    state.per_channel.resize(static_cast<std::size_t>(state.channels));
    for (channel_accumulator& channel : state.per_channel) {
        channel.step_squares.assign(steps_per_window, 0.0);
        channel.step_is_silence.assign(steps_per_window, false);
    }
    state.pairs = find_partner_pairs(state.channels, channel_mask);
    return statistics;
}

void add_channel_statistics_block(channel_statistics_accumulator& statistics, const double* samples,
                                  std::int64_t frames) {
    channel_statistics_state& state = *statistics;
    const auto channels = static_cast<std::size_t>(state.channels);
    // Sums are taken per block first, which keeps rounding error small on hours of audio.
    std::vector<double> sums(channels, 0.0);
    std::vector<double> square_sums(channels, 0.0);
    std::vector<double> product_sums(state.pairs.size(), 0.0);
    for (std::int64_t i = 0; i < frames && channels > 0; ++i) {
        const double* frame = samples + static_cast<std::size_t>(i) * channels;
        bool sounds = false;
        for (std::size_t c = 0; c < channels; ++c) {
            const double sample = frame[c];
            sums[c] += sample;
            square_sums[c] += sample * sample;
            sounds = sounds || std::abs(sample) >= state.silence_level;
            add_sample(state, state.per_channel[c], sample);
        }
        for (std::size_t p = 0; p < state.pairs.size(); ++p) {
            product_sums[p] += frame[state.pairs[p].left] * frame[state.pairs[p].right];
        }
        if (sounds) {
            note_sound(state, state.frames + i);
        }
        if (++state.frames_in_step == state.step_frames) {
            close_step(state);
        }
    }
    for (std::size_t c = 0; c < channels; ++c) {
        state.per_channel[c].sum += sums[c];
        state.per_channel[c].square_sum += square_sums[c];
    }
    for (std::size_t p = 0; p < state.pairs.size(); ++p) {
        state.pairs[p].product_sum += product_sums[p];
    }
    state.frames += channels > 0 ? std::max<std::int64_t>(frames, 0) : 0;
}

void set_channel_statistics_integer_bits(channel_statistics_accumulator& statistics,
                                         int integer_bits) {
    statistics->integer_bits = integer_bits;
}

channel_statistics finish_channel_statistics(const channel_statistics_accumulator& statistics) {
    const channel_statistics_state& state = *statistics;
    const auto frames = static_cast<double>(state.frames);
    const auto seconds = [&](std::int64_t count) {
        return static_cast<double>(count) / static_cast<double>(state.sample_rate);
    };
    channel_statistics result;
    result.channel_mask = state.channel_mask;
    result.layout_name = name_channel_layout(state.channel_mask);
    result.noise_floor_db = not_a_number;
    for (std::size_t c = 0; c < state.per_channel.size(); ++c) {
        channel_accumulator channel = state.per_channel[c];
        end_clip_run(channel);  // a run that lasts to the end
        if (state.integer_bits_unknown && state.integer_bits > 0 && state.integer_bits <= 32) {
            // An integer source's decode never reaches 1.0: its runs at positive full scale are
            // the runs of its top code.
            end_top_code_run(channel);
            const auto bits = static_cast<std::size_t>(state.integer_bits);
            channel.clip_runs += channel.top_code_runs[bits];
            channel.clipped_samples += channel.top_code_samples[bits];
        }
        channel_figures figures;
        figures.name = state.names[c];
        figures.sample_peak_dbfs = to_db(channel.peak);
        figures.rms_db =
            state.frames > 0 ? to_db(std::sqrt(channel.square_sum / frames)) : negative_infinity;
        figures.dc_offset = state.frames > 0 ? channel.sum / frames : 0.0;
        figures.clipped_samples = channel.clipped_samples;
        figures.clip_runs = channel.clip_runs;
        figures.noise_floor_db = std::isfinite(channel.quietest_mean_square)
                                     ? 10.0 * std::log10(channel.quietest_mean_square)
                                     : not_a_number;
        if (!std::isnan(figures.noise_floor_db) &&
            (std::isnan(result.noise_floor_db) || figures.noise_floor_db > result.noise_floor_db)) {
            result.noise_floor_db = figures.noise_floor_db;
        }
        result.channels.push_back(std::move(figures));
    }
    for (const pair_accumulator& pair : state.pairs) {
        const double energy = std::sqrt(state.per_channel[pair.left].square_sum *
                                        state.per_channel[pair.right].square_sum);
        const double correlation =
            energy > 0.0 ? std::clamp(pair.product_sum / energy, -1.0, 1.0) : not_a_number;
        result.pairs.push_back({pair.left, pair.right, correlation});
    }
    if (state.first_sound < 0) {
        result.leading_silence_seconds = seconds(state.frames);
        result.trailing_silence_seconds = seconds(state.frames);
    } else {
        result.leading_silence_seconds = seconds(state.first_sound);
        result.trailing_silence_seconds = seconds(state.frames - 1 - state.last_sound);
        result.longest_gap_seconds = seconds(state.longest_gap);
        result.longest_gap_at_seconds =
            state.longest_gap > 0 ? seconds(state.longest_gap_start) : 0.0;
    }
    result.duration_seconds = seconds(state.frames);
    return result;
}

}  // namespace sonquill
