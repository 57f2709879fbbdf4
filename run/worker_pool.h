// Measuring files with a pool of worker processes, and the worker's side of it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/measure.h"
#include "measure/records.h"
#include "os/interrupt.h"
#include "report/run_report.h"
#include "run/run_log.h"

namespace sonquill {

// The first argument of a process started as a pool worker. It begins with "--" and is no option
// of the command line, so a user's own command line holding it is a usage error anyway.
inline constexpr std::string_view worker_role_marker = "--sonquill-pool-worker";

// Whether the program was started as a pool worker: the role marker and the two pipe numbers.
bool is_worker_invocation(const std::vector<std::string>& args);

// The worker role: measures each path that arrives on the task pipe with measure_file and
// sends the outcome back, one at a time, until the task pipe is closed. Returns the exit status.
int serve_worker_tasks(const std::vector<std::string>& args);

// Measures one file as the single-worker loop and a pool worker both do: measure_audio_file, with
// the message of a failure kept on one line (make_one_line_error) and its full report kept for
// standard error,
// and the loudness profile when `with_profile` asks for it. `dual_mono` and `progress` as
// measure_audio_file takes them.
file_outcome measure_file(const std::string& file_path, bool with_profile, bool dual_mono,
                          const progress_callback& progress = {});

// How long a busy worker may go without a word (a progress message or its outcome) before its
// file counts as stalled, as on a read from a network share that went away.
inline constexpr std::chrono::milliseconds worker_stall_limit{5 * 60 * 1000};

// The message a stalled file fails with, e.g. "Measurement stalled: no progress for 5 minutes".
std::string make_stall_message(std::chrono::milliseconds stall_limit);

// The files a batch got through, and the interrupt that ended it early, if one did. By then every
// worker, and every FFmpeg, has ended.
struct batch_outcome {
    std::vector<file_report> reports;
    std::optional<interrupted> stop;
};

// Measures `audio_files` with min(cores_to_use, file count) workers, all tasks submitted at once.
// Logs a progress line per file in order of completion, followed by its result line or, when the
// worker died, its outcome could not be read or it stalled for `stall_limit`, an
// "Error processing " line; a stalled worker is ended, and a replacement worker takes over the
// remaining tasks. A file with a record in `unchanged` (empty, or one place per file) goes to no
// worker: its progress line, ending " (unchanged)", and its result line come first. Returns a
// record for every file, measured or not, sorted by file name (stable, so files of the same name
// keep their order of completion); after an interrupt, for the files completed before it.
batch_outcome process_files_in_parallel(
    run_log& log, const std::vector<std::string>& audio_files, int cores_to_use, bool with_profile,
    bool dual_mono, const std::vector<std::optional<file_report>>& unchanged = {},
    std::chrono::milliseconds stall_limit = worker_stall_limit);

// The lines of a file whose stored record is taken: its progress line at `position` of `count`,
// ending " (unchanged)", and its result line.
void log_unchanged_file(run_log& log, std::size_t position, std::size_t count,
                        const file_report& file);

}  // namespace sonquill
