#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/time_text.h"

namespace sonquill {
namespace {

TEST(TimeText, FormatsDurationsAtEachPrecision) {
    struct sample {
        double seconds;
        const char* whole;  // time_precision::seconds
        const char* tenths;
        const char* tenths_below_a_minute;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<sample> samples{
        {0.0, "0:00", "0:00.0", "0:00.0"},
        {0.04, "0:00", "0:00.0", "0:00.0"},
        {0.05, "0:00", "0:00.1", "0:00.1"},  // halves go away from zero
        {0.5, "0:01", "0:00.5", "0:00.5"},
        {5.25, "0:05", "0:05.3", "0:05.3"},
        {22.6, "0:23", "0:22.6", "0:22.6"},
        {59.94, "1:00", "0:59.9", "0:59.9"},
        {59.96, "1:00", "1:00.0", "1:00"},  // the tenths round up to a whole minute
        {61.4, "1:01", "1:01.4", "1:01"},
        {200.0, "3:20", "3:20.0", "3:20"},
        {599.5, "10:00", "9:59.5", "10:00"},
        {3599.4, "59:59", "59:59.4", "59:59"},
        {3599.5, "1:00:00", "59:59.5", "1:00:00"},
        {3725.3, "1:02:05", "1:02:05.3", "1:02:05"},
        {36000.0, "10:00:00", "10:00:00.0", "10:00:00"},
        {360000.0, "100:00:00", "100:00:00.0", "100:00:00"},
        {-3.0, "0:00", "0:00.0", "0:00.0"},  // nothing to show below zero
        {nan, "0:00", "0:00.0", "0:00.0"},
    };
    for (const sample& s : samples) {
        EXPECT_EQ(format_duration(s.seconds), s.whole) << s.seconds;
        EXPECT_EQ(format_duration(s.seconds, time_precision::tenths), s.tenths) << s.seconds;
        EXPECT_EQ(format_duration(s.seconds, time_precision::tenths_below_a_minute),
                  s.tenths_below_a_minute)
            << s.seconds;
    }
}

}  // namespace
}  // namespace sonquill
