// Fixtures shared by the tests: scratch folders, generated audio, running the built program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>
#include <nlohmann/json.hpp>

#include "measure/analyze.h"
#include "os/process.h"
#include "util/unicode_path.h"

namespace sonquill::testing {

// A fresh folder under the system temporary directory, removed with everything in it.
struct scoped_temp_dir {
    std::filesystem::path path;
    scoped_temp_dir();
    scoped_temp_dir(const scoped_temp_dir&) = delete;
    scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;
    ~scoped_temp_dir();
    std::string operator/(const std::string& name) const {
        return utf8_from_path(path / path_from_utf8(name));
    }
};

void set_environment_variable(const std::string& name, const std::string& value);
void unset_environment_variable(const std::string& name);

// Sets an environment variable for the life of the object, restoring the old value after.
struct scoped_env {
    std::string name;
    std::string old_value;
    bool had_value = false;
    scoped_env(std::string name, const std::string& value);
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;
    ~scoped_env();
};

// A test that measures files: a folder to write them to, and a temporary directory of their own
// that every measurement must leave empty.
struct measure_fixture : ::testing::Test {
    scoped_temp_dir files;
    scoped_temp_dir temp;
    scoped_env tmpdir{"TMPDIR", temp.path.string()};
    scoped_env tmp{"TMP", temp.path.string()};  // what Windows' GetTempPath reads first

    // Measures one file as a worker does. The measurement writes nothing itself (its error report
    // is the caller's to write) and leaves no temporary file behind.
    file_outcome measure_file_outcome(const std::string& path, bool with_profile = false);
};

// One channel of a generated signal: a sine of `amplitude` (full scale 1.0) at `frequency` Hz
// plus a constant `offset`. An amplitude of 0 and offset 0 is digital silence.
struct channel_signal {
    double amplitude = 0.0;
    double frequency = 1000.0;
    double offset = 0.0;
};

// Writes interleaved samples (frames * channels) with libsndfile; `format` is a full SF_FORMAT_*
// value. Throws std::runtime_error when the file cannot be written.
void write_interleaved_audio(const std::string& path, const std::vector<double>& samples,
                             int channels, int sample_rate = 48000,
                             int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16);

// Names the speakers of a WAVE_FORMAT_EXTENSIBLE file being written, one channel for each bit of
// the WAVE channel mask `mask` (of its first 18 positions), in the mask's order; false when
// libsndfile refuses the map or the mask's bits are not the file's channel count.
bool set_speakers_by_mask(SNDFILE* file, int channels, std::uint32_t mask);

// A JSON export's entries ("files") by their file name.
std::map<std::string, nlohmann::json> read_json_entries(const std::string& path);

// Writes an audio file with libsndfile; `format` is a full SF_FORMAT_* value.
void write_test_audio(const std::string& path, const std::vector<channel_signal>& channels,
                      double seconds, int sample_rate = 48000,
                      int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16);

// Runs FFmpeg with `args` to make a fixture; a failure fails the test with FFmpeg's words.
void run_ffmpeg_or_fail(const std::vector<std::string>& args);

// FFmpeg's EBU R128 scan of a file, the reference that measured figures are held to: the figures
// of its summary, and the command that gave them, for a failure to quote.
struct ffmpeg_scan {
    std::string file;
    std::string command;  // as a shell takes it
    double integrated_lufs = 0.0;
    double loudness_range_lu = 0.0;
    double true_peak_dbtp = 0.0;
    double sample_peak_dbfs = 0.0;
    std::string summary;  // FFmpeg's summary as it printed it, for figures read otherwise
    // Each channel's true and sample peak as FFmpeg's last frame line (every 100 ms) gives them:
    // the largest up to that line. Empty for a file shorter than 100 ms, which has none.
    std::vector<double> frame_true_peaks;
    std::vector<double> frame_sample_peaks;
};

// Scans the file as it is with "ffmpeg -nostdin -nostats -i file:PATH -af
// ebur128=peak=sample+true:framelog=info -f null -", FFmpeg choosing the stream; `streams`, when
// given, is the front of a -filter_complex graph that picks the streams to scan and joins them
// ("[0:a:0]",
// "[0:a:0][0:a:1]amerge=inputs=2,"). A scan that fails or gives no summary fails the test with
// FFmpeg's words, and its figures are NaN, which nothing agrees with.
ffmpeg_scan scan_with_ffmpeg(const std::string& path, const std::string& streams = "");

// What ffprobe says of the file's first audio stream: its answer to "-show_entries ENTRIES" as
// JSON ({"streams": [...], "format": {...}}). A probe that fails fails the test.
nlohmann::json probe_with_ffprobe(const std::string& path, const std::string& entries);

enum class scan_figure { integrated_lufs, loudness_range_lu, true_peak_dbtp, sample_peak_dbfs };

// Whether `measured` is the scan's figure within `tolerance`. Both are shown to a tenth, so a
// tolerance of 0.1 admits one step of rounding, and 0 asks for the same figure. The failure says
// which file and figure, both values, and FFmpeg's command:
//   EXPECT_TRUE(agrees_with_ffmpeg(result->lufs, reference, scan_figure::integrated_lufs, 0.1));
::testing::AssertionResult agrees_with_ffmpeg(double measured, const ffmpeg_scan& reference,
                                              scan_figure figure, double tolerance);

// "file: PATH" and "reference: COMMAND" on lines of their own, for a comparison with a figure
// derived from the scan to add to its failure.
std::string describe_scan(const ffmpeg_scan& reference);

// The names of the run logs in `folder`.
std::vector<std::string> find_logs(const std::string& folder);

// How many files the process (0: this one) holds open in `folder`, named or not: a temporary
// file has no name there, so only its open descriptors tell it is there. On Windows, where a
// temporary file keeps its name until it is closed, this process's files in the folder.
int count_open_files_in(const std::string& folder, int pid = 0);

std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& text);

// POSIX only (test_support-posix.cpp) from here to find_program, apart from wait_for_text.

// Writes a shell script and makes it executable.
void write_script(const std::string& path, const std::string& body);

// Writes a stand-in ffmpeg into `folder` that hands every call to the real FFmpeg, except the
// calls for one file, which run `action` (shell text) instead. The environment picks the file:
//   PICK_NAME  the name a call's file argument ends in (FFmpeg decoding that file);
//   PICK_RATE  the sample rate of the WAV stream a loudness scan is fed. The stream's header comes
//              when that file's stream begins, so the action starts then, whatever order the
//              scans of files measured side by side were started in.
void write_ffmpeg_acting_on_one_file(const std::string& folder, const std::string& action);

// The action that adds the call's process id as a line to the file HANG_PID and never ends.
inline const std::string hang_action = "echo $$ >> \"$HANG_PID\"\nexec sleep 300\n";

// Runs the built sonquill with standard input from the null device. `path_prefix`, when given,
// is put first on PATH (a folder holding a stand-in ffmpeg); `working_dir` is where it starts.
process_output run_sonquill(const std::vector<std::string>& args,
                            const std::string& path_prefix = "",
                            const std::string& working_dir = "",
                            const std::map<std::string, std::string>& env = {});

// A child running in the background while the test drives it; killed and reaped when this goes
// away, so a failing test leaves nothing running.
struct background_process {
    int pid = -1;
    background_process() = default;
    background_process(background_process&& other) noexcept;
    background_process& operator=(background_process&& other) noexcept;
    ~background_process();
};

// Starts argv (argv[0] found through PATH) with standard input from the null device and standard
// output and standard error appended to the files named. `pass_fd`, when not -1, is handed to the
// child as descriptor 3. Throws std::system_error when it cannot be started.
background_process start_background_process(const std::vector<std::string>& argv,
                                            const std::string& output_path,
                                            const std::string& error_path, int pass_fd = -1);

// Waits up to `limit` for the child to end. Returns its exit status (minus the signal number when
// a signal ended it), or nothing when it is still running.
std::optional<int> wait_for_exit(background_process& process, std::chrono::milliseconds limit);

// A sonquill started in the background, in a process group of its own (as a shell starts a
// foreground job), standard input a pipe the test holds open, both outputs going to files.
// If the test leaves it running, the destructor kills the whole group and reaps it.
struct background_sonquill {
    int pid = -1;
    int stdin_write_fd = -1;
    std::string stdout_path;
    std::string stderr_path;
    background_sonquill() = default;
    background_sonquill(const background_sonquill&) = delete;
    background_sonquill& operator=(const background_sonquill&) = delete;
    ~background_sonquill();
};

// Starts it with `args`; `path_prefix` and `env` as for run_sonquill. The outputs go to files in
// `output_folder`.
void start_sonquill(background_sonquill& program, const std::vector<std::string>& args,
                    const std::string& output_folder, const std::string& path_prefix = "",
                    const std::map<std::string, std::string>& env = {});

// Waits up to `limit` for it to end and returns its exit code (minus the signal number when a
// signal ended it). At the limit the group is killed and the result is -SIGKILL.
int wait_for_sonquill(background_sonquill& program, std::chrono::milliseconds limit);

// Waits up to `limit` for a file to exist and hold `text`; true when it does.
bool wait_for_text(const std::string& path, const std::string& text,
                   std::chrono::milliseconds limit);

// True while a process with that id exists (a zombie counts).
bool process_exists(int pid);

// The full path of a program found through PATH, "" when there is none.
std::string find_program(const std::string& name);

// The lines of a text, without their line breaks.
std::vector<std::string> split_lines(const std::string& text);

// Names in a folder (not recursive).
std::vector<std::string> list_folder(const std::string& folder);

}  // namespace sonquill::testing
