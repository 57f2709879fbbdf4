// Measuring files with a pool of worker processes, and the worker's side of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/measure.h"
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

// Measures `audio_files` with min(cores_to_use, file count) workers, all tasks submitted at once.
// Logs a progress line per file in order of completion, followed by its result line or, when the
// worker died or its outcome could not be read, an "Error processing " line; a replacement
// worker takes over the remaining tasks. Returns the results sorted by file name (stable).
std::vector<AnalysisResult> process_files_in_parallel(run_log& log,
                                                      const std::vector<std::string>& audio_files,
                                                      int cores_to_use);

// Messages on the pipes: a 4-byte little-endian length, then that many bytes. A task is the path's
// bytes; an outcome is one byte (0 nothing, 1 a result), and for a result the bit patterns of
// rms_db, lufs, true_peak_db and lra as 8-byte little-endian integers, then the file name's bytes.
std::string encode_task(std::string_view path);
std::string encode_outcome(const std::optional<AnalysisResult>& outcome);

// Removes one whole message from the front of `buffer` and returns its payload; nothing while the
// message is still incomplete. Throws std::runtime_error for a length no message can have.
std::optional<std::string> take_message(std::string& buffer);

// Throws std::runtime_error when the payload is not an outcome.
std::optional<AnalysisResult> decode_outcome(std::string_view payload);

}  // namespace sonquill
