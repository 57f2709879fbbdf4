#include "run/worker_protocol.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "measure/record_fields.h"

namespace sonquill {

namespace {

// Far above any path or file name; a larger length can only come from a broken stream.
constexpr std::uint32_t max_message_length = 16 * 1024 * 1024;

constexpr char outcome_nothing = 0;
constexpr char outcome_result = 1;
constexpr char outcome_failure = 2;
constexpr char progress_report = 3;
constexpr char outcome_profiled_result = 4;
constexpr unsigned char task_with_profile = 1;
constexpr unsigned char task_dual_mono = 2;
constexpr unsigned char task_with_streams = 4;
constexpr unsigned char task_grouped_with_next = 8;

void append_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::uint64_t read_le(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return value;
}

void append_double(std::string& out, double value) {
    append_le(out, std::bit_cast<std::uint64_t>(value), 8);
}

// Reads the payload's fields from the front, throwing when it ends before them.
struct payload_reader {
    std::string_view rest;

    std::string_view take(std::size_t bytes) {
        if (rest.size() < bytes) {
            throw std::runtime_error("malformed outcome from a worker process");
        }
        const std::string_view field = rest.substr(0, bytes);
        rest.remove_prefix(bytes);
        return field;
    }
    double take_double() {
        return std::bit_cast<double>(read_le(take(8)));
    }
    std::string take_text() {
        const std::uint64_t length = read_le(take(4));
        return std::string(take(length));
    }
};

void append_text(std::string& out, std::string_view text) {
    append_le(out, text.size(), 4);
    out.append(text);
}

void append_value(std::string& out, double value) {
    append_double(out, value);
}

void append_value(std::string& out, bool value) {
    out.push_back(value ? 1 : 0);
}

void append_value(std::string& out, int value) {
    append_le(out, static_cast<std::uint32_t>(value), 4);
}

void append_value(std::string& out, const std::string& text) {
    append_text(out, text);
}

void append_value(std::string& out, std::uint64_t value) {
    append_le(out, value, 8);
}

void append_value(std::string& out, const sample_depth& depth) {
    static_assert(count_members<sample_depth>() == sample_depth_members);
    append_value(out, depth.bits);
    append_value(out, depth.floating);
}

// The parts of a profile's series, member by member: the counts of record_fields.h stop the build
// when one of them gains a member that these do not carry.
void append_value(std::string& out, const loudness_point& point) {
    static_assert(count_members<loudness_point>() == loudness_point_members);
    append_double(out, point.seconds);
    append_double(out, point.lufs);
}

void append_value(std::string& out, std::int64_t value) {
    append_le(out, static_cast<std::uint64_t>(value), 8);
}

void append_value(std::string& out, const channel_figures& channel) {
    static_assert(count_members<channel_figures>() == channel_figures_members);
    append_value(out, channel.name);
    append_double(out, channel.sample_peak_dbfs);
    append_double(out, channel.rms_db);
    append_double(out, channel.dc_offset);
    append_value(out, channel.clipped_samples);
    append_value(out, channel.clip_runs);
    append_double(out, channel.noise_floor_db);
    append_double(out, channel.true_peak_dbtp);
}

void append_value(std::string& out, const channel_pair_figures& pair) {
    static_assert(count_members<channel_pair_figures>() == channel_pair_figures_members);
    append_value(out, static_cast<std::uint64_t>(pair.left));
    append_value(out, static_cast<std::uint64_t>(pair.right));
    append_double(out, pair.correlation);
}

// A value that may be absent: whether it is there, then the value.
template <typename T>
void append_value(std::string& out, const std::optional<T>& value) {
    append_value(out, value.has_value());
    if (value) {
        append_value(out, *value);
    }
}

template <typename T>
void append_value(std::string& out, const std::vector<T>& values) {
    append_le(out, values.size(), 4);
    for (const T& value : values) {
        append_value(out, value);
    }
}

void append_value(std::string& out, const loudness_histogram& histogram) {
    static_assert(count_members<loudness_histogram>() == loudness_histogram_members);
    append_value(out, histogram.first_bin);
    append_value(out, histogram.counts);
    append_double(out, histogram.energy_sum);
}

void append_value(std::string& out, const block_edges& edges) {
    static_assert(count_members<block_edges>() == block_edges_members);
    append_value(out, edges.sub_blocks);
    append_value(out, edges.head);
    append_value(out, edges.tail);
    append_value(out, edges.partial_steps);
    append_double(out, edges.partial_energy);
}

void append_value(std::string& out, const block_loudness& blocks) {
    static_assert(count_members<block_loudness>() == block_loudness_members);
    append_value(out, blocks.momentary);
    append_value(out, blocks.short_term);
    append_value(out, blocks.edges);
}

void append_value(std::string& out, const channel_statistics& statistics) {
    static_assert(count_members<channel_statistics>() == channel_statistics_members);
    append_value(out, statistics.channel_mask);
    append_value(out, statistics.layout_name);
    append_value(out, statistics.channels);
    append_value(out, statistics.pairs);
    append_double(out, statistics.leading_silence_seconds);
    append_double(out, statistics.trailing_silence_seconds);
    append_double(out, statistics.longest_gap_seconds);
    append_double(out, statistics.longest_gap_at_seconds);
    append_double(out, statistics.noise_floor_db);
    append_double(out, statistics.duration_seconds);
    append_double(out, statistics.largest_sample);
}

// Every member of the record, in the order of its description (measure/record_fields.h).
template <typename Record, typename Fields>
void append_record(std::string& out, const Record& record, const Fields& fields) {
    for_each_field(fields, [&](const auto& field) { append_value(out, record.*field.member); });
}

void take_value(payload_reader& reader, double& value) {
    value = reader.take_double();
}

void take_value(payload_reader& reader, bool& value) {
    value = reader.take(1)[0] != 0;
}

void take_value(payload_reader& reader, int& value) {
    value = static_cast<int>(static_cast<std::int32_t>(read_le(reader.take(4))));
}

void take_value(payload_reader& reader, std::string& text) {
    text = reader.take_text();
}

void take_value(payload_reader& reader, std::uint64_t& value) {
    value = read_le(reader.take(8));
}

void take_value(payload_reader& reader, sample_depth& depth) {
    take_value(reader, depth.bits);
    take_value(reader, depth.floating);
}

void take_value(payload_reader& reader, loudness_point& point) {
    point.seconds = reader.take_double();
    point.lufs = reader.take_double();
}

void take_value(payload_reader& reader, std::int64_t& value) {
    value = static_cast<std::int64_t>(read_le(reader.take(8)));
}

void take_value(payload_reader& reader, channel_figures& channel) {
    take_value(reader, channel.name);
    channel.sample_peak_dbfs = reader.take_double();
    channel.rms_db = reader.take_double();
    channel.dc_offset = reader.take_double();
    take_value(reader, channel.clipped_samples);
    take_value(reader, channel.clip_runs);
    channel.noise_floor_db = reader.take_double();
    channel.true_peak_dbtp = reader.take_double();
}

void take_value(payload_reader& reader, channel_pair_figures& pair) {
    std::uint64_t index = 0;
    take_value(reader, index);
    pair.left = static_cast<std::size_t>(index);
    take_value(reader, index);
    pair.right = static_cast<std::size_t>(index);
    pair.correlation = reader.take_double();
}

template <typename T>
void take_value(payload_reader& reader, std::optional<T>& value) {
    bool present = false;
    take_value(reader, present);
    value.reset();
    if (present) {
        take_value(reader, value.emplace());
    }
}

// A list's length, checked against what the rest of the message can hold (each item takes at
// least `item_bytes`) and against `most`.
template <typename T>
void take_value(payload_reader& reader, std::vector<T>& values, std::size_t item_bytes = 8,
                std::uint64_t most = max_message_length) {
    const std::uint64_t count = read_le(reader.take(4));
    if (count > reader.rest.size() / item_bytes || count > most) {
        throw std::runtime_error("malformed outcome from a worker process");
    }
    values.resize(count);
    for (T& value : values) {
        take_value(reader, value);
    }
}

void take_value(payload_reader& reader, std::vector<loudness_point>& points) {
    take_value<loudness_point>(reader, points, 16);
}

void take_value(payload_reader& reader, loudness_histogram& histogram) {
    take_value(reader, histogram.first_bin);
    take_value(reader, histogram.counts);
    histogram.energy_sum = reader.take_double();
}

void take_value(payload_reader& reader, block_edges& edges) {
    take_value(reader, edges.sub_blocks);
    take_value(reader, edges.head, 8, edge_sub_blocks);
    take_value(reader, edges.tail, 8, edge_sub_blocks);
    take_value(reader, edges.partial_steps);
    edges.partial_steps = static_cast<int>(static_cast<unsigned>(edges.partial_steps) % 10);
    edges.partial_energy = reader.take_double();
}

void take_value(payload_reader& reader, block_loudness& blocks) {
    take_value(reader, blocks.momentary);
    take_value(reader, blocks.short_term);
    take_value(reader, blocks.edges);
}

void take_value(payload_reader& reader, channel_statistics& statistics) {
    take_value(reader, statistics.channel_mask);
    take_value(reader, statistics.layout_name);
    // A channel takes at least its name's length and six numbers, a pair three.
    take_value(reader, statistics.channels, 52);
    take_value(reader, statistics.pairs, 24);
    statistics.leading_silence_seconds = reader.take_double();
    statistics.trailing_silence_seconds = reader.take_double();
    statistics.longest_gap_seconds = reader.take_double();
    statistics.longest_gap_at_seconds = reader.take_double();
    statistics.noise_floor_db = reader.take_double();
    statistics.duration_seconds = reader.take_double();
    statistics.largest_sample = reader.take_double();
}

template <typename Record, typename Fields>
Record take_record(payload_reader& reader, const Fields& fields) {
    Record record;
    for_each_field(fields, [&](const auto& field) { take_value(reader, record.*field.member); });
    return record;
}

std::string frame(std::string_view payload) {
    if (payload.size() > max_message_length) {
        throw std::runtime_error("Message too long for a worker pipe");
    }
    std::string out;
    out.reserve(4 + payload.size());
    append_le(out, payload.size(), 4);
    out.append(payload);
    return out;
}

}  // namespace

std::string encode_task(const worker_task& task) {
    if (task.streams.size() > 255 || std::any_of(task.streams.begin(), task.streams.end(),
                                                 [](int n) { return n < 1 || n > 255; })) {
        throw std::runtime_error("stream numbers out of a task's range");
    }
    std::string payload(1,
                        static_cast<char>((task.settings.profile ? task_with_profile : 0) |
                                          (task.settings.dual_mono ? task_dual_mono : 0) |
                                          (task.streams.empty() ? 0 : task_with_streams) |
                                          (task.grouped_with_next ? task_grouped_with_next : 0)));
    if (!task.streams.empty()) {
        payload.push_back(static_cast<char>(task.streams.size()));
        for (const int stream : task.streams) {
            payload.push_back(static_cast<char>(stream));
        }
    }
    payload += task.path;
    return frame(payload);
}

worker_task decode_task(std::string_view payload) {
    constexpr unsigned known =
        task_with_profile | task_dual_mono | task_with_streams | task_grouped_with_next;
    if (payload.empty() || (static_cast<unsigned char>(payload[0]) & ~known) != 0) {
        throw std::runtime_error("malformed task from the coordinator");
    }
    const auto flags = static_cast<unsigned char>(payload[0]);
    payload.remove_prefix(1);
    std::vector<int> streams;
    if ((flags & task_with_streams) != 0) {
        const std::size_t count = payload.empty() ? 0 : static_cast<unsigned char>(payload[0]);
        if (count == 0 || payload.size() < 1 + count) {
            throw std::runtime_error("malformed task from the coordinator");
        }
        for (std::size_t i = 1; i <= count; ++i) {
            streams.push_back(static_cast<unsigned char>(payload[i]));
        }
        payload.remove_prefix(1 + count);
    }
    const measurement_settings settings{.dual_mono = (flags & task_dual_mono) != 0,
                                        .profile = (flags & task_with_profile) != 0};
    return {std::string(payload), settings, std::move(streams),
            (flags & task_grouped_with_next) != 0};
}

std::string encode_outcome(const file_outcome& outcome) {
    std::string payload;
    if (!outcome.result) {
        if (outcome.error.empty()) {
            payload.push_back(outcome_nothing);
            return frame(payload);
        }
        payload.push_back(outcome_failure);
        append_text(payload, outcome.error);
        payload += outcome.report;
        return frame(payload);
    }
    payload.push_back(outcome.profile ? outcome_profiled_result : outcome_result);
    append_record(payload, *outcome.result, result_fields);
    if (outcome.profile) {
        append_record(payload, *outcome.profile, profile_fields);
    }
    return frame(payload);
}

std::string encode_progress(int percent) {
    const std::string payload{progress_report, static_cast<char>(std::clamp(percent, 0, 100))};
    return frame(payload);
}

std::optional<int> decode_progress(std::string_view payload) {
    if (payload.size() != 2 || payload[0] != progress_report) {
        return std::nullopt;
    }
    return std::min(100, static_cast<int>(static_cast<unsigned char>(payload[1])));
}

std::optional<std::string> take_message(std::string& buffer) {
    if (buffer.size() < 4) {
        return std::nullopt;
    }
    const std::uint64_t length = read_le(std::string_view(buffer).substr(0, 4));
    if (length > max_message_length) {
        throw std::runtime_error(fmt::format("message length {} out of range", length));
    }
    if (buffer.size() < 4 + length) {
        return std::nullopt;
    }
    std::string payload = buffer.substr(4, length);
    buffer.erase(0, 4 + length);
    return payload;
}

file_outcome decode_outcome(std::string_view payload) {
    if (payload.size() == 1 && payload[0] == outcome_nothing) {
        return {};
    }
    if (payload.size() > 1 && payload[0] == outcome_failure) {
        payload_reader reader{payload.substr(1)};
        std::string error = reader.take_text();
        return {std::nullopt, std::move(error), std::nullopt, std::string(reader.rest)};
    }
    if (payload.empty() ||
        (payload[0] != outcome_result && payload[0] != outcome_profiled_result)) {
        throw std::runtime_error("malformed outcome from a worker process");
    }
    payload_reader reader{payload.substr(1)};
    file_outcome outcome;
    outcome.result = take_record<AnalysisResult>(reader, result_fields);
    if (payload[0] == outcome_profiled_result) {
        outcome.profile = take_record<loudness_profile>(reader, profile_fields);
    }
    if (!reader.rest.empty()) {
        throw std::runtime_error("malformed outcome from a worker process");
    }
    return outcome;
}

}  // namespace sonquill
