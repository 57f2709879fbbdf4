#include "report/block_loudness_json.h"

#include <cmath>

#include "measure/block_histogram.h"

namespace sonquill {

namespace {

nlohmann::ordered_json make_histogram_json(const loudness_histogram& histogram) {
    return {{"first_bin", histogram.first_bin},
            {"counts", histogram.counts},
            {"energy_sum", histogram.energy_sum}};
}

std::optional<loudness_histogram> parse_histogram_json(const nlohmann::json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto first_bin = value.find("first_bin");
    const auto counts = value.find("counts");
    const auto energy_sum = value.find("energy_sum");
    if (first_bin == value.end() || !first_bin->is_number_integer() || counts == value.end() ||
        !counts->is_array() || energy_sum == value.end() || !energy_sum->is_number()) {
        return std::nullopt;
    }
    loudness_histogram histogram;
    const auto first = first_bin->get<long long>();
    const auto bins = static_cast<long long>(counts->size());
    if (first < 0 || first + bins > histogram_bins) {
        return std::nullopt;
    }
    histogram.first_bin = static_cast<int>(first);
    for (const nlohmann::json& count : *counts) {
        if (!count.is_number_unsigned()) {
            return std::nullopt;
        }
        histogram.counts.push_back(count.get<std::uint64_t>());
    }
    histogram.energy_sum = energy_sum->get<double>();
    if (!std::isfinite(histogram.energy_sum) || histogram.energy_sum < 0.0) {
        return std::nullopt;
    }
    return histogram;
}

}  // namespace

nlohmann::ordered_json make_block_loudness_json(const block_loudness& blocks) {
    return {{"momentary", make_histogram_json(blocks.momentary)},
            {"short_term", make_histogram_json(blocks.short_term)}};
}

std::optional<block_loudness> parse_block_loudness_json(const nlohmann::json& value) {
    if (!value.is_object() || !value.contains("momentary") || !value.contains("short_term")) {
        return std::nullopt;
    }
    auto momentary = parse_histogram_json(value["momentary"]);
    auto short_term = parse_histogram_json(value["short_term"]);
    if (!momentary || !short_term) {
        return std::nullopt;
    }
    return block_loudness{std::move(*momentary), std::move(*short_term)};
}

}  // namespace sonquill
