#include "report/run_report.h"

#include <utility>

#include "util/paths.h"

namespace sonquill {

file_report make_file_report(const std::string& path, file_outcome outcome) {
    file_report report;
    report.path = path;
    report.file = get_base_name(path);
    report.result = std::move(outcome.result);
    report.profile = std::move(outcome.profile);
    if (!report.result) {
        report.error = std::move(outcome.error);
    }
    return report;
}

std::vector<named_figure> get_named_figures(const AnalysisResult& result) {
    return {{"rms_dbfs", result.rms_db, "RMS", "dBFS"},
            {"integrated_lufs", result.lufs, "Integrated", "LUFS"},
            {"true_peak_dbtp", result.true_peak_db, "True peak", "dBTP"},
            {"loudness_range_lu", result.lra, "LRA", "LU"}};
}

std::vector<named_figure> get_named_figures(const loudness_profile& profile) {
    return {{"max_momentary_lufs", profile.max_momentary_lufs, "Max momentary", "LUFS"},
            {"max_momentary_at_seconds", profile.max_momentary_at_seconds, "", "s"},
            {"max_short_term_lufs", profile.max_short_term_lufs, "Max short-term", "LUFS"},
            {"max_short_term_at_seconds", profile.max_short_term_at_seconds, "", "s"},
            {"sample_peak_dbfs", profile.sample_peak_dbfs, "Sample peak", "dBFS"}};
}

run_counts count_files(const std::vector<file_report>& files) {
    run_counts counts;
    counts.found = files.size();
    for (const file_report& report : files) {
        if (report.result) {
            ++counts.measured;
        }
        if (report.verdict && report.verdict->met) {
            ++counts.met_target;
        }
    }
    counts.failed = counts.found - counts.measured;
    counts.missed_target = counts.found - counts.met_target;
    return counts;
}

}  // namespace sonquill
