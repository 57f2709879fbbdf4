// The run's results as CSV, for spreadsheets.
#pragma once

#include <string>

#include "results/run_report.h"

namespace sonquill {

// UTF-8 with a byte-order mark, RFC 4180 quoting, CRLF line ends. One row per file in the order of
// `report.files`: path, file, status, the four figures as the table shows them and the five of the
// loudness profile (empty for a file that failed), the target columns when there is a target
// (met, gain, true peak after the gain, the target described in one cell and why the file misses
// it in the target section's words, empty when it meets it), the file's facts, the album's folder
// and three figures for a run with albums, whether the figures were reused from an earlier run
// (true or false), and the error.
std::string format_csv_report(const run_report& report);

}  // namespace sonquill
