// Choosing the folder to measure when the command line names no paths.
#pragma once

#include <string>
#include <vector>

#include "os/folder_dialog.h"

namespace sonquill {

inline constexpr const char* folder_dialog_title = "Select folder containing audio files";

// The lines that tell the user why the run ends after the folder dialog: one for a cancelled or
// failed dialog, two when the toolkit is missing, none when a folder was chosen.
std::vector<std::string> get_folder_dialog_messages(const folder_dialog_result& result);

}  // namespace sonquill
