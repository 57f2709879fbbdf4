// The report page's style sheet: layout for screen and A4 print, and every colour the page and
// its charts use, each defined once and reached through a class.
#pragma once

#include <string_view>

namespace sonquill {

std::string_view get_report_style_sheet();

}  // namespace sonquill
