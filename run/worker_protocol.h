// The bytes on the worker pool's pipes: tasks to a worker, outcomes back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "measure/records.h"

namespace sonquill {

// Messages on the pipes: a 4-byte little-endian length, then that many bytes. A task is the path's
// bytes; an outcome is one byte (0 nothing, 1 a result, 2 a failure), and for a result the bit
// patterns of rms_db, lufs, true_peak_db and lra as 8-byte little-endian integers, then the file
// name's bytes; for a failure, its message's bytes. A failure without a message is sent as nothing.
// Before its outcome a worker may send progress: one byte 3, then the percentage as one byte.
std::string encode_task(std::string_view path);
std::string encode_outcome(const std::optional<AnalysisResult>& outcome,
                           std::string_view failure = {});
std::string encode_progress(int percent);

// Removes one whole message from the front of `buffer` and returns its payload; nothing while the
// message is still incomplete. Throws std::runtime_error for a length no message can have.
std::optional<std::string> take_message(std::string& buffer);

// The percentage when the payload is progress, else nothing.
std::optional<int> decode_progress(std::string_view payload);

// Throws std::runtime_error when the payload is not an outcome.
file_outcome decode_outcome(std::string_view payload);

}  // namespace sonquill
