#include "measure/channel_figures.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "measure/channel_layout.h"
#include "util/rounding.h"

namespace sonquill {

namespace {

constexpr double negative_infinity = -std::numeric_limits<double>::infinity();
// The most channels libsndfile opens, and so the highest channel number worth naming.
constexpr int max_channel_number = 1024;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

channel_statistics round_channel_statistics(channel_statistics statistics) {
    for (channel_figures& channel : statistics.channels) {
        for (double* level : {&channel.sample_peak_dbfs, &channel.rms_db, &channel.noise_floor_db,
                              &channel.true_peak_dbtp}) {
            *level = round_to_tenth(*level);
        }
    }
    for (channel_pair_figures& pair : statistics.pairs) {
        pair.correlation = std::isfinite(pair.correlation)
                               ? std::nearbyint(pair.correlation * 100.0) / 100.0
                               : pair.correlation;
    }
    statistics.noise_floor_db = round_to_tenth(statistics.noise_floor_db);
    if (std::isfinite(statistics.largest_sample)) {
        statistics.largest_sample = std::round(statistics.largest_sample * 1e6) / 1e6;
    }
    for (double* time : {&statistics.leading_silence_seconds, &statistics.trailing_silence_seconds,
                         &statistics.longest_gap_seconds, &statistics.longest_gap_at_seconds,
                         &statistics.duration_seconds}) {
        *time = round_to_millisecond(*time);
    }
    return statistics;
}

void set_channel_true_peaks(channel_statistics& statistics, const std::vector<double>& measured,
                            double file_true_peak_dbtp) {
    std::vector<channel_figures>& channels = statistics.channels;
    const bool counted = measured.size() == channels.size();
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const double sample_peak = round_to_tenth(channels[c].sample_peak_dbfs);
        const double peak =
            counted ? std::max(round_to_tenth(measured[c]), sample_peak) : sample_peak;
        channels[c].true_peak_dbtp = std::min(peak, round_to_tenth(file_true_peak_dbtp));
    }
    const auto highest = std::max_element(
        channels.begin(), channels.end(), [](const channel_figures& a, const channel_figures& b) {
            return a.true_peak_dbtp < b.true_peak_dbtp || (a.true_peak_dbtp == b.true_peak_dbtp &&
                                                           a.sample_peak_dbfs < b.sample_peak_dbfs);
        });
    if (highest != channels.end()) {
        highest->true_peak_dbtp = round_to_tenth(file_true_peak_dbtp);
    }
}

expected<expected_silent_channels, std::string> parse_expected_silent_channels(
    std::string_view text) {
    const auto invalid = [&](std::string_view part) {
        return unexpected(fmt::format(
            "invalid value: '{}' (use channel numbers from 1 to {} or channel names such as "
            "LFE, Ls or Rs, joined by commas, such as 7,8)",
            part, max_channel_number));
    };
    expected_silent_channels channels;
    std::string_view rest = text;
    while (true) {
        const std::size_t end = std::min(rest.find(','), rest.size());
        std::string_view part = rest.substr(0, end);
        while (!part.empty() && part.front() == ' ') {
            part.remove_prefix(1);
        }
        while (!part.empty() && part.back() == ' ') {
            part.remove_suffix(1);
        }
        int number = 0;
        const auto [next, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (!part.empty() && part.front() >= '0' && part.front() <= '9') {
            if (error != std::errc() || next != part.data() + part.size() || number < 1 ||
                number > max_channel_number) {
                return invalid(part);
            }
            channels.numbers.push_back(number);
        } else if (is_channel_name(part)) {
            channels.names.emplace_back(part);
        } else {
            return invalid(part);
        }
        if (end == rest.size()) {
            return channels;
        }
        rest.remove_prefix(end + 1);
    }
}

namespace {

bool is_expected_silent(const expected_silent_channels& expected, std::size_t index,
                        const std::string& name) {
    return std::find(expected.numbers.begin(), expected.numbers.end(),
                     static_cast<int>(index) + 1) != expected.numbers.end() ||
           std::any_of(expected.names.begin(), expected.names.end(),
                       [&](const std::string& named) { return equals_ignoring_case(named, name); });
}

bool is_silent(const channel_figures& channel) {
    return !(channel.sample_peak_dbfs >= silence_threshold_dbfs);
}

std::string join_names(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        joined += (joined.empty() ? "" : " ") + name;
    }
    return joined;
}

void find_silent_channels(const channel_statistics& statistics, const std::vector<bool>& expected,
                          std::vector<channel_fault>& faults) {
    const std::vector<channel_figures>& channels = statistics.channels;
    if (std::all_of(channels.begin(), channels.end(), is_silent)) {
        return;
    }
    for (std::size_t c = 0; c < channels.size(); ++c) {
        if (is_silent(channels[c]) && !expected[c]) {
            faults.push_back({"silent_channel",
                              {c},
                              fmt::format("Channel {} is silent (peak {:.1f} dBFS, below {:.0f}) "
                                          "while other channels sound",
                                          channels[c].name, channels[c].sample_peak_dbfs,
                                          silence_threshold_dbfs)});
        }
    }
}

void find_opposite_pairs(const channel_statistics& statistics, const std::vector<bool>& expected,
                         std::vector<channel_fault>& faults) {
    for (const channel_pair_figures& pair : statistics.pairs) {
        if (pair.correlation < opposite_polarity_correlation && !expected[pair.left] &&
            !expected[pair.right]) {
            faults.push_back({"opposite_polarity",
                              {pair.left, pair.right},
                              fmt::format("Channels {} and {} are in opposite polarity "
                                          "(correlation {:.2f})",
                                          statistics.channels[pair.left].name,
                                          statistics.channels[pair.right].name, pair.correlation)});
        }
    }
}

void find_missing_mask(const channel_statistics& statistics, std::vector<channel_fault>& faults) {
    const auto count = static_cast<int>(statistics.channels.size());
    if (count <= 2 || names_each_channel(statistics.channel_mask, count)) {
        return;
    }
    std::vector<std::string> names;
    for (const channel_figures& channel : statistics.channels) {
        names.push_back(channel.name);
    }
    const bool assumed = !get_channel_positions(count, 0).empty();
    faults.push_back(
        {"no_channel_mask",
         {},
         assumed
             ? fmt::format("{} channels and no channel mask: the layout {} is assumed", count,
                           join_names(names))
             : fmt::format("{} channels and no channel mask: their speakers are unknown", count)});
}

void find_loud_lfe(const channel_statistics& statistics, const std::vector<bool>& expected,
                   std::vector<channel_fault>& faults) {
    const std::vector<channel_figures>& channels = statistics.channels;
    double loudest_front = negative_infinity;
    bool has_front = false;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const std::string& name = channels[c].name;
        if (!expected[c] &&
            (name == "L" || name == "R" || name == "C" || name == "Lc" || name == "Rc")) {
            has_front = true;
            loudest_front = std::max(loudest_front, channels[c].rms_db);
        }
    }
    for (std::size_t c = 0; c < channels.size() && has_front; ++c) {
        if (!expected[c] && (channels[c].name == "LFE" || channels[c].name == "LFE2") &&
            channels[c].rms_db > loudest_front) {
            faults.push_back({"lfe_louder_than_front",
                              {c},
                              fmt::format("Channel {} is louder than the front channels (RMS "
                                          "{:.1f} dB against {:.1f} dB): the tracks may be in "
                                          "the wrong order",
                                          channels[c].name, channels[c].rms_db, loudest_front)});
        }
    }
}

}  // namespace

std::vector<channel_fault> find_channel_faults(const channel_statistics& statistics,
                                               const expected_silent_channels& expected_silent) {
    std::vector<bool> expected;
    for (std::size_t c = 0; c < statistics.channels.size(); ++c) {
        expected.push_back(is_expected_silent(expected_silent, c, statistics.channels[c].name));
    }
    std::vector<channel_fault> faults;
    find_silent_channels(statistics, expected, faults);
    find_opposite_pairs(statistics, expected, faults);
    find_missing_mask(statistics, faults);
    find_loud_lfe(statistics, expected, faults);
    return faults;
}

}  // namespace sonquill
