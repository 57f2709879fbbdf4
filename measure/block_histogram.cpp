#include "measure/block_histogram.h"

#include <algorithm>
#include <cmath>

#include "util/rounding.h"

namespace sonquill {

namespace {

constexpr double bins_per_lu = 10.0;

int get_bin(double lufs) {
    const double position = std::floor((lufs - histogram_floor_lufs) * bins_per_lu);
    return static_cast<int>(std::clamp(position, 0.0, static_cast<double>(histogram_bins - 1)));
}

double get_bin_centre_lufs(int bin) {
    return histogram_floor_lufs + (bin + 0.5) / bins_per_lu;
}

double get_energy(double lufs) {
    return std::pow(10.0, (lufs + 0.691) / 10.0);
}

// Makes room for `bin` in the kept run of bins.
std::uint64_t& get_count(loudness_histogram& histogram, int bin) {
    if (histogram.counts.empty()) {
        histogram.first_bin = bin;
        histogram.counts.assign(1, 0);
    } else if (bin < histogram.first_bin) {
        histogram.counts.insert(histogram.counts.begin(),
                                static_cast<std::size_t>(histogram.first_bin - bin), 0);
        histogram.first_bin = bin;
    } else if (const auto end = histogram.first_bin + static_cast<int>(histogram.counts.size());
               bin >= end) {
        histogram.counts.resize(histogram.counts.size() + static_cast<std::size_t>(bin - end + 1),
                                0);
    }
    return histogram.counts[static_cast<std::size_t>(bin - histogram.first_bin)];
}

// The first bin at or above the relative gate `gate_lu` below the blocks' mean energy.
int get_gate_bin(const loudness_histogram& histogram, double gate_lu) {
    const double mean_energy =
        histogram.energy_sum / static_cast<double>(count_histogram_blocks(histogram));
    const double threshold = 10.0 * std::log10(std::max(mean_energy, 1e-12)) - 0.691 + gate_lu;
    return get_bin(threshold);
}

// Index into `counts`, clamped at the kept run's start.
std::size_t get_index(const loudness_histogram& histogram, int bin) {
    return static_cast<std::size_t>(std::max(0, bin - histogram.first_bin));
}

}  // namespace

void add_block_to_histogram(loudness_histogram& histogram, double lufs, double energy) {
    if (!(lufs >= histogram_floor_lufs)) {
        return;
    }
    ++get_count(histogram, get_bin(lufs));
    histogram.energy_sum += energy;
}

void add_histogram(loudness_histogram& total, const loudness_histogram& part) {
    for (std::size_t i = 0; i < part.counts.size(); ++i) {
        if (part.counts[i] > 0) {
            get_count(total, part.first_bin + static_cast<int>(i)) += part.counts[i];
        }
    }
    total.energy_sum += part.energy_sum;
}

std::uint64_t count_histogram_blocks(const loudness_histogram& histogram) {
    std::uint64_t blocks = 0;
    for (const std::uint64_t count : histogram.counts) {
        blocks += count;
    }
    return blocks;
}

double calculate_gated_loudness(const loudness_histogram& momentary) {
    if (count_histogram_blocks(momentary) == 0) {
        return histogram_floor_lufs;
    }
    const std::size_t gate = get_index(momentary, get_gate_bin(momentary, -10.0));
    double energy = 0.0;
    std::uint64_t blocks = 0;
    for (std::size_t i = gate; i < momentary.counts.size(); ++i) {
        const int bin = momentary.first_bin + static_cast<int>(i);
        blocks += momentary.counts[i];
        energy += static_cast<double>(momentary.counts[i]) * get_energy(get_bin_centre_lufs(bin));
    }
    if (blocks == 0) {
        return histogram_floor_lufs;
    }
    return round_to_tenth(10.0 * std::log10(energy / static_cast<double>(blocks)) - 0.691);
}

double calculate_loudness_range(const loudness_histogram& short_term) {
    if (count_histogram_blocks(short_term) == 0) {
        return 0.0;
    }
    const std::size_t gate = get_index(short_term, get_gate_bin(short_term, -20.0));
    const std::vector<std::uint64_t>& counts = short_term.counts;
    std::uint64_t kept = 0;
    for (std::size_t i = gate; i < counts.size(); ++i) {
        kept += counts[i];
    }
    if (kept == 0) {
        return 0.0;
    }
    // As FFmpeg: the low end is the first bin where the count from below reaches 10 %, the high
    // end the bin where the count of blocks below it falls under 95 %.
    const auto low_target = static_cast<std::uint64_t>(0.10 * static_cast<double>(kept) + 0.5);
    const auto high_target = static_cast<std::uint64_t>(0.95 * static_cast<double>(kept) + 0.5);
    std::size_t low = gate;
    std::uint64_t below = 0;
    for (std::size_t i = gate; i < counts.size(); ++i) {
        below += counts[i];
        if (below >= low_target) {
            low = i;
            break;
        }
    }
    std::size_t high = counts.size() - 1;
    below = kept;
    for (std::size_t i = counts.size(); i-- > gate;) {
        below -= std::min(below, counts[i]);
        if (below < high_target) {
            high = i;
            break;
        }
    }
    return round_to_tenth(std::max(0.0, static_cast<double>(high) - static_cast<double>(low)) /
                          bins_per_lu);
}

}  // namespace sonquill
