// The HTML report of a run: one self-contained page (inline CSS and SVG, no scripts, nothing
// fetched) with the run's particulars, a table of every file, a chart of short-term loudness per
// measured file and the files that failed. It opens offline in any browser and prints on A4.
#pragma once

#include <string>

#include "report/run_report.h"

namespace sonquill {

// The page, as UTF-8, made from the same records as the CSV and JSON exports: the run's
// particulars and counts, a table of every file, a chart per file measured with its loudness
// profile, and the failed files with their messages. The target and the reasons for a missed one
// are worded as in the target section. All text from the records is escaped, and bytes that are
// not valid UTF-8 show as U+FFFD.
std::string render_html_report(const run_report& run);

// A time on the chart's axis and in captions: m:ss, or h:mm:ss from an hour on; whole seconds,
// rounded down.
std::string format_report_time(double seconds);

}  // namespace sonquill
