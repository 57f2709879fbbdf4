// The run's output while its files are measured: the permanent lines, which go to the terminal
// and the run log alike, and the status line, which only the terminal shows and every permanent
// line makes way for.
#pragma once

#include <cstdio>
#include <string>

#include "run/live_status.h"
#include "run/run_log.h"

namespace sonquill {

struct run_output {
    run_log log;
    live_status status;  // the terminal's status line while files are measured; off otherwise
};

// From now on, every line meant for the console goes to standard error instead of standard
// output, which then carries an export alone ("--json -").
void move_console_to_stderr();

// Where console lines go: standard output, or standard error after move_console_to_stderr.
std::FILE* get_console_stream();

// Writes the message and a line break to the console stream, then the same line to the log, each
// flushed at once. A status line on the terminal gives way to it and is drawn again below it. Text
// that is not valid UTF-8 shows with U+FFFD in both, a control character as an escape ("\n",
// "\x1b"; escape_control_characters).
void log_and_print(run_output& output, const std::string& message);

// Writes `text` (whole lines) to standard error. A status line on the terminal is erased first, so
// that the text neither runs into it nor is overwritten by its next redraw, and drawn again below.
// Control characters other than its line breaks show as escapes.
void report_on_stderr(run_output& output, const std::string& text);

// Writes the message and a line break to the console stream only, escaped as log_and_print does.
void print_line(const std::string& message);

}  // namespace sonquill
