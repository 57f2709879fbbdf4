// Shell completion scripts and the manual page, made from the table of options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonquill {

// The shells --completion writes a script for: "bash", "zsh", "fish", "powershell".
std::vector<std::string> get_completion_shells();

// The completion script for one of those shells: the options with their help, and what each
// one's value can be (a preset, a format list, a file, a folder); the paths are files and
// folders.
std::string make_completion_script(std::string_view shell);

// The manual page, sonquill(1), in roff.
std::string make_manual_page();

}  // namespace sonquill
