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

// The block's sums of one channel as they grow (each channel's are added to its totals at the
// block's end, which keeps rounding error small on hours of audio).
struct block_sums {
    double sum = 0.0;
    double square_sum = 0.0;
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
    // The current block's sums, kept from block to block so as not to be allocated for each.
    std::vector<block_sums> block_channel_sums;
    std::vector<double> block_product_sums;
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

// Closes a 10 ms step of one channel: the window of its last 50 steps becomes a candidate for
// the noise floor when none of them is digital silence.
void close_channel_step(channel_accumulator& channel, std::int64_t step, double window_frames) {
    const auto slot = static_cast<std::size_t>(step) % steps_per_window;
    if (step >= static_cast<std::int64_t>(steps_per_window) && channel.step_is_silence[slot]) {
        --channel.silent_steps_in_window;
    }
    channel.step_squares[slot] = channel.step_square_sum;
    channel.step_is_silence[slot] = !channel.step_has_signal;
    if (!channel.step_has_signal) {
        ++channel.silent_steps_in_window;
    }
    channel.step_square_sum = 0.0;
    channel.step_has_signal = false;
    if (step + 1 >= static_cast<std::int64_t>(steps_per_window) &&
        channel.silent_steps_in_window == 0) {
        double window_sum = 0.0;
        for (const double step_square : channel.step_squares) {
            window_sum += step_square;
        }
        channel.quietest_mean_square =
            std::min(channel.quietest_mean_square, window_sum / window_frames);
    }
}

void close_step(channel_statistics_state& state) {
    const double window_frames = static_cast<double>(steps_per_window * state.step_frames);
    for (channel_accumulator& channel : state.per_channel) {
        close_channel_step(channel, state.steps, window_frames);
    }
    ++state.steps;
    state.frames_in_step = 0;
}

// Follows a channel's run of a top code while the source's integer width is not known.
void track_top_code(channel_accumulator& channel, double sample) {
    if (sample == channel.top_code) {
        ++channel.top_code_run;
        return;
    }
    end_top_code_run(channel);
    if (const int bits = find_top_code_bits(sample); bits > 0) {
        channel.top_code = sample;
        channel.top_code_bits = bits;
        channel.top_code_run = 1;
    }
}

// Notes a sample at full scale (`sign` +1 or -1) in the channel's run of them.
void add_full_scale_sample(channel_accumulator& channel, int sign) {
    if (sign == channel.run_sign) {
        ++channel.run;
        return;
    }
    end_clip_run(channel);
    channel.run = 1;
    channel.run_sign = sign;
}

// Adds `frames` frames of `lanes` neighbouring channels (1 or 2) from `samples` (their first
// channel's sample of the first frame; frames `stride` apart), all within one 10 ms step, to the
// channels' running figures and to the block's sums; with `paired`, also the products of the two
// to `product_sum`. Each sum runs in its samples' order, as a loop over the frames one by one
// would add them; taking two channels at a time lets their sums advance side by side. The rare
// sample at full scale takes a branch of its own.
template <std::size_t lanes, bool paired>
void add_channel_samples(const channel_statistics_state& state, channel_accumulator* channels,
                         const double* samples, std::size_t stride, std::int64_t frames,
                         block_sums* sums, double* product_sum) {
    static_assert(lanes == 1 || lanes == 2);
    static_assert(!paired || lanes == 2);
    const double positive_full_scale = state.positive_full_scale;
    // While the width is not known, the top codes of every width are watched too.
    const bool top_codes = state.integer_bits_unknown;
    const double watched =
        top_codes ? std::min(positive_full_scale, 127.0 / 128.0) : positive_full_scale;
    std::array<double, lanes> sum{};
    std::array<double, lanes> square_sum{};
    std::array<double, lanes> step_square_sum{};
    std::array<double, lanes> peak{};
    std::array<bool, lanes> has_signal{};
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        sum[lane] = sums[lane].sum;
        square_sum[lane] = sums[lane].square_sum;
        step_square_sum[lane] = channels[lane].step_square_sum;
        peak[lane] = channels[lane].peak;
        has_signal[lane] = channels[lane].step_has_signal;
    }
    double products = paired ? *product_sum : 0.0;
    const auto any_run = [&] {
        bool running = false;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            running = running | (channels[lane].run != 0) | (channels[lane].top_code_run != 0);
        }
        return running;
    };
    bool running = any_run();
    const double* const end = samples + static_cast<std::size_t>(frames) * stride;
    for (const double* at = samples; at != end; at += stride) {
        bool near_full_scale = false;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const double sample = at[lane];
            const double square = sample * sample;
            const double magnitude = std::abs(sample);
            sum[lane] += sample;
            square_sum[lane] += square;
            step_square_sum[lane] += square;
            peak[lane] = std::max(peak[lane], magnitude);
            has_signal[lane] = has_signal[lane] | (sample != 0.0);
            // Every sample at full scale, and the few just inside negative full scale.
            near_full_scale = near_full_scale | (magnitude >= watched);
        }
        if constexpr (paired) {
            products += at[0] * at[1];
        }
        // Runs at full scale only start or end here; the usual frame, far from full scale with
        // no run going on, passes without a branch per channel.
        if (near_full_scale || running) [[unlikely]] {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                const double sample = at[lane];
                if (top_codes) {
                    track_top_code(channels[lane], sample);
                }
                if (sample >= positive_full_scale || sample <= -1.0) {
                    add_full_scale_sample(channels[lane], sample >= positive_full_scale ? 1 : -1);
                } else if (channels[lane].run != 0) {
                    end_clip_run(channels[lane]);
                }
            }
            running = any_run();
        }
    }
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        sums[lane].sum = sum[lane];
        sums[lane].square_sum = square_sum[lane];
        channels[lane].step_square_sum = step_square_sum[lane];
        channels[lane].peak = peak[lane];
        channels[lane].step_has_signal = has_signal[lane];
    }
    if constexpr (paired) {
        *product_sum = products;
    }
}

// Notes which of `frames` frames from frame number `first` sound in any channel, for the
// silences at the edges and the longest gap; `fixed_channels` is the channel count when the
// caller knows it, 0 when it does not.
template <std::size_t fixed_channels>
void note_sounding_frames(channel_statistics_state& state, const double* samples,
                          std::int64_t frames, std::int64_t first) {
    const auto channels =
        fixed_channels > 0 ? fixed_channels : static_cast<std::size_t>(state.channels);
    const double level = state.silence_level;
    std::int64_t first_sound = state.first_sound;
    std::int64_t last_sound = state.last_sound;
    std::int64_t longest_gap = state.longest_gap;
    std::int64_t longest_gap_start = state.longest_gap_start;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double* frame = samples + static_cast<std::size_t>(i) * channels;
        bool sounds = false;
        for (std::size_t c = 0; c < channels; ++c) {
            sounds = sounds | (std::abs(frame[c]) >= level);
        }
        if (!sounds) {
            continue;
        }
        const std::int64_t frame_number = first + i;
        // One test in the usual case, a frame that sounds right after one that did.
        if (frame_number - last_sound - 1 > longest_gap || first_sound < 0) [[unlikely]] {
            if (first_sound < 0) {
                first_sound = frame_number;
            } else {
                longest_gap = frame_number - last_sound - 1;
                longest_gap_start = last_sound + 1;
            }
        }
        last_sound = frame_number;
    }
    state.first_sound = first_sound;
    state.last_sound = last_sound;
    state.longest_gap = longest_gap;
    state.longest_gap_start = longest_gap_start;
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
    if (channels == 0 || frames <= 0) {
        return;
    }
    std::vector<block_sums>& sums = state.block_channel_sums;
    std::vector<double>& product_sums = state.block_product_sums;
    sums.assign(channels, block_sums{});
    product_sums.assign(state.pairs.size(), 0.0);
    // The pair of the first two channels (left and right) has its products summed with them.
    const bool first_pair_leads =
        !state.pairs.empty() && state.pairs[0].left == 0 && state.pairs[0].right == 1;
    // The block step by step: a step's samples are few enough to stay in the cache while each
    // channel, each pair and the silence tracking take their turn at them.
    for (std::int64_t done = 0; done < frames;) {
        const std::int64_t count =
            std::min(frames - done, state.step_frames - state.frames_in_step);
        const double* segment = samples + static_cast<std::size_t>(done) * channels;
        for (std::size_t c = 0; c < channels; c += 2) {
            channel_accumulator* first = &state.per_channel[c];
            if (c + 1 == channels) {
                add_channel_samples<1, false>(state, first, segment + c, channels, count, &sums[c],
                                              nullptr);
            } else if (c == 0 && first_pair_leads) {
                add_channel_samples<2, true>(state, first, segment, channels, count, &sums[c],
                                             &product_sums[0]);
            } else {
                add_channel_samples<2, false>(state, first, segment + c, channels, count, &sums[c],
                                              nullptr);
            }
        }
        for (std::size_t p = first_pair_leads ? 1 : 0; p < state.pairs.size(); ++p) {
            const double* left = segment + state.pairs[p].left;
            const double* right = segment + state.pairs[p].right;
            double product_sum = product_sums[p];
            for (std::size_t i = 0; i < static_cast<std::size_t>(count) * channels; i += channels) {
                product_sum += left[i] * right[i];
            }
            product_sums[p] = product_sum;
        }
        if (channels == 2) {
            note_sounding_frames<2>(state, segment, count, state.frames + done);
        } else {
            note_sounding_frames<0>(state, segment, count, state.frames + done);
        }
        done += count;
        state.frames_in_step += count;
        if (state.frames_in_step == state.step_frames) {
            close_step(state);
        }
    }
    for (std::size_t c = 0; c < channels; ++c) {
        state.per_channel[c].sum += sums[c].sum;
        state.per_channel[c].square_sum += sums[c].square_sum;
    }
    for (std::size_t p = 0; p < state.pairs.size(); ++p) {
        state.pairs[p].product_sum += product_sums[p];
    }
    state.frames += frames;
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
        result.largest_sample = std::max(result.largest_sample, channel.peak);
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
