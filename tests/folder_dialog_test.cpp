// The folder dialog shown when no paths are given: the messages, a missing toolkit, no display,
// and the real GTK dialog on a virtual X server (Xvfb), driven with xdotool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "os/folder_dialog.h"
#include "run/folder_selection.h"
#include "test_support.h"

namespace sonquill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::background_process;
using testing::scoped_temp_dir;

const std::string press_enter = "Press Enter to exit...";

TEST(FolderDialog, EveryOutcomeButAChoiceEndsWithItsMessage) {
    const folder_dialog_result missing =
        select_folder(folder_dialog_title, "libsonquill-no-such-toolkit.so.0");
    EXPECT_EQ(missing.status, folder_dialog_status::toolkit_missing);
    EXPECT_NE(missing.message.find("libsonquill-no-such-toolkit.so.0"), std::string::npos)
        << missing.message;

    struct sample {
        folder_dialog_result result;
        std::vector<std::string> lines;
    };
    const std::vector<sample> samples{
        {missing,
         {"ERROR: GTK 3 is required for GUI folder selection.",
          "Please install GTK 3 or use command line with folder path."}},
        {{folder_dialog_status::cancelled, "", ""}, {"No folder selected."}},
        {{folder_dialog_status::failed, "", "cannot open display :7"},
         {"ERROR: Failed to open folder selection dialog: cannot open display :7"}},
        {{folder_dialog_status::chosen, "/music", ""}, {}},
    };
    for (const auto& [result, lines] : samples) {
        EXPECT_EQ(get_folder_dialog_messages(result), lines) << result.message;
    }
}

TEST(FolderDialog, WithoutADisplayTheRunEndsWithTheReason) {
    struct sample {
        std::vector<std::string> display_env;
        std::string reason;
    };
    const std::vector<sample> samples{
        {{"-u", "DISPLAY"}, "cannot open display (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
        {{"DISPLAY=unix:/nonexistent/sonquill:0"},
         "cannot open display (DISPLAY=unix:/nonexistent/sonquill:0)"},
    };
    for (const auto& [display_env, reason] : samples) {
        std::vector<std::string> argv{"/usr/bin/env", "-u", "WAYLAND_DISPLAY"};
        argv.insert(argv.end(), display_env.begin(), display_env.end());
        argv.push_back(SONQUILL_BINARY);
        const process_output output = run_process(argv, 60s);
        EXPECT_EQ(output.exit_status, 0);
        EXPECT_EQ(output.standard_output,
                  "ERROR: Failed to open folder selection dialog: " + reason + "\n" + press_enter);
        EXPECT_EQ(output.standard_error, "");
    }
}

// The X server of one test, on a display number it picks itself (-displayfd) so that tests can
// run side by side.
class FolderDialogOnScreen : public ::testing::Test {
  protected:
    scoped_temp_dir scratch;
    background_process server;
    std::string display;

    void SetUp() override {
        std::string why;
        if (!start_server(why)) {
            GTEST_SKIP() << "Xvfb cannot start, so the dialog cannot be shown: " << why;
        }
    }

    void TearDown() override {
        if (server.pid > 0) {
            // A clean end removes the server's lock file and socket.
            ::kill(server.pid, SIGTERM);
            testing::wait_for_exit(server, 10s);
        }
    }

    bool start_server(std::string& why) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            why = "no pipe";
            return false;
        }
        // Keep the write end off descriptor 3, where the server is told to find it.
        const int write_end = fds[1] == 3 ? ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10) : fds[1];
        const std::string log = scratch / "xvfb.log";
        try {
            server = testing::start_background_process(
                {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, log,
                log, write_end);
        } catch (const std::exception& error) {
            why = error.what();
        }
        ::close(fds[1]);
        if (write_end != fds[1]) {
            ::close(write_end);
        }
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        while (server.pid > 0 && ::poll(&ready, 1, 30000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            why += testing::read_text_file(log);
            return false;
        }
        display = ":" + number;
        return true;
    }

    process_output run_xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/env", "DISPLAY=" + display, "xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, 30s);
    }

    // Visible windows whose name matches the pattern.
    std::vector<std::string> find_windows(const std::string& pattern) {
        return testing::split_lines(
            run_xdotool({"search", "--onlyvisible", "--name", pattern}).standard_output);
    }

    // Starts the program without paths, with HOME set to `home` so that the chooser's Home
    // shortcut leads there. `env` adds variables. The session bus named does not exist: GTK then
    // complains about it on every settings change, which must stay out of the console, and GDBus
    // starts no bus of its own (dbus-x11's autolaunch) that would outlive the test.
    background_process start_program(const std::string& home, const std::vector<std::string>& env) {
        std::vector<std::string> argv{"/usr/bin/env", "-u", "WAYLAND_DISPLAY", "-u",
                                      "XDG_RUNTIME_DIR"};
        argv.insert(argv.end(), {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                 "DISPLAY=" + display, "HOME=" + home});
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(SONQUILL_BINARY);
        return testing::start_background_process(argv, scratch / "out.txt", scratch / "err.txt");
    }

    // Waits until the dialog is on screen and returns its window, or an empty string when the
    // program ended or a minute passed first.
    std::string wait_for_dialog(background_process& program) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto windows = find_windows("^Select folder containing audio files$");
            if (!windows.empty()) {
                return windows.front();
            }
            if (testing::wait_for_exit(program, 250ms)) {
                return "";
            }
        }
        return "";
    }

    // Moves the pointer onto the dialog (focus follows the pointer without a window manager) and
    // types the keys, again while the window stays: a dialog that has just appeared may not take
    // input yet.
    void press_keys(const std::string& window, const std::vector<std::string>& keys) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            run_xdotool({"mousemove", "--window", window, "200", "200"});
            std::this_thread::sleep_for(300ms);
            for (const auto& key : keys) {
                run_xdotool({"key", "--clearmodifiers", key});
                std::this_thread::sleep_for(300ms);
            }
            for (int i = 0; i < 20; ++i) {
                if (find_windows("^Select folder containing audio files$").empty()) {
                    return;
                }
                std::this_thread::sleep_for(250ms);
            }
        }
    }

    std::string read_output() {
        return testing::read_text_file(scratch / "out.txt");
    }
    std::string read_errors() {
        return testing::read_text_file(scratch / "err.txt");
    }
};

TEST_F(FolderDialogOnScreen, ChosenFolderIsMeasured) {
    scoped_temp_dir folder;
    testing::write_test_audio(folder / "tone.wav", {{0.5}}, 1.0);
    // An ffmpeg in front of the real one that records which descriptors it inherited.
    const std::string bin = scratch / "bin";
    fs::create_directory(bin);
    testing::write_script(bin + "/ffmpeg",
                          "ls -l /proc/$$/fd >> \"$FD_REPORT\"\n"
                          "PATH=${PATH#*:} exec ffmpeg \"$@\"\n");
    const char* path = std::getenv("PATH");

    background_process program = start_program(
        folder.path.string(),
        {"PATH=" + bin + ":" + (path ? path : ""), "FD_REPORT=" + (scratch / "fds.txt")});
    const std::string window = wait_for_dialog(program);
    ASSERT_FALSE(window.empty()) << "no dialog appeared\n" << read_output() << read_errors();
    // The dialog is the only window with a name on screen: no main window shows.
    EXPECT_EQ(find_windows("."), std::vector<std::string>{window});

    press_keys(window, {"alt+Home", "Return"});
    const std::optional<int> status = testing::wait_for_exit(program, 180s);
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << read_output();
    EXPECT_EQ(*status, 0);

    const std::string output = read_output();
    EXPECT_TRUE(output.starts_with(std::string(87, '=') + "\nSonquill - WAV/FLAC/M4A")) << output;
    EXPECT_NE(output.find("\n1 audio files found.\n"), std::string::npos) << output;
    EXPECT_TRUE(std::regex_search(
        output,
        std::regex(R"(\nProcessing\.\.\. \(1/1\) tone\.wav\n  -> RMS:-9\.0 LUFS:-\d+\.\d )")))
        << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("\nLog file saved: " + folder.path.string() +
                                                     R"(/audio_analysis_log_\d{8}_\d{6}\.txt\n)")))
        << output;
    EXPECT_EQ(read_errors(), "");

    const std::string fds = testing::read_text_file(scratch / "fds.txt");
    EXPECT_FALSE(fds.empty());
    for (const std::string leaked : {"socket:", "anon_inode:", "/proc/"}) {
        EXPECT_EQ(fds.find(leaked), std::string::npos) << "FFmpeg inherited a descriptor:\n" << fds;
    }
}

TEST_F(FolderDialogOnScreen, EscapeEndsTheRunWithoutAFolder) {
    scoped_temp_dir home;
    background_process program = start_program(home.path.string(), {});
    const std::string window = wait_for_dialog(program);
    ASSERT_FALSE(window.empty()) << "no dialog appeared\n" << read_output() << read_errors();

    press_keys(window, {"Escape"});
    const std::optional<int> status = testing::wait_for_exit(program, 60s);
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << read_output();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(read_output(), "No folder selected.\n" + press_enter);
    EXPECT_EQ(read_errors(), "");
}

}  // namespace
}  // namespace sonquill
