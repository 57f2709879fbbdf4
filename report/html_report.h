// The HTML report of a run: one self-contained page (inline CSS and SVG, no scripts, nothing
// fetched) with the run's particulars, a table of every file, a chart of short-term loudness per
// measured file and the files that failed. It opens offline in any browser and prints on A4.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "measure/loudness_profile.h"
#include "measure/records.h"

namespace sonquill {

// The loudness target a run checks its files against.
struct report_target {
    std::string name;  // shown as given, e.g. "ebu-r128-s1"
    double lufs = -23.0;
    double tolerance_lu = 1.0;  // the integrated loudness may lie within lufs +- tolerance_lu
    std::optional<double> max_true_peak_db;
    std::optional<double> max_short_term_lufs;
};

enum class report_verdict { none, met, not_met };  // none: the run has no target

// One file found by the run. A measured file has `result` and `profile`; a failed one has none
// and its `error` message instead.
struct report_file {
    std::string file;  // base name, as in the table
    std::optional<AnalysisResult> result;
    loudness_profile profile;
    report_verdict verdict = report_verdict::none;
    std::string verdict_reason;  // why a target was not met, shown with the badge
    std::string error;
};

// The whole run. The counts shown (found, measured, failed, met the target) are taken from
// `files`, so they cannot disagree with the table.
struct report_run {
    std::string started;  // local date and time of the run, as it is to be shown
    std::vector<std::string> folders;
    std::string ffmpeg_version;
    std::optional<report_target> target;
    std::vector<report_file> files;  // in the order of the table
};

// The page, as UTF-8. All text from the records is escaped, and bytes that are not valid UTF-8
// show as U+FFFD.
std::string render_html_report(const report_run& run);

// A time on the chart's axis and in captions: m:ss, or h:mm:ss from an hour on; whole seconds,
// rounded down.
std::string format_report_time(double seconds);

}  // namespace sonquill
