#include "exports/json_report.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exports/block_loudness_json.h"
#include "measure/record_fields.h"
#include "results/albums.h"
#include "results/figures.h"
#include "results/targets.h"
#include "util/rounding.h"
#include "util/time_text.h"
#include "util/utf8.h"

namespace sonquill {

namespace {

// Keys keep the order in which they are set, so the file reads in the documented order.
using json = nlohmann::ordered_json;

// JSON cannot express infinity or NaN. On import get_figure turns the null into the figure's
// read_from_null value.
json make_number(double value) {
    return std::isfinite(value) ? json(value) : json(nullptr);
}

json make_text(const std::string& text) {
    return escape_invalid_utf8(text);
}

// "e92e776176" for the bytes of a path that is not valid UTF-8, which its text shows escaped.
std::string make_hex_bytes(std::string_view bytes) {
    std::string hex;
    for (const char c : bytes) {
        hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return hex;
}

json round_to(double value, int decimals) {
    if (decimals < 0 || !std::isfinite(value)) {
        return make_number(value);
    }
    const double scale = std::pow(10.0, decimals);
    // Adding zero turns a tiny negative value rounded to -0 into 0, which is how it reads.
    return json(std::round(value * scale) / scale + 0.0);
}

// A fact's value in the JSON file, by its type.
json make_fact_json(double value, int decimals) {
    return round_to(value, decimals);
}

json make_fact_json(int value, int /*decimals*/) {
    return json(value);
}

json make_fact_json(const std::string& text, int /*decimals*/) {
    return make_text(text);
}

json make_fact_json(std::int64_t value, int /*decimals*/) {
    return json(value);
}

json make_fact_json(bool value, int /*decimals*/) {
    return json(value);
}

// A fact the source may not state: null when it does not.
template <typename T>
json make_fact_json(const std::optional<T>& value, int decimals) {
    return value ? make_fact_json(*value, decimals) : json(nullptr);
}

// The bits of integer samples, "float", or null for a source that stores no samples as such.
json make_fact_json(const sample_depth& depth, int /*decimals*/) {
    if (depth.floating) {
        return json("float");
    }
    return depth.bits > 0 ? json(depth.bits) : json(nullptr);
}

json make_fact_json(const std::vector<double>& values, int decimals) {
    json list = json::array();
    for (const double value : values) {
        list.push_back(round_to(value, decimals));
    }
    return list;
}

// Every channel's figures under the channel's name, the pairs by their channels' names, the
// layout as the source states it ("none stated" when it states none) and the silences. A level of
// digital silence, a noise floor or correlation not measured, is null.
json make_fact_json(const channel_statistics& statistics, int /*decimals*/) {
    if (statistics.channels.empty()) {
        return json(nullptr);
    }
    json channels = json::array();
    for (const channel_figures& channel : statistics.channels) {
        json item = {{"name", make_text(channel.name)},
                     {"sample_peak_dbfs", make_number(channel.sample_peak_dbfs)}};
        // A true peak not measured (read back from an older export) has no key; silence is null.
        if (!std::isnan(channel.true_peak_dbtp)) {
            item["true_peak_dbtp"] = make_number(channel.true_peak_dbtp);
        }
        item.update({{"rms_db", make_number(channel.rms_db)},
                     {"dc_offset", round_to(channel.dc_offset, 6)},
                     {"clipped_samples", channel.clipped_samples},
                     {"clip_runs", channel.clip_runs},
                     {"noise_floor_db", make_number(channel.noise_floor_db)}});
        channels.push_back(std::move(item));
    }
    json pairs = json::array();
    for (const channel_pair_figures& pair : statistics.pairs) {
        if (pair.left >= statistics.channels.size() || pair.right >= statistics.channels.size()) {
            continue;
        }
        pairs.push_back(
            {{"channels", json::array({make_text(statistics.channels[pair.left].name),
                                       make_text(statistics.channels[pair.right].name)})},
             {"index", json::array({pair.left + 1, pair.right + 1})},
             {"correlation", make_number(pair.correlation)}});
    }
    json layout = statistics.channel_mask == 0 ? json("none stated")
                                               : json{{"name", make_text(statistics.layout_name)},
                                                      {"mask", statistics.channel_mask}};
    return {{"layout", layout},
            {"channels", channels},
            {"pairs", pairs},
            {"leading_silence_seconds", round_to(statistics.leading_silence_seconds, 3)},
            {"trailing_silence_seconds", round_to(statistics.trailing_silence_seconds, 3)},
            {"longest_gap_seconds", round_to(statistics.longest_gap_seconds, 3)},
            {"longest_gap_at_seconds", round_to(statistics.longest_gap_at_seconds, 3)},
            {"noise_floor_db", make_number(statistics.noise_floor_db)},
            {"largest_sample", round_to(statistics.largest_sample, 6)}};
}

// What an entry measured, or else what was asked of it: null when neither says.
json make_selection_json(const file_report& file, std::string AnalysisResult::* /*member*/) {
    const std::string stream = get_stream_specifiers(file);
    return stream.empty() ? json(nullptr) : make_text(stream);
}

json make_selection_json(const file_report& file, int AnalysisResult::* /*member*/) {
    const std::optional<int> audio_streams = get_audio_stream_count(file);
    return audio_streams ? json(*audio_streams) : json(nullptr);
}

// The result's facts (measure/record_fields.h) that are written beside the figures, or the
// others; null for a file not measured.
void write_facts(json& entry, const file_report& file, bool beside_figures) {
    for_each_field(result_fields, [&](const auto& field) {
        if (field.options.beside_figures != beside_figures) {
            return;
        }
        if constexpr (role_of<decltype(field)> == field_role::fact) {
            entry[std::string(field.key)] =
                file.result
                    ? make_fact_json((*file.result).*field.member, field.options.json_decimals)
                    : json(nullptr);
        } else if constexpr (role_of<decltype(field)> == field_role::selection) {
            entry[std::string(field.key)] = make_selection_json(file, field.member);
        }
    });
}

json make_series_json(const std::vector<loudness_point>& history) {
    json list = json::array();
    for (const loudness_point& point : history) {
        list.push_back(json::array({point.seconds, make_number(point.lufs)}));
    }
    return list;
}

// What the file adds to its album, so that a later run can count it without measuring it.
json make_series_json(const block_loudness& blocks) {
    return make_block_loudness_json(blocks);
}

// The profile's series (measure/record_fields.h); null for a file measured without a profile.
void write_series(json& entry, const std::optional<loudness_profile>& profile) {
    for_each_field(profile_fields, [&](const auto& field) {
        if constexpr (role_of<decltype(field)> == field_role::series) {
            entry[std::string(field.key)] =
                profile ? make_series_json((*profile).*field.member) : json(nullptr);
        }
    });
}

json make_album_entry(const album_report& album, bool with_target) {
    json entry;
    entry["folder"] = make_text(album.folder);
    entry["complete"] = album.missing.empty();
    json files = json::array();
    for (const std::string& file : album.files) {
        files.push_back(make_text(file));
    }
    entry["files"] = std::move(files);
    json missing = json::array();
    for (const std::string& file : album.missing) {
        missing.push_back(make_text(file));
    }
    entry["missing"] = std::move(missing);
    entry["measured"] = album.files.size() - album.missing.size();
    const auto figure = [&album](double album_figures::*member) {
        return album.figures ? make_number((*album.figures).*member) : json(nullptr);
    };
    entry[std::string(duration_key)] = figure(&album_figures::duration_seconds);
    for (const figure_row* row : get_album_figure_rows()) {
        entry[std::string(row->album_key.empty() ? row->key : row->album_key)] =
            figure(row->album_member);
    }
    if (with_target) {
        entry["target_met"] = album_meets_target(album);
        entry["gain_to_target_db"] =
            album.verdict ? make_number(album.verdict->gain_to_target_db) : json(nullptr);
    }
    return entry;
}

// The warnings of the file's channels, each with its kind and its channels by number from 1; null
// for a file without channel figures.
json make_channel_faults_json(const file_report& file,
                              const expected_silent_channels& expected_silent) {
    if (!file.result || file.result->per_channel.channels.empty()) {
        return json(nullptr);
    }
    json faults = json::array();
    for (const channel_fault& fault : find_file_channel_faults(*file.result, expected_silent)) {
        json channels = json::array();
        for (const std::size_t channel : fault.channels) {
            channels.push_back(channel + 1);
        }
        faults.push_back(
            {{"kind", fault.kind}, {"channels", channels}, {"message", make_text(fault.message)}});
    }
    return faults;
}

json make_file_entry(const file_report& file, bool with_target,
                     const expected_silent_channels& expected_silent) {
    json entry;
    entry["path"] = make_text(file.path);
    if (!is_valid_utf8(file.path)) {
        entry["path_bytes"] = make_hex_bytes(file.path);
    }
    entry["file"] = make_text(file.file);
    entry["size_bytes"] = file.stamp ? json(file.stamp->size_bytes) : json(nullptr);
    entry["modified"] = file.stamp ? json(file.stamp->modified) : json(nullptr);
    const auto known = [](const std::string& text) {
        return text.empty() ? json(nullptr) : json(text);
    };
    entry["changed"] = file.stamp ? known(file.stamp->changed) : json(nullptr);
    entry["identity"] = file.stamp ? known(file.stamp->identity) : json(nullptr);
    entry["status"] = file.result ? "ok" : "failed";
    for (const figure_row& figure : get_figure_rows()) {
        const std::optional<double> value = read_figure(figure, file);
        entry[std::string(figure.key)] = value ? make_number(*value) : json(nullptr);
    }
    const std::string note = file.result ? describe_missing_loudness(*file.result) : "";
    entry["loudness_note"] = note.empty() ? json(nullptr) : json(note);
    // The length of the signal measured, to the millisecond, comes with the figures; it is also
    // what the chart of a file whose figures a later run takes from here is drawn along.
    write_facts(entry, file, true);
    write_series(entry, file.profile);
    if (with_target) {
        entry["target_met"] = file.verdict && file.verdict->met;
        entry["gain_to_target_db"] =
            file.verdict ? make_number(file.verdict->gain_to_target_db) : json(nullptr);
        entry["true_peak_after_gain_dbtp"] =
            file.verdict ? make_number(file.verdict->true_peak_after_gain_dbtp) : json(nullptr);
        const std::string reason = describe_target_outcome(file);
        entry["target_reason"] = reason.empty() ? json(nullptr) : json(reason);
    }
    write_facts(entry, file, false);
    entry["channel_faults"] = make_channel_faults_json(file, expected_silent);
    entry["reused"] = file.unchanged;
    entry["error"] = file.result ? json(nullptr) : make_text(describe_failure_cause(file));
    return entry;
}

}  // namespace

std::string format_json_report(const run_report& report) {
    const bool with_target = report.target.has_value();
    json root;
    root["tool"] = {
        {"name", "sonquill"},
        {"version", report.tool_version},
        {"settings",
         {{"dual_mono", report.settings.dual_mono}, {"profile", report.settings.profile}}}};
    root["ffmpeg"] = make_text(report.ffmpeg_version);
    root["started"] = report.started;
    root["stamped_at"] =
        report.stamped_at_ns ? json(format_utc_time_iso8601(*report.stamped_at_ns)) : json(nullptr);
    root["elapsed_seconds"] = round_to_millisecond(report.elapsed_seconds);
    root["cores"] = report.cores;
    root["interrupted"] = report.interrupted;
    root["target"] = nullptr;
    if (with_target) {
        const delivery_target& target = *report.target;
        root["target"] = {
            {"name", target.name},
            // null for a target that judges no loudness
            {get_figure_row(figure_id::integrated_loudness).key,
             target.integrated_lufs ? json(*target.integrated_lufs) : json(nullptr)},
            {"tolerance_lu", target.integrated_lufs ? json(target.tolerance_lu) : json(nullptr)},
            {"max_true_peak_dbtp",
             target.max_true_peak_dbtp ? json(*target.max_true_peak_dbtp) : json(nullptr)},
            {get_figure_row(figure_id::max_short_term).key,
             target.max_short_term_lufs ? json(*target.max_short_term_lufs) : json(nullptr)}};
    }
    json files = json::array();
    for (const file_report& file : report.files) {
        files.push_back(make_file_entry(file, with_target, report.expected_silent));
    }
    root["files"] = std::move(files);
    if (report.with_albums) {
        json albums = json::array();
        for (const album_report& album : make_album_reports(report.files, report.target)) {
            albums.push_back(make_album_entry(album, with_target));
        }
        root["albums"] = std::move(albums);
    }
    const run_counts counts = count_files(report.files);
    root["summary"] = {
        {"found", counts.found}, {"measured", counts.measured}, {"failed", counts.failed}};
    if (with_target) {
        root["summary"]["met_target"] = counts.met_target;
        root["summary"]["missed_target"] = counts.missed_target;
    }
    return root.dump(2) + "\n";
}

}  // namespace sonquill
