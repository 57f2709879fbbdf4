// The report page's style sheet: layout for screen and A4 print, and every colour the page and
// its charts use, each defined once and reached through a class.
#pragma once

#include <string_view>

namespace sonquill {

std::string_view get_report_style_sheet();

// What a page with albums adds to the sheet: the album table's cells and the album charts' lines
// where a file begins. Apart, so that a page without albums carries none of it.
std::string_view get_album_style_sheet();

}  // namespace sonquill
