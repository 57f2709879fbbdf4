// The built program under the faults a user meets: interrupts, bad input, a full temporary
// directory, a hanging FFmpeg. Each run has a fresh TMPDIR that must be empty afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "test_support.h"

namespace sonquill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::scoped_temp_dir;
using testing::split_lines;
using testing::write_test_audio;

std::string find_log(const std::string& folder) {
    for (const auto& name : testing::list_folder(folder)) {
        if (name.starts_with("audio_analysis_log_")) {
            return folder + "/" + name;
        }
    }
    return "";
}

// No process of the group (the program, FFmpeg, anything FFmpeg started) is left.
bool group_is_gone(int group) {
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

// A stand-in ffmpeg that passes every call to the real one, except that its HANG_AT-th call
// after the version probe writes its process id to HANG_PID and then hangs. Only shell built-ins
// run between the two, so that a signal arriving then leaves no other process behind.
void write_hanging_ffmpeg(const std::string& folder) {
    const std::string real = testing::find_program("ffmpeg");
    ASSERT_FALSE(real.empty());
    testing::write_script(folder + "/ffmpeg",
                          "[ \"$1\" = -version ] && exit 0\n"
                          "count=$(cat \"$CALLS\" 2>/dev/null || echo 0)\n"
                          "count=$((count + 1))\n"
                          "echo \"$count\" > \"$CALLS\"\n"
                          "if [ \"$count\" = \"$HANG_AT\" ]; then\n"
                          "  echo $$ > \"$HANG_PID\"\n"
                          "  exec sleep 300\n"
                          "fi\n"
                          "exec '" +
                              real + "' \"$@\"\n");
}

TEST(Interrupt, SignalDuringAMeasurementCleansUpAndEndsWithItsStatus) {
    struct sample {
        int signal_number;
        bool whole_group;  // as Ctrl+C in a terminal reaches FFmpeg too
        std::string second_file;
        int exit_status;
    };
    const std::vector<sample> samples{
        {SIGINT, true, "b.wav", 130},    // FFmpeg's loudness scan is running
        {SIGTERM, false, "b.m4a", 143},  // FFmpeg's decode is running
    };
    for (const auto& [signal_number, whole_group, second_file, exit_status] : samples) {
        SCOPED_TRACE(second_file);
        scoped_temp_dir bin, dir, temp, out;
        write_hanging_ffmpeg(bin.path.string());
        write_test_audio(dir / "a.wav", {{0.5}}, 1.0);
        write_test_audio(dir / second_file, {{0.5}}, 1.0);
        const std::string hang_pid_file = out / "hang.pid";

        testing::background_sonquill program;
        testing::start_sonquill(program, {"--cores", "1", dir.path.string()}, out.path.string(),
                                bin.path.string(),
                                {{"TMPDIR", temp.path.string()},
                                 {"CALLS", out / "calls"},
                                 {"HANG_AT", "2"},
                                 {"HANG_PID", hang_pid_file}});
        const int group = program.pid;
        ASSERT_TRUE(testing::wait_for_text(hang_pid_file, "\n", 60s));
        const int ffmpeg_pid = std::stoi(testing::read_text_file(hang_pid_file));
        EXPECT_FALSE(testing::list_folder(temp.path.string()).empty());  // a temporary WAV

        ::kill(whole_group ? -group : group, signal_number);
        EXPECT_EQ(testing::wait_for_sonquill(program, 30s), exit_status);

        EXPECT_TRUE(testing::list_folder(temp.path.string()).empty()) << "temporary file left";
        EXPECT_FALSE(testing::process_exists(ffmpeg_pid)) << "FFmpeg left running";
        EXPECT_TRUE(group_is_gone(group));
        // No error report: an interrupt is not a failure of the file.
        EXPECT_EQ(testing::read_text_file(program.stderr_path), "");
        // The log holds every line shown from the start of the analysis up to the interrupt.
        const auto shown = split_lines(testing::read_text_file(program.stdout_path));
        ASSERT_GE(shown.size(), 7u);
        EXPECT_EQ(shown.back(), "Processing... (2/2) " + second_file);
        EXPECT_TRUE(shown[shown.size() - 2].starts_with("  -> RMS:-9.0 LUFS:"));
        const std::vector<std::string> logged(shown.begin() + 6, shown.end());
        EXPECT_EQ(split_lines(testing::read_text_file(find_log(dir.path.string()))), logged);
    }
}

TEST(Interrupt, CtrlCAtTheFinalPromptEndsTheWait) {
    scoped_temp_dir dir, temp, out;
    write_test_audio(dir / "a.wav", {{0.5}}, 1.0);
    testing::background_sonquill program;
    testing::start_sonquill(program, {"--cores=1", dir / "a.wav"}, out.path.string(), "",
                            {{"TMPDIR", temp.path.string()}});
    ASSERT_TRUE(testing::wait_for_text(program.stdout_path, "Press Enter to exit...", 60s));
    ::kill(-program.pid, SIGINT);
    EXPECT_EQ(testing::wait_for_sonquill(program, 10s), 130);
    const auto logged = split_lines(testing::read_text_file(find_log(dir.path.string())));
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[logged.size() - 2], "Total files processed: 1");
}

}  // namespace
}  // namespace sonquill
