#include "report/values.h"

#include <fmt/format.h>

namespace sonquill {

std::string format_measured_value(double value) {
    return fmt::format("{:.1f}", value);
}

std::string make_result_line(const AnalysisResult& result) {
    return fmt::format("  -> RMS:{} LUFS:{} TP:{} LRA:{}", format_measured_value(result.rms_db),
                       format_measured_value(result.lufs),
                       format_measured_value(result.true_peak_db),
                       format_measured_value(result.lra));
}

}  // namespace sonquill
