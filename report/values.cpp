#include "report/values.h"

#include <fmt/format.h>

namespace sonquill {

std::string format_measured_value(double value) {
    return fmt::format("{:.1f}", value);
}

}  // namespace sonquill
