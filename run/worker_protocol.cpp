#include "run/worker_protocol.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace sonquill {

namespace {

// Far above any path or file name; a larger length can only come from a broken stream.
constexpr std::uint32_t max_message_length = 16 * 1024 * 1024;

constexpr char outcome_nothing = 0;
constexpr char outcome_result = 1;
constexpr char outcome_failure = 2;
constexpr char progress_report = 3;
constexpr std::size_t result_values = 4;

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

std::string encode_task(std::string_view path) {
    return frame(path);
}

std::string encode_outcome(const std::optional<AnalysisResult>& outcome, std::string_view failure) {
    std::string payload;
    if (!outcome) {
        payload.push_back(failure.empty() ? outcome_nothing : outcome_failure);
        payload += failure;
        return frame(payload);
    }
    payload.push_back(outcome_result);
    for (double value : {outcome->rms_db, outcome->lufs, outcome->true_peak_db, outcome->lra}) {
        append_le(payload, std::bit_cast<std::uint64_t>(value), 8);
    }
    payload += outcome->file;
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
        return {std::nullopt, std::string(payload.substr(1))};
    }
    if (payload.empty() || payload[0] != outcome_result || payload.size() < 1 + 8 * result_values) {
        throw std::runtime_error("malformed outcome from a worker process");
    }
    double values[result_values];
    for (std::size_t i = 0; i < result_values; ++i) {
        values[i] = std::bit_cast<double>(read_le(payload.substr(1 + 8 * i, 8)));
    }
    return {AnalysisResult{std::string(payload.substr(1 + 8 * result_values)), values[0], values[1],
                           values[2], values[3]},
            {}};
}

}  // namespace sonquill
