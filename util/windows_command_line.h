// Quoting for a Windows command line. Windows passes a child one string, which the child's C
// runtime splits back into arguments by the rules CommandLineToArgvW follows; the quoting has to
// be their exact inverse or an argument with spaces, quotes or trailing backslashes arrives
// changed. Pure text work, so it is tested on every platform.
#pragma once

#include <string>
#include <vector>

namespace sonquill {

// One argument, quoted only when it needs to be.
std::string quote_windows_argument(const std::string& argument);

// All arguments joined with single spaces.
std::string make_windows_command_line(const std::vector<std::string>& arguments);

}  // namespace sonquill
