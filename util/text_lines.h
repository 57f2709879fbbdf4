// Text taken apart into lines.
#pragma once

#include <string_view>
#include <vector>

namespace sonquill {

// The lines of a text that hold something, each without its line break ("\n" or "\r\n") and its
// trailing blanks; the views point into `text`.
std::vector<std::string_view> split_nonblank_lines(std::string_view text);

}  // namespace sonquill
