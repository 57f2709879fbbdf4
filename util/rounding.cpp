#include "util/rounding.h"

#include <cmath>
#include <limits>

namespace sonquill {

double round_to_tenth(double value) {
    // value * 10 is exact in the 64-bit significand of long double (53 + 4 bits are needed), so
    // nearbyint rounds the true product, ties to even; r / 10 is then the double nearest r/10.
    static_assert(std::numeric_limits<long double>::digits >= 64);
    if (!std::isfinite(value)) {
        return value;
    }
    const long double tenths = std::nearbyint(static_cast<long double>(value) * 10.0L);
    return static_cast<double>(tenths) / 10.0;
}

double round_to_millisecond(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

}  // namespace sonquill
