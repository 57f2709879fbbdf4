// The worker role: a copy of the program that a pool's coordinator starts, measuring the files it
// is sent and sending each outcome back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/analyze.h"
#include "measure/records.h"

namespace sonquill {

// The first argument of a process started as a pool worker. It begins with "--" and is no option
// of the command line, so a user's own command line holding it is a usage error anyway.
inline constexpr std::string_view worker_role_marker = "--sonquill-pool-worker";

// Whether the program was started as a pool worker: the role marker and the two pipe numbers.
bool is_worker_invocation(const std::vector<std::string>& args);

// Measures each path that arrives on the task pipe with analyze_file and sends the outcome back,
// one at a time, until the task pipe is closed; a group of tasks (worker_task::grouped_with_next)
// is measured together with analyze_files, its outcomes sent in the tasks' order. Returns the exit
// status.
int serve_worker_tasks(const std::vector<std::string>& args);

// Measures one file as the single-worker loop and a pool worker both do: analyze_audio_file, with
// the message of a failure kept on one line (make_one_line_error) and its full report kept for
// standard error. `settings`, `progress` and `streams` as analyze_audio_file takes them.
file_outcome analyze_file(const std::string& file_path, const measurement_settings& settings,
                          const progress_callback& progress = {},
                          const std::vector<int>& streams = {});

// Measures several files together as the single-worker loop and a pool worker both do:
// analyze_audio_files, each failure's message kept on one line as analyze_file keeps it, also in
// what `on_outcome` is told.
std::vector<file_outcome> analyze_files(const std::vector<std::string>& file_paths,
                                        const measurement_settings& settings,
                                        const group_progress_callback& progress = {},
                                        const outcome_callback& on_outcome = {});

// Files up to this size may be short enough to share one FFmpeg scan with others: their headers
// are read for their lengths and formats, and the loops hand out those of one format together.
inline constexpr std::int64_t short_file_bytes = 4 * 1024 * 1024;

// The key under which a file of that size, measuring its default stream, may be handed out with
// others (examine_for_shared_scan); nothing for a file measured alone.
std::optional<shared_scan_key> find_shared_scan_key(const std::string& path,
                                                    const std::vector<int>& streams,
                                                    std::int64_t size_bytes);

}  // namespace sonquill
