// The HTML report of a run: one self-contained page (inline CSS and SVG, no scripts, nothing
// fetched) with the run's particulars, a table of every file, a chart of short-term loudness per
// measured file and the files that failed. It opens offline in any browser and prints on A4.
// The charts are drawn in html/report_chart.h, the style sheet is html/report_style.h.
#pragma once

#include <string>

#include "results/run_report.h"

namespace sonquill {

// The page, as UTF-8, made from the same records as the CSV and JSON exports: the run's
// particulars and counts, a table of every file, a chart per file measured with its loudness
// profile, and the failed files with their messages. The target and the reasons for a missed one
// are worded as in the target section; a figure beyond what the target allows is marked by
// weight and a symbol. A run with albums adds a table of them after the files' and a chart per
// album, its files joined end to end, before the files' charts. All text from the records is
// escaped, and bytes that are not valid UTF-8 show as U+FFFD.
std::string render_html_report(const run_report& run);

// A file's duration, channels and sample rate as the table and the chart's caption show them:
// "1:35 · 2 channels · 48 kHz", and a DC offset beyond 1 % of full scale ("· DC offset 35.0 % of
// full scale on channel 1"); empty without a profile. For a file of several audio streams the
// ones measured come before the offset: "1:35 · 2 channels · 48 kHz · streams 1+2 of 4".
std::string describe_file_facts(const file_report& file);

}  // namespace sonquill
