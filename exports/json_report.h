// The run's results as JSON, for scripts.
#pragma once

#include <string>

#include "results/run_report.h"

namespace sonquill {

// One JSON object: the tool, FFmpeg's version line, the start, the elapsed time, the cores, the
// target (or null), every file, the albums for a run with albums, and the counts. Figures that are
// not finite are null. With a target a file's target_reason says why it misses it, as the target
// section does (null when it meets it).
std::string format_json_report(const run_report& report);

}  // namespace sonquill
