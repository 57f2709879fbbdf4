#include "measure/loudness_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <ebur128.h>
#include <fmt/format.h>

#include "measure/block_histogram.h"

namespace sonquill {

struct ebur128_meter {
    ebur128_state* state = nullptr;
    ebur128_meter() = default;
    ebur128_meter(const ebur128_meter&) = delete;
    ebur128_meter& operator=(const ebur128_meter&) = delete;
    ~ebur128_meter() {
        if (state != nullptr) {
            ebur128_destroy(&state);
        }
    }
};

namespace {

constexpr double negative_infinity = -std::numeric_limits<double>::infinity();
constexpr std::int64_t momentary_hops = 4;    // 400 ms
constexpr std::int64_t short_term_hops = 30;  // 3 s
// Energy below this (-120.7 LUFS, what FFmpeg shows before a window is full) is silence, so that
// the weighting filter's decaying tail after a signal ends does not show as a level.
constexpr double silence_energy = 1e-12;

double loudness_from_energy(double energy) {
    return energy < silence_energy ? negative_infinity : 10.0 * std::log10(energy) - 0.691;
}

double energy_from_loudness(double lufs) {
    return std::isinf(lufs) ? 0.0 : std::pow(10.0, (lufs + 0.691) / 10.0);
}

// Mean energy of the last `count` hops of the ring.
double get_window_energy(const loudness_profiler& profiler, std::int64_t count) {
    double sum = 0.0;
    for (std::int64_t i = 0; i < count; ++i) {
        sum += profiler
                   .hop_energy[static_cast<std::size_t>((profiler.hops - 1 - i) % short_term_hops)];
    }
    return sum / static_cast<double>(count);
}

// A whole hop has been fed: records its energy and the windows that end with it.
void close_hop(loudness_profiler& profiler) {
    double hop_lufs = 0.0;
    if (ebur128_loudness_window(profiler.state->state, 100, &hop_lufs) != EBUR128_SUCCESS) {
        throw std::runtime_error("libebur128 could not measure a 100 ms window");
    }
    profiler.hop_energy[static_cast<std::size_t>(profiler.hops % short_term_hops)] =
        energy_from_loudness(hop_lufs);
    ++profiler.hops;
    profiler.frames_in_hop = 0;
    const double seconds = static_cast<double>(profiler.hops * profiler.hop_frames) /
                           static_cast<double>(profiler.sample_rate);
    if (profiler.hops >= momentary_hops) {
        const double momentary_energy = get_window_energy(profiler, momentary_hops);
        const double momentary = loudness_from_energy(momentary_energy);
        add_block_to_histogram(profiler.blocks.momentary, momentary, momentary_energy);
        if (momentary > profiler.max_momentary_lufs) {
            profiler.max_momentary_lufs = momentary;
            profiler.max_momentary_at_seconds = seconds;
        }
    }
    if (profiler.hops >= short_term_hops) {
        const double short_term_energy = get_window_energy(profiler, short_term_hops);
        const double short_term = loudness_from_energy(short_term_energy);
        add_block_to_histogram(profiler.blocks.short_term, short_term, short_term_energy);
        if (short_term > profiler.max_short_term_lufs) {
            profiler.max_short_term_lufs = short_term;
            profiler.max_short_term_at_seconds = seconds;
        }
        add_history_point(profiler.history, {seconds, short_term});
    }
}

int get_ebur128_channel(double weight) {
    if (weight == 0.0) {
        return EBUR128_UNUSED;
    }
    return weight == 1.0 ? EBUR128_CENTER : EBUR128_LEFT_SURROUND;  // surround: 1.41
}

}  // namespace

void add_history_point(history_summary& summary, const loudness_point& point) {
    if (summary.pending_count == 0 || point.lufs > summary.pending.lufs) {
        summary.pending = point;
    }
    if (++summary.pending_count < summary.points_per_interval) {
        return;
    }
    summary.points.push_back(summary.pending);
    summary.pending_count = 0;
    if (summary.points.size() < summary.max_points) {
        return;
    }
    std::vector<loudness_point>& points = summary.points;
    for (std::size_t i = 0; i < points.size() / 2; ++i) {
        const loudness_point& first = points[2 * i];
        const loudness_point& second = points[2 * i + 1];
        points[i] = second.lufs > first.lufs ? second : first;
    }
    points.resize(points.size() / 2);
    summary.points_per_interval *= 2;
}

std::vector<loudness_point> get_history_points(const history_summary& summary) {
    std::vector<loudness_point> points = summary.points;
    if (summary.pending_count > 0) {
        points.push_back(summary.pending);
    }
    return points;
}

void ebur128_meter_deleter::operator()(ebur128_meter* meter) const {
    delete meter;
}

std::vector<double> get_loudness_channel_weights(int channels) {
    // FFmpeg's default layouts, one letter per channel: n counts once, s (a back or side
    // channel) 1.41 times, - (an LFE) not at all. Counts not listed here weigh every channel once.
    static constexpr std::pair<int, std::string_view> layouts[] = {
        {3, "nn-"},
        {4, "nnns"},
        {5, "nnnss"},
        {6, "nnn-ss"},
        {7, "nnn-sss"},
        {8, "nnn-ssss"},
        {16, "nnnsssssnnnsssnn"},
        {24, "nnn-ssnnsssnnnnsss-nnnnn"},
    };
    std::vector<double> weights(static_cast<std::size_t>(std::max(channels, 0)), 1.0);
    for (const auto& [count, layout] : layouts) {
        if (count == channels) {
            std::transform(layout.begin(), layout.end(), weights.begin(), [](char kind) {
                return kind == 's' ? 1.41 : kind == '-' ? 0.0 : 1.0;
            });
        }
    }
    return weights;
}

loudness_profiler start_loudness_profile(int channels, int sample_rate) {
    if (channels < 1 || sample_rate < 10) {
        throw std::runtime_error(fmt::format(
            "Cannot measure loudness over time of {} channels at {} Hz", channels, sample_rate));
    }
    loudness_profiler profiler;
    profiler.state.reset(new ebur128_meter);
    profiler.state->state = ebur128_init(static_cast<unsigned>(channels),
                                         static_cast<unsigned long>(sample_rate), EBUR128_MODE_M);
    if (profiler.state->state == nullptr) {
        throw std::runtime_error(
            fmt::format("libebur128 cannot measure {} channels at {} Hz", channels, sample_rate));
    }
    const std::vector<double> weights = get_loudness_channel_weights(channels);
    for (std::size_t c = 0; c < weights.size(); ++c) {
        ebur128_set_channel(profiler.state->state, static_cast<unsigned>(c),
                            get_ebur128_channel(weights[c]));
    }
    profiler.channels = channels;
    profiler.sample_rate = sample_rate;
    // The same hop as FFmpeg's (sample_rate / 10 frames) and as libebur128's 100 ms window.
    profiler.hop_frames = sample_rate / 10;
    profiler.hop_energy.assign(short_term_hops, 0.0);
    profiler.max_momentary_lufs = negative_infinity;
    profiler.max_short_term_lufs = negative_infinity;
    return profiler;
}

void add_loudness_block(loudness_profiler& profiler, const double* samples, std::int64_t frames) {
    while (frames > 0) {
        const std::int64_t take = std::min(frames, profiler.hop_frames - profiler.frames_in_hop);
        if (ebur128_add_frames_double(profiler.state->state, samples,
                                      static_cast<std::size_t>(take)) != EBUR128_SUCCESS) {
            throw std::runtime_error("libebur128 could not take the samples");
        }
        samples += take * profiler.channels;
        frames -= take;
        profiler.frames += take;
        profiler.frames_in_hop += take;
        if (profiler.frames_in_hop == profiler.hop_frames) {
            close_hop(profiler);
        }
    }
}

loudness_profile finish_loudness_profile(const loudness_profiler& profiler,
                                         const std::vector<double>& channel_min,
                                         const std::vector<double>& channel_max) {
    loudness_profile profile;
    profile.max_momentary_lufs = profiler.max_momentary_lufs;
    profile.max_momentary_at_seconds = profiler.max_momentary_at_seconds;
    profile.max_short_term_lufs = profiler.max_short_term_lufs;
    profile.max_short_term_at_seconds = profiler.max_short_term_at_seconds;
    profile.sample_peak_dbfs = calculate_sample_peak_dbfs(channel_min, channel_max);
    profile.duration_seconds =
        profiler.sample_rate > 0
            ? static_cast<double>(profiler.frames) / static_cast<double>(profiler.sample_rate)
            : 0.0;
    profile.short_term_history = get_history_points(profiler.history);
    profile.blocks = profiler.blocks;
    return profile;
}

double calculate_sample_peak_dbfs(const std::vector<double>& channel_min,
                                  const std::vector<double>& channel_max) {
    double peak = 0.0;
    for (const double value : channel_min) {
        peak = std::max(peak, std::fabs(value));
    }
    for (const double value : channel_max) {
        peak = std::max(peak, std::fabs(value));
    }
    return peak > 0.0 ? 20.0 * std::log10(peak) : negative_infinity;
}

}  // namespace sonquill
