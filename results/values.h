// How measured values (dB, LUFS, LU) are shown.
#pragma once

#include <string>

#include "measure/records.h"

namespace sonquill {

// Fixed-point with one decimal; negative infinity shows as "-inf".
std::string format_measured_value(double value);

// The line shown after a measured file's progress line:
// "  -> RMS:<rms_db> LUFS:<lufs> TP:<true_peak_db> LRA:<lra>".
std::string make_result_line(const AnalysisResult& result);

}  // namespace sonquill
