// Measuring files with a pool of worker processes, and the worker's side of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/measure.h"
#include "measure/records.h"
#include "report/run_report.h"
#include "run/run_log.h"

namespace sonquill {

// The first argument of a process started as a pool worker. It begins with "--" and is no option
// of the command line, so a user's own command line holding it is a usage error anyway.
inline constexpr std::string_view worker_role_marker = "--sonquill-pool-worker";

// Whether the program was started as a pool worker: the role marker and the two pipe numbers.
bool is_worker_invocation(const std::vector<std::string>& args);

// The worker role: measures each path that arrives on the task pipe with analyze_audio_file and
// sends the outcome back, one at a time, until the task pipe is closed. Returns the exit status.
int serve_worker_tasks(const std::vector<std::string>& args);

// Measures one file as the single-worker loop and a pool worker both do: analyze_audio_file, with
// the message of a failure kept on one line (make_one_line_error) as well as reported in full,
// and the loudness profile when `with_profile` asks for it. `progress` as analyze_audio_file
// takes it.
file_outcome measure_file(const std::string& file_path, bool with_profile,
                          const progress_callback& progress = {});

// Measures `audio_files` with min(cores_to_use, file count) workers, all tasks submitted at once.
// Logs a progress line per file in order of completion, followed by its result line or, when the
// worker died or its outcome could not be read, an "Error processing " line; a replacement
// worker takes over the remaining tasks. A file with a record in `unchanged` (empty, or one place
// per file) goes to no worker: its progress line, ending " (unchanged)", and its result line come
// first. Returns a record for every file, measured or not, sorted by file name (stable, so files
// of the same name keep their order of completion).
std::vector<file_report> process_files_in_parallel(
    run_log& log, const std::vector<std::string>& audio_files, int cores_to_use, bool with_profile,
    const std::vector<std::optional<file_report>>& unchanged = {});

// The lines of a file whose stored record is taken: its progress line at `position` of `count`,
// ending " (unchanged)", and its result line.
void log_unchanged_file(run_log& log, std::size_t position, std::size_t count,
                        const file_report& file);

}  // namespace sonquill
