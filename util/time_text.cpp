#include "util/time_text.h"

#include <cmath>

#include <fmt/format.h>

namespace sonquill {

std::string format_duration(double seconds, time_precision precision) {
    if (!(seconds > 0.0)) {
        seconds = 0.0;
    }
    const long long tenths = std::llround(seconds * 10.0);
    const bool with_tenths = precision == time_precision::tenths ||
                             (precision == time_precision::tenths_below_a_minute && tenths < 600);
    const long long whole = with_tenths ? tenths / 10 : std::llround(seconds);
    std::string text =
        whole >= 3600 ? fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60)
                      : fmt::format("{}:{:02}", whole / 60, whole % 60);
    if (with_tenths) {
        text += fmt::format(".{}", tenths % 10);
    }
    return text;
}

}  // namespace sonquill
