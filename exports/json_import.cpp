#include "exports/json_import.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exports/block_loudness_json.h"
#include "measure/record_fields.h"
#include "results/figures.h"
#include "util/time_text.h"

namespace sonquill {

namespace {

using json = nlohmann::json;

// A shape the export never has: the file is not one of ours, or not any more.
struct shape_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns a reference into the parsed document, valid only while that document lives. On a value
// that is not an object find gives end(), so this too ends in the "has no" error. `where` only
// names the place in the message.
const json& get_member(const json& object, const char* key, const char* where) {
    const auto found = object.find(key);
    if (found == object.end()) {
        throw shape_error(fmt::format("{} has no \"{}\"", where, key));
    }
    return *found;
}

std::string get_text(const json& object, const char* key, const char* where) {
    const json& value = get_member(object, key, where);
    if (!value.is_string()) {
        throw shape_error(fmt::format("\"{}\" of {} is not a string", key, where));
    }
    return value.get<std::string>();
}

// Non-finite figures were written as null.
double get_figure(const json& object, const figure_row& figure, const char* where) {
    const std::string key(figure.key);
    // Exports made before the ungated loudness existed hold none.
    if (figure.presence == figure_presence::ungated && !object.contains(key)) {
        return figure.read_from_null;
    }
    const json& value = get_member(object, key.c_str(), where);
    if (value.is_null()) {
        return figure.read_from_null;
    }
    if (!value.is_number()) {
        throw shape_error(fmt::format("\"{}\" of {} is not a number", key, where));
    }
    return value.get<double>();
}

bool get_flag(const json& object, const char* key, const char* where) {
    const json& value = get_member(object, key, where);
    if (!value.is_boolean()) {
        throw shape_error(fmt::format("\"{}\" of {} is not true or false", key, where));
    }
    return value.get<bool>();
}

// Gives no stamp when the size or the time is missing or null, which is how make_file_entry writes
// a file without one. A value of the wrong type is an error instead.
std::optional<file_stamp> read_stamp(const json& entry) {
    const auto size = entry.find("size_bytes");
    const auto modified = entry.find("modified");
    if (size == entry.end() || modified == entry.end() || size->is_null() || modified->is_null()) {
        return std::nullopt;
    }
    if (!size->is_number_integer() || !modified->is_string()) {
        throw shape_error("a file's \"size_bytes\" or \"modified\" is not a size or a time");
    }
    // The last two members start empty and are filled only from strings. The report writes an
    // empty one as null, so it comes back as empty here.
    file_stamp stamp{size->get<std::int64_t>(), modified->get<std::string>(), "", ""};
    // Written by later versions only; a stamp without them is compared on what it has.
    for (const auto& [key, field] : {std::pair{"changed", &file_stamp::changed},
                                     std::pair{"identity", &file_stamp::identity}}) {
        const auto found = entry.find(key);
        if (found != entry.end() && found->is_string()) {
            stamp.*field = found->get<std::string>();
        }
    }
    return stamp;
}

// Whether `value` holds a fact of the member's type, and the fact read from it.
bool holds_fact(const json& value, const double& /*fact*/) {
    return value.is_number();
}

bool holds_fact(const json& value, const int& /*fact*/) {
    return value.is_number_integer();
}

bool holds_fact(const json& value, const std::string& /*fact*/) {
    return value.is_string();
}

bool holds_fact(const json& value, const std::int64_t& /*fact*/) {
    return value.is_number_integer();
}

bool holds_fact(const json& value, const bool& /*fact*/) {
    return value.is_boolean();
}

bool holds_fact(const json& value, const sample_depth& /*fact*/) {
    return value.is_null() || value == "float" || value.is_number_integer();
}

void read_fact(const json& value, sample_depth& fact) {
    fact = {};
    if (value == "float") {
        fact.floating = true;
    } else if (value.is_number_integer()) {
        fact.bits = value.get<int>();
    }
}

bool holds_fact(const json& value, const std::vector<double>& /*facts*/) {
    return value.is_array();
}

void read_fact(const json& value, double& fact) {
    fact = value.get<double>();
}

void read_fact(const json& value, int& fact) {
    fact = value.get<int>();
}

void read_fact(const json& value, std::string& fact) {
    fact = value.get<std::string>();
}

void read_fact(const json& value, std::int64_t& fact) {
    fact = value.get<std::int64_t>();
}

void read_fact(const json& value, bool& fact) {
    fact = value.get<bool>();
}

// A fact the source may not state: null when it did not.
template <typename T>
bool holds_fact(const json& value, const std::optional<T>& /*fact*/) {
    return value.is_null() || holds_fact(value, T{});
}

template <typename T>
void read_fact(const json& value, std::optional<T>& fact) {
    fact.reset();
    if (!value.is_null()) {
        read_fact(value, fact.emplace());
    }
}

// A number that was not finite was written as null.
void read_fact(const json& value, std::vector<double>& facts) {
    for (const json& item : value) {
        facts.push_back(item.is_number() ? item.get<double>() : 0.0);
    }
}

bool holds_fact(const json& value, const channel_statistics& /*fact*/) {
    return value.is_object() && value.contains("channels") && value["channels"].is_array();
}

// A number of the object under `key`; `missing` when it holds none (null for a level not measured).
double get_number_or(const json& object, const char* key, double missing) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number() ? found->get<double>() : missing;
}

std::int64_t get_count_or_zero(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// The channel figures as make_fact_json writes them; what a channel or pair lacks stays unmeasured.
void read_fact(const json& value, channel_statistics& fact) {
    constexpr double silence = -std::numeric_limits<double>::infinity();
    constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();
    fact = {};
    const json& layout = value.contains("layout") ? value["layout"] : json();
    if (layout.is_object()) {
        const auto mask = layout.find("mask");
        if (mask != layout.end() && mask->is_number_unsigned()) {
            fact.channel_mask = mask->get<std::uint64_t>();
        }
        const auto name = layout.find("name");
        if (name != layout.end() && name->is_string()) {
            fact.layout_name = name->get<std::string>();
        }
    }
    for (const json& item : value["channels"]) {
        if (!item.is_object()) {
            continue;
        }
        channel_figures channel;
        const auto name = item.find("name");
        channel.name = name != item.end() && name->is_string() ? name->get<std::string>() : "";
        channel.sample_peak_dbfs = get_number_or(item, "sample_peak_dbfs", silence);
        const auto true_peak = item.find("true_peak_dbtp");
        channel.true_peak_dbtp = true_peak == item.end()  ? not_measured
                                 : true_peak->is_number() ? true_peak->get<double>()
                                                          : silence;
        channel.rms_db = get_number_or(item, "rms_db", silence);
        channel.dc_offset = get_number_or(item, "dc_offset", 0.0);
        channel.clipped_samples = get_count_or_zero(item, "clipped_samples");
        channel.clip_runs = get_count_or_zero(item, "clip_runs");
        channel.noise_floor_db = get_number_or(item, "noise_floor_db", not_measured);
        fact.channels.push_back(std::move(channel));
    }
    const auto pairs = value.find("pairs");
    if (pairs != value.end() && pairs->is_array()) {
        for (const json& item : *pairs) {
            const auto index = item.is_object() ? item.find("index") : item.end();
            if (index == item.end() || !index->is_array() || index->size() != 2 ||
                !(*index)[0].is_number_unsigned() || !(*index)[1].is_number_unsigned()) {
                continue;
            }
            const auto left = (*index)[0].get<std::uint64_t>();
            const auto right = (*index)[1].get<std::uint64_t>();
            if (left < 1 || right < 1 || left > fact.channels.size() ||
                right > fact.channels.size()) {
                continue;
            }
            fact.pairs.push_back({static_cast<std::size_t>(left - 1),
                                  static_cast<std::size_t>(right - 1),
                                  get_number_or(item, "correlation", not_measured)});
        }
    }
    fact.leading_silence_seconds = get_number_or(value, "leading_silence_seconds", 0.0);
    fact.trailing_silence_seconds = get_number_or(value, "trailing_silence_seconds", 0.0);
    fact.longest_gap_seconds = get_number_or(value, "longest_gap_seconds", 0.0);
    fact.longest_gap_at_seconds = get_number_or(value, "longest_gap_at_seconds", 0.0);
    fact.noise_floor_db = get_number_or(value, "noise_floor_db", not_measured);
    fact.largest_sample = get_number_or(value, "largest_sample", not_measured);
}

// Whether the entry holds the fact under its key, of its type.
template <typename Value>
bool has_fact(const json& entry, std::string_view key, const Value& fact) {
    const auto found = entry.find(key);
    return found != entry.end() && holds_fact(*found, fact);
}

// Reads the fact under its key when the entry holds it; leaves it as it was otherwise.
template <typename Value>
void read_fact_if_held(const json& entry, std::string_view key, Value& fact) {
    if (has_fact(entry, key, fact)) {
        read_fact(entry[std::string(key)], fact);
    }
}

// A series read back: false when the entry stores the file without it, which then has no profile
// (a history stored as null, block loudness absent or null or without the file's ends, which an
// album needs to form the blocks it shares with its neighbours).
bool read_series(const json& entry, std::string_view key, std::vector<loudness_point>& history) {
    const json& value = get_member(entry, std::string(key).c_str(), "a file");
    if (value.is_null()) {
        return false;
    }
    if (!value.is_array()) {
        throw shape_error(fmt::format("a file's \"{}\" is neither a list nor null", key));
    }
    for (const json& point : value) {
        if (!point.is_array() || point.size() != 2 || !point[0].is_number() ||
            !(point[1].is_number() || point[1].is_null())) {
            throw shape_error("a point of a short-term history is not [seconds, LUFS]");
        }
        history.push_back({point[0].get<double>(), point[1].is_null()
                                                       ? -std::numeric_limits<double>::infinity()
                                                       : point[1].get<double>()});
    }
    return true;
}

bool read_series(const json& entry, std::string_view key, block_loudness& blocks) {
    const auto value = entry.find(key);
    if (value == entry.end() || value->is_null() ||
        (value->is_object() && !value->contains("edges"))) {
        return false;
    }
    std::optional<block_loudness> parsed = parse_block_loudness_json(*value);
    if (!parsed) {
        throw shape_error(fmt::format("a file's \"{}\" is not a pair of histograms", key));
    }
    blocks = std::move(*parsed);
    return true;
}

// The figure row that reads a member described as a figure.
const figure_row& find_figure_row(double AnalysisResult::*member) {
    return *std::ranges::find(get_figure_rows(), member, &figure_row::result_member);
}

const figure_row& find_figure_row(double loudness_profile::*member) {
    return *std::ranges::find(get_figure_rows(), member, &figure_row::profile_member);
}

// A measured file's loudness profile, walking its description (measure/record_fields.h); none
// when it was stored without one, or without what an album needs of it.
std::optional<loudness_profile> read_file_profile(const json& entry) {
    loudness_profile profile;
    bool stored = true;
    for_each_field(profile_fields, [&](const auto& field) {
        if (!stored) {
            return;
        }
        if constexpr (role_of<decltype(field)> == field_role::figure) {
            profile.*field.member = get_figure(entry, find_figure_row(field.member), "a file");
        } else if constexpr (role_of<decltype(field)> == field_role::copy) {
            read_fact_if_held(entry, field.key, profile.*field.member);
        } else if constexpr (role_of<decltype(field)> == field_role::series) {
            stored = read_series(entry, field.key, profile.*field.member);
        }
    });
    return stored ? std::optional(std::move(profile)) : std::nullopt;
}

// The members the import works out from the figures rather than reading them under a key of their
// own: below_absolute_gate alone, which read_result sets.
constexpr std::size_t count_derived_members() {
    std::size_t count = 0;
    for_each_field(result_fields, [&count](const auto& field) {
        count += role_of<decltype(field)> == field_role::derived ? 1 : 0;
    });
    return count;
}
static_assert(count_derived_members() == 1, "a derived member needs its line in read_result");

// A measured file's result, walking its description. The signal's facts that an export made
// before them lacks leave the result without any (and false), so that its file is measured
// again rather than shown without them.
std::pair<AnalysisResult, bool> read_result(const json& entry, const std::string& name) {
    AnalysisResult result;
    bool has_facts = true;
    for_each_field(result_fields, [&](const auto& field) {
        if constexpr (role_of<decltype(field)> == field_role::figure) {
            result.*field.member = get_figure(entry, find_figure_row(field.member), "a file");
        } else if constexpr (role_of<decltype(field)> == field_role::fact ||
                             role_of<decltype(field)> == field_role::selection) {
            has_facts = has_facts &&
                        (!field.options.needed || has_fact(entry, field.key, result.*field.member));
        }
    });
    for_each_field(result_fields, [&](const auto& field) {
        if constexpr (role_of<decltype(field)> == field_role::name) {
            result.*field.member = name;
        } else if constexpr (role_of<decltype(field)> == field_role::fact ||
                             role_of<decltype(field)> == field_role::selection) {
            if (has_facts || !field.options.needed) {
                read_fact_if_held(entry, field.key, result.*field.member);
            }
        }
    });
    // A file with no gated block is stored without the integrated loudness and loudness range
    // that the console shows as FFmpeg printed them (its floor, which the rows' nulls read back
    // as): too short to gate, or below the absolute gate. A longer file has no ungated figure.
    const bool short_signal = is_shorter_than(result, gating_block_seconds);
    result.below_absolute_gate =
        !short_signal &&
        entry.at(std::string(get_figure_row(figure_id::integrated_loudness).key)).is_null();
    if (!short_signal) {
        result.ungated_lufs = 0.0;
    }
    return {std::move(result), has_facts};
}

// The bytes of a path that is not valid UTF-8, from "path_bytes".
std::string read_hex_bytes(const json& value) {
    const std::string hex = value.is_string() ? value.get<std::string>() : "";
    if (hex.empty() || hex.size() % 2 != 0 ||
        hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw shape_error("a file's \"path_bytes\" is not a string of hex digits");
    }
    std::string bytes;
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    }
    return bytes;
}

file_report read_file_entry(const json& entry, bool with_stamps) {
    constexpr const char* where = "a file";
    if (!entry.is_object()) {
        throw shape_error("an entry of \"files\" is not an object");
    }
    file_report file;
    file.path = get_text(entry, "path", where);
    file.file = get_text(entry, "file", where);
    if (const auto bytes = entry.find("path_bytes"); bytes != entry.end()) {
        file.path = read_hex_bytes(*bytes);  // the name stays as shown
    }
    bool has_facts = true;
    const std::string status = get_text(entry, "status", where);
    if (status == "failed") {
        const json& error = get_member(entry, "error", where);
        file.error = error.is_string() ? error.get<std::string>() : "";
    } else if (status == "ok") {
        auto [result, complete] = read_result(entry, file.file);
        has_facts = complete;
        file.result = std::move(result);
        file.profile = read_file_profile(entry);
    } else {
        throw shape_error(
            fmt::format("a file's status is \"{}\", neither \"ok\" nor \"failed\"", status));
    }
    if (with_stamps && has_facts) {
        file.stamp = read_stamp(entry);
    }
    return file;
}

}  // namespace

json_import read_json_report(std::string_view text) {
    // The last argument turns exceptions off, so malformed text gives a discarded value, tested
    // next, and not a parse_error that the catch below would miss.
    const json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        return {std::nullopt, "it is not JSON"};
    }
    try {
        if (!root.is_object()) {
            throw shape_error("it is not a JSON object");
        }
        const json& tool = get_member(root, "tool", "the file");
        // The contains test guards operator[], which needs an existing key on a const object. A
        // name that is not a string simply compares unequal.
        if (!tool.is_object() || !tool.contains("name") || tool["name"] != "sonquill") {
            throw shape_error("its \"tool\" is not sonquill");
        }
        run_report report;
        report.tool_version = get_text(tool, "version", "\"tool\"");
        // The FFmpeg version and the stamping time are optional: a missing or null value leaves
        // the report's member alone and is no error.
        if (const auto ffmpeg = root.find("ffmpeg"); ffmpeg != root.end() && ffmpeg->is_string()) {
            report.ffmpeg_version = ffmpeg->get<std::string>();
        }
        if (const auto stamped = root.find("stamped_at");
            stamped != root.end() && stamped->is_string()) {
            report.stamped_at_ns = parse_utc_time_iso8601(stamped->get<std::string>());
        }
        const auto settings = tool.find("settings");
        // Settings may be absent altogether, but once there they must hold both flags as booleans.
        // The result goes to read_file_entry as with_stamps.
        const bool with_settings = settings != tool.end();
        if (with_settings) {
            if (!settings->is_object()) {
                throw shape_error("\"settings\" of \"tool\" is not an object");
            }
            report.settings.dual_mono = get_flag(*settings, "dual_mono", "\"settings\"");
            report.settings.profile = get_flag(*settings, "profile", "\"settings\"");
        }
        const json& files = get_member(root, "files", "the file");
        if (!files.is_array()) {
            throw shape_error("its \"files\" is not a list");
        }
        for (const json& entry : files) {
            report.files.push_back(read_file_entry(entry, with_settings));
        }
        return {std::move(report), ""};
    } catch (const shape_error& error) {
        return {std::nullopt, error.what()};
    }
}

}  // namespace sonquill
