// The run log: every line the coordinator shows from the start of the analysis on, also written
// to a plain UTF-8 text file.
#pragma once

#include <string>

#include "os/file.h"
#include "util/expected.h"

namespace sonquill {

struct run_log {
    unique_file file;  // null until setup_logging; stays open until the program ends
    std::string path;
};

// "audio_analysis_log_" + local time as %Y%m%d_%H%M%S + ".txt".
std::string make_log_file_name();

// Opens (appending) or creates the log file in `output_dir` ("" is the current folder). Returns
// the error naming the path when it cannot be opened, or when what has the name is a symbolic link
// or no regular file (never written through).
expected<run_log, std::string> setup_logging(const std::string& output_dir);

}  // namespace sonquill
