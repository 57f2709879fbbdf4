// The bytes on the worker pool's pipes: tasks to a worker, outcomes back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/records.h"

namespace sonquill {

// What a worker is asked to do: measure the file at `path` with the settings given (its loudness
// profile or not, a one-channel file as dual mono or not), and the audio streams given (from 1;
// empty for the file's default one).
struct worker_task {
    std::string path;
    measurement_settings settings;
    std::vector<int> streams{};
    // The next task belongs to the same group: the worker waits for the group's last task and
    // measures them together (analyze_audio_files), sending their outcomes in the tasks' order.
    bool grouped_with_next = false;
};

// Messages on the pipes: a 4-byte little-endian length, then that many bytes. A task is one byte
// of flags (1 with the profile, 2 dual mono, 4 streams given, 8 grouped with the next task), with
// flag 4 the number of streams and each stream's number as one byte each, and the path's bytes. An
// outcome is one byte (0 nothing, 1 a result, 2 a failure, 4 a result with its profile); a result
// carries the bit patterns of rms_db, lufs, true_peak_db, lra and duration_seconds as 8-byte
// little-endian integers, the channel count and the sample rate as 4 bytes each, the format's and
// the stream's names each as a 4-byte length and its bytes, the file's count of audio streams as 4
// bytes, with a profile then the bit patterns of its six figures (maxima with their times, sample
// peak, duration), the history's length as 4 bytes and each point's seconds and lufs, then its two
// block histograms (momentary, short-term), each as its first bin (4 bytes), its number of bins (4
// bytes), each bin's count (8 bytes) and the energy sum's bit pattern, and last the file name's
// bytes; a failure carries its message's bytes. A failure without a message is sent as nothing.
// Before its outcome a worker may send progress: one byte 3, then the percentage as one byte.
std::string encode_task(const worker_task& task);
std::string encode_outcome(const file_outcome& outcome);
std::string encode_progress(int percent);

// Removes one whole message from the front of `buffer` and returns its payload; nothing while the
// message is still incomplete. Throws std::runtime_error for a length no message can have.
std::optional<std::string> take_message(std::string& buffer);

// The percentage when the payload is progress, else nothing.
std::optional<int> decode_progress(std::string_view payload);

// Throw std::runtime_error when the payload is not a task or not an outcome.
worker_task decode_task(std::string_view payload);
file_outcome decode_outcome(std::string_view payload);

}  // namespace sonquill
