#include "util/time_text.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace sonquill {

namespace {

// Seconds since the epoch of a broken-down time read as if it were UTC.
long long get_seconds_as_utc(const std::tm& time) {
    using namespace std::chrono;
    const sys_days day{year{time.tm_year + 1900} / (time.tm_mon + 1) / time.tm_mday};
    return day.time_since_epoch().count() * 86400LL + time.tm_hour * 3600LL + time.tm_min * 60LL +
           time.tm_sec;
}

}  // namespace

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

std::string format_local_time_iso8601(std::time_t time) {
    const std::tm local = fmt::localtime(time);
    const long long offset_minutes =
        (get_seconds_as_utc(local) - get_seconds_as_utc(fmt::gmtime(time))) / 60;
    const long long magnitude = std::llabs(offset_minutes);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}{:02}:{:02}", local, offset_minutes < 0 ? '-' : '+',
                       magnitude / 60, magnitude % 60);
}

std::string format_utc_time_iso8601(std::int64_t nanoseconds_since_epoch) {
    using namespace std::chrono;
    const sys_time<nanoseconds> time{nanoseconds{nanoseconds_since_epoch}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> clock{time - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

std::optional<std::int64_t> parse_utc_time_iso8601(std::string_view text) {
    using namespace std::chrono;
    int year_number = 0;
    unsigned month_number = 0;
    unsigned day_number = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int used = 0;
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d%n", &year_number, &month_number,
                    &day_number, &hour, &minute, &second, &used) != 6 ||
        used != 19) {
        return std::nullopt;
    }
    std::int64_t fraction_ns = 0;
    std::size_t at = 19;
    if (at < copy.size() && copy[at] == '.') {
        std::int64_t scale = 100'000'000;
        for (++at; at < copy.size() && copy[at] >= '0' && copy[at] <= '9'; ++at) {
            fraction_ns += (copy[at] - '0') * scale;
            scale /= 10;
        }
    }
    const year_month_day date{year{year_number}, month{month_number}, day{day_number}};
    if (at + 1 != copy.size() || copy[at] != 'Z' || !date.ok() || hour > 23 || minute > 59 ||
        second > 60 || hour < 0 || minute < 0 || second < 0) {
        return std::nullopt;
    }
    const sys_seconds time = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
    return static_cast<std::int64_t>(time.time_since_epoch().count()) * 1'000'000'000 + fraction_ns;
}

}  // namespace sonquill
