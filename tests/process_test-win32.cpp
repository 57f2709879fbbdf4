// Child processes on Windows, with tests/process_helper-win32.cpp as the child.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "measure/ffmpeg_tool.h"
#include "os/process.h"
#include "os/win32_handle.h"
#include "os/win32_text.h"
#include "test_support.h"

namespace sonquill {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The helper is built beside the test program, whose folder SearchPathW looks in first.
const std::string helper = "process_helper";

// Wine 8 lets every inheritable handle through, whatever the handle list says.
bool is_running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

fs::path get_helper_path() {
    return fs::path(get_own_executable()).parent_path() / L"process_helper.exe";
}

TEST(WindowsProcess, CapturesLargeOutputOnBothStreamsSeparately) {
    // Megabytes on both pipes at once would dead-lock a reader that drains one after the other.
    const process_output output = run_process({helper, "write", "3000000", "2000000", "3"}, 60s);
    EXPECT_EQ(output.exit_status, 3);
    EXPECT_EQ(output.standard_output, std::string(3000000, 'o'));
    EXPECT_EQ(output.standard_error, std::string(2000000, 'e'));
}

TEST(WindowsProcess, ChildGetsNullInputAndNoOtherInheritableHandle) {
    testing::scoped_temp_dir dir;
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    const HANDLE file = CreateFileW(widen(dir / "held-open.txt").c_str(), GENERIC_WRITE, 0,
                                    &inheritable, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const process_output output =
        run_process({helper, "probe", std::to_string(reinterpret_cast<std::uintptr_t>(file))}, 60s);
    CloseHandle(file);
    EXPECT_EQ(output.exit_status, 0);
    if (is_running_under_wine()) {
        EXPECT_TRUE(output.standard_output.starts_with("stdin 0\n")) << output.standard_output;
    } else {
        EXPECT_EQ(output.standard_output, "stdin 0\nhandle closed\n");
    }
}

TEST(WindowsProcess, ArgumentsArriveUnchanged) {
    const std::vector<std::string> args{
        "", "two words", "quote\"inside", "trailing\\", "back\\\\\"slashes", "ä漢字-ß", "C:\\a b\\",
    };
    std::vector<std::string> argv{helper, "args"};
    argv.insert(argv.end(), args.begin(), args.end());
    const process_output output = run_process(argv, 60s);
    EXPECT_EQ(output.exit_status, 0);
    EXPECT_EQ(testing::split_lines(output.standard_output), args);
}

TEST(WindowsProcess, KillsAndReapsAChildAtItsLimit) {
    testing::scoped_temp_dir dir;
    const std::string pid_file = dir / "pid.txt";
    const auto start = std::chrono::steady_clock::now();
    try {
        // Generous: starting a process under Wine takes a while, the more so on a busy machine,
        // and the helper must get as far as writing its id.
        run_process({helper, "sleep", "60000", pid_file}, 10s);
        FAIL() << "expected a time-out";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("timed out after 10 seconds: process_helper"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    const std::string pid_text = testing::read_text_file(pid_file);
    ASSERT_FALSE(pid_text.empty()) << "the helper did not start in time";
    const HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid_text)));
    if (child != nullptr) {  // still known: it must have ended
        EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0);
        CloseHandle(child);
    }
}

TEST(WindowsProcess, FedChildIsReadWhileFedAndSpeaksForItselfWhenItStopsReading) {
    struct sample {
        std::vector<std::string> argv;
        bool read_everything;
        int exit_status;
        std::string standard_error;  // "" for the fed bytes themselves
    };
    // Megabytes into a child that echoes them on its standard error: feeding without reading
    // would dead-lock once both pipes are full. A child that ends early shows as one that
    // stopped reading.
    const std::vector<sample> samples{
        {{helper, "echo"}, true, 0, ""},
        {{helper, "refuse", "1000", "3"}, false, 3, "bad input\n"},
    };
    const std::string bytes(3'000'000, 'x');
    for (const auto& [argv, read_everything, exit_status, standard_error] : samples) {
        fed_process child = start_fed_process(argv, 60s);
        EXPECT_EQ(feed_process(child, bytes), read_everything) << argv[1];
        const process_output output = finish_fed_process(child);
        EXPECT_EQ(output.exit_status, exit_status) << argv[1];
        EXPECT_TRUE(output.standard_error == (standard_error.empty() ? bytes : standard_error))
            << argv[1];
    }
}

TEST(WindowsProcess, FedChildThatStopsReadingIsKilledAtItsLimit) {
    testing::scoped_temp_dir dir;
    const std::string pid_file = dir / "pid.txt";
    // As generous as above: the helper must get as far as writing its id.
    fed_process child = start_fed_process({helper, "sleep", "60000", pid_file}, 10s);
    try {
        feed_process(child, std::string(3'000'000, 'x'));
        FAIL() << "expected a time-out";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("timed out after 10 seconds: process_helper"),
                  std::string::npos)
            << error.what();
    }
    const std::string pid_text = testing::read_text_file(pid_file);
    ASSERT_FALSE(pid_text.empty()) << "the helper did not start in time";
    const HANDLE process =
        OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid_text)));
    if (process != nullptr) {  // still known: it must have ended
        EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
        CloseHandle(process);
    }
}

TEST(WindowsProcess, StreamedOutputComesWhole) {
    // Megabytes on both streams: the standard error is drained while the output is read.
    fed_process child = start_process({helper, "write", "3000000", "2000000", "0"}, 60s,
                                      process_streams{.input_fed = false, .output_streamed = true});
    std::string output;
    while (read_process_output(child, output)) {
    }
    const process_output rest = finish_fed_process(child);
    EXPECT_EQ(output, std::string(3'000'000, 'o'));
    EXPECT_EQ(rest.standard_output, "");
    EXPECT_EQ(rest.standard_error, std::string(2'000'000, 'e'));
}

TEST(WindowsProcess, MissingProgramIsNotFound) {
    try {
        run_process({"sonquill-no-such-program"}, 1s);
        FAIL() << "expected a start failure";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(WindowsProcess, ProbeJudgesStatusAndAbsence) {
    testing::scoped_temp_dir dir;
    const testing::scoped_env path("PATH", utf8_from_path(dir.path));
    EXPECT_EQ(check_ffmpeg_availability(), ffmpeg_availability::unavailable);  // missing
    fs::copy_file(get_helper_path(), dir.path / "ffmpeg.exe");
    {
        const testing::scoped_env action("STANDIN_ACTION", "exit:1");
        EXPECT_EQ(check_ffmpeg_availability(), ffmpeg_availability::unavailable);
    }
    {
        const testing::scoped_env action("STANDIN_ACTION", "sleep:60000");
        EXPECT_EQ(check_ffmpeg_availability(2s), ffmpeg_availability::unavailable);
    }
    const testing::scoped_env action("STANDIN_ACTION", "exit:0");
    EXPECT_EQ(check_ffmpeg_availability(), ffmpeg_availability::available);
}

}  // namespace
}  // namespace sonquill
