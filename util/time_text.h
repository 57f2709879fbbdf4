// Times as people read them: durations on a clock face and moments in ISO 8601.
#pragma once

#include <string>

namespace sonquill {

enum class time_precision {
    seconds,                // "3:20", "1:02:05"
    tenths,                 // "0:22.6", "3:20.0", "1:02:05.3"
    tenths_below_a_minute,  // "0:22.6", then whole seconds from 1:00 on
};

// A duration as minutes and seconds, from an hour on as hours, minutes and seconds, rounded to
// the precision asked for (halves away from zero). A negative duration, or one that is not a
// number, reads as nothing: "0:00".
std::string format_duration(double seconds, time_precision precision = time_precision::seconds);

}  // namespace sonquill
