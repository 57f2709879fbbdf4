#include <cmath>

#include <nlohmann/json.hpp>

#include "report/exports.h"
#include "report/targets.h"
#include "util/rounding.h"
#include "util/utf8.h"

namespace sonquill {

namespace {

// Keys keep the order in which they are set, so the file reads in the documented order.
using json = nlohmann::ordered_json;

json make_number(double value) {
    return std::isfinite(value) ? json(value) : json(nullptr);
}

json make_text(const std::string& text) {
    return sanitize_utf8(text);
}

json make_file_entry(const file_report& file, bool with_target) {
    json entry;
    entry["path"] = make_text(file.path);
    entry["file"] = make_text(file.file);
    entry["status"] = file.result ? "ok" : "failed";
    for (const named_figure& figure : get_named_figures(file.result.value_or(AnalysisResult{}))) {
        entry[std::string(figure.name)] = file.result ? make_number(figure.value) : json(nullptr);
    }
    for (const named_figure& figure :
         get_named_figures(file.profile.value_or(loudness_profile{}))) {
        entry[std::string(figure.name)] = file.profile ? make_number(figure.value) : json(nullptr);
    }
    json history = json::array();
    if (file.profile) {
        for (const loudness_point& point : file.profile->short_term_history) {
            history.push_back(json::array({point.seconds, make_number(point.lufs)}));
        }
    }
    entry["short_term_history"] = file.profile ? history : json(nullptr);
    if (with_target) {
        entry["target_met"] = file.verdict && file.verdict->met;
        entry["gain_to_target_db"] =
            file.verdict ? make_number(file.verdict->gain_to_target_db) : json(nullptr);
        entry["true_peak_after_gain_dbtp"] =
            file.verdict ? make_number(file.verdict->true_peak_after_gain_dbtp) : json(nullptr);
        const std::string reason = describe_target_outcome(file);
        entry["target_reason"] = reason.empty() ? json(nullptr) : json(reason);
    }
    const auto& result = file.result;
    entry["duration_seconds"] =
        result ? json(std::round(result->duration_seconds * 1000.0) / 1000.0) : json(nullptr);
    entry["channels"] = result ? json(result->channels) : json(nullptr);
    entry["sample_rate_hz"] = result ? json(result->sample_rate_hz) : json(nullptr);
    entry["format"] = result ? make_text(result->format) : json(nullptr);
    entry["stream"] = result ? make_text(result->stream) : json(nullptr);
    entry["error"] = file.result ? json(nullptr) : make_text(file.error);
    return entry;
}

}  // namespace

std::string format_json_report(const run_report& report) {
    const bool with_target = report.target.has_value();
    json root;
    root["tool"] = {{"name", "sonquill"}, {"version", report.tool_version}};
    root["ffmpeg"] = make_text(report.ffmpeg_version);
    root["started"] = report.started;
    root["elapsed_seconds"] = round_to_millisecond(report.elapsed_seconds);
    root["cores"] = report.cores;
    root["interrupted"] = report.interrupted;
    root["target"] = nullptr;
    if (with_target) {
        const delivery_target& target = *report.target;
        root["target"] = {
            {"name", target.name},
            {"integrated_lufs", target.integrated_lufs},
            {"tolerance_lu", target.tolerance_lu},
            {"max_true_peak_dbtp",
             target.max_true_peak_dbtp ? json(*target.max_true_peak_dbtp) : json(nullptr)},
            {"max_short_term_lufs",
             target.max_short_term_lufs ? json(*target.max_short_term_lufs) : json(nullptr)}};
    }
    json files = json::array();
    for (const file_report& file : report.files) {
        files.push_back(make_file_entry(file, with_target));
    }
    root["files"] = std::move(files);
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
