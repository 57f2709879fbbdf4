// Reading the figures out of the report that FFmpeg's ebur128 filter writes to standard error.
#pragma once

#include <string_view>

namespace sonquill {

// Each returns the number of the last match of the first of its patterns that matches anywhere
// in `output`, or throws std::runtime_error with the value's own message when none does.
// A pattern is: label, optional white space, number ([+-]digits[.digits]), optional white space,
// unit; labels and units are case-sensitive.
double extract_lufs_from_ffmpeg(std::string_view output);
double extract_true_peak_from_ffmpeg(std::string_view output);
// Never below 0.0; -0.0 also gives 0.0.
double extract_lra_from_ffmpeg(std::string_view output);

}  // namespace sonquill
