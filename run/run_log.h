// The run log: every line the coordinator shows from the start of the analysis on, also written
// to a plain UTF-8 text file.
#pragma once

#include <string>

#include "os/file.h"
#include "run/live_status.h"

namespace sonquill {

struct run_log {
    unique_file file;  // null until setup_logging; stays open until the program ends
    std::string path;
    live_status status;  // the terminal's status line while files are measured; off otherwise
};

// "audio_analysis_log_" + local time as %Y%m%d_%H%M%S + ".txt".
std::string make_log_file_name();

// Opens (appending) or creates the log file in `output_dir` ("" is the current folder).
// Throws std::runtime_error naming the path when it cannot be opened.
run_log setup_logging(const std::string& output_dir);

// Writes the message and a line break to standard output, then the same line to the log, each
// flushed at once. A status line on the terminal gives way to it and is drawn again below it. Text
// that is not valid UTF-8 shows with U+FFFD in both.
void log_and_print(run_log& log, const std::string& message);

// Writes `text` (whole lines) to standard error. A status line on the terminal is erased first, so
// that the text neither runs into it nor is overwritten by its next redraw, and drawn again below.
void report_on_stderr(run_log& log, const std::string& text);

// Writes the message and a line break to standard output only.
void print_line(const std::string& message);

}  // namespace sonquill
