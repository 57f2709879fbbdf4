// How measured values (dB, LUFS, LU) are shown.
#pragma once

#include <string>

namespace sonquill {

// Fixed-point with one decimal; negative infinity shows as "-inf".
std::string format_measured_value(double value);

}  // namespace sonquill
