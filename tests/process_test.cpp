#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "measure/ffmpeg_tool.h"
#include "os/file.h"
#include "os/process.h"
#include "test_support.h"

namespace sonquill {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesLargeOutputOnBothStreamsSeparately) {
    // Megabytes on both pipes at once would dead-lock a reader that drains one after the other.
    const process_output output = run_process(
        {"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 3"}, 30s);
    EXPECT_EQ(output.exit_status, 3);
    EXPECT_EQ(output.standard_output.size(), 3000000u);
    EXPECT_EQ(output.standard_error.size(), 2000000u);
}

TEST(Process, ChildGetsNullInputAndNoInheritedDescriptors) {
    testing::scoped_temp_dir dir;
    const auto open_file = open_file_for_appending(dir / "held-open.txt");  // close-on-exec
    const process_output output = run_process({"sh", "-c", "cat; ls -l /proc/self/fd/"}, 30s);
    EXPECT_EQ(output.exit_status, 0);
    EXPECT_EQ(output.standard_output.find("held-open"), std::string::npos)
        << output.standard_output;
    EXPECT_NE(output.standard_output.find("0 -> /dev/null"), std::string::npos)
        << output.standard_output;
}

TEST(Process, KillsAndReapsAChildAtItsLimit) {
    const auto start = std::chrono::steady_clock::now();
    try {
        run_process({"sleep", "30"}, 300ms);
        FAIL() << "expected a time-out";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("timed out after 0.3 seconds: sleep 30"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(run_process({"sh", "-c", "pgrep -x -P $PPID sleep || true"}, 10s).standard_output,
              "");
}

TEST(Process, MissingProgramIsNotFound) {
    try {
        run_process({"sonquill-no-such-program"}, 1s);
        FAIL() << "expected a start failure";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(FfmpegTool, NormalisesLineEndsAndInvalidBytes) {
    EXPECT_EQ(normalise_tool_text("a\r\nb\rc\n\xFF"), "a\nb\nc\n\xEF\xBF\xBD");
}

TEST(FfmpegTool, ProbeJudgesStatusAndAbsence) {
    testing::scoped_temp_dir dir;
    const testing::scoped_env path("PATH", dir.path.string());
    EXPECT_EQ(check_ffmpeg_availability(), ffmpeg_availability::unavailable);  // missing
    testing::write_script(dir / "ffmpeg", "exit 1\n");
    EXPECT_EQ(check_ffmpeg_availability(), ffmpeg_availability::unavailable);
    testing::write_script(dir / "ffmpeg", "exec /bin/sleep 30\n");
    EXPECT_EQ(check_ffmpeg_availability(200ms), ffmpeg_availability::unavailable);
    testing::write_script(dir / "ffmpeg", "exit 0\n");
    EXPECT_EQ(check_ffmpeg_availability(), ffmpeg_availability::available);
}

}  // namespace
}  // namespace sonquill
