// Times as people read them: durations on a clock face and moments in ISO 8601.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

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

// "2026-12-15T10:37:47+01:00": local time with the offset from UTC.
std::string format_local_time_iso8601(std::time_t time);

// "2026-12-15T09:37:47.123456789Z": nanoseconds since 1970-01-01 00:00 UTC, in UTC. Every digit
// of the fraction is kept, so that two times differ in text whenever they differ at all.
std::string format_utc_time_iso8601(std::int64_t nanoseconds);

// The nanoseconds since 1970 of a time as format_utc_time_iso8601 writes it (any number of digits
// of the fraction, none included); nothing for any other text.
std::optional<std::int64_t> parse_utc_time_iso8601(std::string_view text);

}  // namespace sonquill
