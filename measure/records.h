// The plain records of a measurement: what a measured file gives, with no library handles, so
// that reporting and the worker pipes can use them without the machinery that produced them.
#pragma once

#include <optional>
#include <string>

namespace sonquill {

// The figures of one measured file, each rounded to one decimal (ties to even); rms_db is
// negative infinity for a signal whose RMS is zero. Plain values only: workers pass it back.
struct AnalysisResult {
    std::string file;  // base name of the measured path
    double rms_db = 0.0;
    double lufs = 0.0;
    double true_peak_db = 0.0;
    double lra = 0.0;
};

// What measuring one file gave: its result, or the message of the failure that stopped it.
struct file_outcome {
    std::optional<AnalysisResult> result;
    std::string error;  // when there is no result
};

struct LoudnessMetrics {
    double lufs = 0.0;
    double true_peak_db = 0.0;
    double lra = 0.0;  // never below 0.0
};

}  // namespace sonquill
