// Rounding figures as they are shown and stored.
#pragma once

namespace sonquill {

// Rounds to the nearest multiple of 0.1 from the exact binary value, a tie going to the even
// digit, as printing with one decimal does. Infinities stay as they are.
double round_to_tenth(double value);

// Rounds a time in seconds to the nearest millisecond.
double round_to_millisecond(double seconds);

}  // namespace sonquill
