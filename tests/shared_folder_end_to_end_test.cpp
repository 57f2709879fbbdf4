// The built program in folders that other users may write to as well, and with writes that fail:
// no link of someone else's is written through, no temporary file can be swapped or left behind,
// nothing but a regular file is read, and a lost write is never reported as success.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "os/process.h"
#include "test_support.h"

namespace sonquill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text_file;
using testing::scoped_temp_dir;
using testing::write_test_audio;

template <typename Condition>
bool wait_until(Condition done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Runs the built program through a shell script that gets it as "$0" and its arguments as "$@".
process_output run_in_shell(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/bash", "-c", script, SONQUILL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, 120s);
}

// A second user, made once for the tests (root only); nothing when there can be none.
std::optional<uid_t> get_other_user(const std::string& name) {
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    // Tests run side by side may make it at once: the one that loses the lock on the user list
    // tries again.
    for (int attempt = 0; attempt < 20 && ::getpwnam(name.c_str()) == nullptr; ++attempt) {
        run_process({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name}, 30s);
        if (::getpwnam(name.c_str()) == nullptr) {
            std::this_thread::sleep_for(100ms);
        }
    }
    const passwd* entry = ::getpwnam(name.c_str());
    return entry ? std::optional<uid_t>(entry->pw_uid) : std::nullopt;
}

TEST(SharedFolder, OnlyTheUsersOwnLinksAreWrittenThrough) {
    const std::string other_name = "sonquill-other";
    const std::optional<uid_t> other = get_other_user(other_name);
    if (!other) {
        GTEST_SKIP() << "needs root to make a second user";
    }
    scoped_temp_dir shared, home, logs;
    fs::permissions(shared.path, fs::perms::all | fs::perms::sticky_bit);
    write_test_audio(shared / "a.wav", {{0.5}}, 1.0);
    testing::write_text_file(home / "bashrc", "secret\n");

    struct link_case {
        std::string option;
        std::string target;  // in home
        bool planted;        // the other user's link, else the runner's own
    };
    const std::vector<link_case> cases{
        {"--csv", "bashrc", true},
        {"--report", "bashrc", true},
        {"--update", "dangling.json", true},  // leads nowhere: would create the file
        {"--csv", "own.csv", false},          // the user's own link to a share: written through
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.option + " " + c.target);
        const std::string link = shared / "results.out";
        fs::remove(link);
        fs::create_symlink(home / c.target, link);
        if (c.planted) {
            ASSERT_EQ(::lchown(link.c_str(), *other, static_cast<gid_t>(-1)), 0);
        }
        const process_output output = run_in_shell(
            "exec \"$0\" \"$@\"",
            {"--no-pause", "--log-dir", logs.path.string(), c.option, link, shared.path.string()});
        if (!c.planted) {
            EXPECT_EQ(output.exit_status, 0) << output.standard_error;
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_TRUE(read_text_file(home / "own.csv").find("integrated_lufs") !=
                        std::string::npos);
            continue;
        }
        EXPECT_EQ(output.exit_status, 3);
        const std::string what = c.option == "--csv"      ? "CSV file"
                                 : c.option == "--report" ? "HTML report file"
                                                          : "JSON file";
        EXPECT_NE(output.standard_error.find(fmt::format(
                      "ERROR: The {} was not written: Cannot write {}: the symbolic link {} "
                      "belongs to {}, neither you nor its folder's owner\n",
                      what, link, link, other_name)),
                  std::string::npos)
            << output.standard_error;
        EXPECT_EQ(output.standard_output.find("Processing"), std::string::npos);
        EXPECT_EQ(read_text_file(home / "bashrc"), "secret\n");
        EXPECT_FALSE(fs::exists(home / "dangling.json"));
    }

    // Logs of the next seconds' names put there by the other user, writable by all, with lines of
    // their own: the run's log takes the next free name and the forged lines stay apart.
    std::vector<std::string> forged;
    const std::time_t now = std::time(nullptr);
    for (int second = 0; second < 5; ++second) {
        const std::string name =
            fmt::format("audio_analysis_log_{:%Y%m%d_%H%M%S}.txt", fmt::localtime(now + second));
        forged.push_back(shared / name);
        testing::write_text_file(forged.back(), "Processing... (1/1) a.wav\n");
        ASSERT_EQ(::chown(forged.back().c_str(), *other, static_cast<gid_t>(-1)), 0);
        ::chmod(forged.back().c_str(), 0666);
    }
    const process_output output =
        run_in_shell("exec \"$0\" \"$@\"", {"--no-pause", shared.path.string()});
    EXPECT_EQ(output.exit_status, 0) << output.standard_error;
    const std::size_t at = output.standard_error.find(" belongs to another user: the run log is ");
    ASSERT_NE(at, std::string::npos) << output.standard_error;
    const std::string log_path = output.standard_error.substr(
        at + std::string(" belongs to another user: the run log is ").size());
    EXPECT_TRUE(log_path.ends_with("_1.txt\n")) << log_path;
    EXPECT_TRUE(read_text_file(log_path.substr(0, log_path.size() - 1)).starts_with("Analysis"));
    for (const std::string& path : forged) {
        EXPECT_EQ(read_text_file(path), "Processing... (1/1) a.wav\n") << path;
    }
}

TEST(SharedFolder, FailingWritesEndWithStatusThree) {
    scoped_temp_dir music, out;
    write_test_audio(music / "a.wav", {{0.5}}, 1.0);
    struct write_case {
        std::string name;
        std::string script;
        std::vector<std::string> options;
        std::string message;
    };
    const std::vector<write_case> cases{
        {"full disk",
         "exec \"$0\" \"$@\" >/dev/full",
         {"--json", "-"},
         "ERROR: The JSON file was not written: Cannot write to standard output: No space left "
         "on device\n"},
        {"closed",
         "exec \"$0\" \"$@\" >&-",
         {"--json", "-"},
         "ERROR: The JSON file was not written: Cannot write to standard output: it is closed\n"},
        // The reader gone: the export to a file is written all the same.
        {"broken pipe",
         "\"$0\" \"$@\" | true; exit ${PIPESTATUS[0]}",
         {"--csv", "-", "--json", out / "kept.json"},
         "ERROR: The CSV file was not written: Cannot write to standard output: Broken pipe\n"},
        {"log",
         "ulimit -f 0; exec \"$0\" \"$@\"",
         {},
         " could not be written to its end: File too large\n"},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--no-pause", "--log-dir", out.path.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(music.path.string());
        const process_output output = run_in_shell(c.script, args);
        EXPECT_EQ(output.exit_status, 3) << output.standard_error;
        EXPECT_TRUE(output.standard_error.ends_with(c.message)) << output.standard_error;
    }
    EXPECT_TRUE(read_text_file(out / "kept.json").find("integrated_lufs") != std::string::npos);
}

// The worker ids of a running program: the processes whose parent it is.
std::vector<int> find_children(int parent) {
    std::vector<int> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = read_text_file(entry.path().string() + "/stat");
        const std::size_t end = stat.rfind(')');
        int ppid = 0;
        if (end != std::string::npos &&
            std::sscanf(stat.c_str() + end + 1, " %*c %d", &ppid) == 1 && ppid == parent) {
            children.push_back(std::stoi(name));
        }
    }
    return children;
}

TEST(SharedFolder, AKilledWorkerLeavesNoSpill) {
    scoped_temp_dir music, out, temp;
    // Ogg Vorbis is decoded once and spilled; long enough to be caught at it.
    testing::run_ffmpeg_or_fail(
        {"-f", "lavfi", "-i", "anoisesrc=color=pink:duration=600:amplitude=0.2:seed=4", "-ac", "2",
         "-c:a", "libvorbis", "-q:a", "0", "file:" + (music / "a.ogg")});
    write_test_audio(music / "b.wav", {{0.5}}, 1.0);
    testing::background_sonquill program;
    testing::start_sonquill(
        program, {"--no-pause", "--cores", "2", "--formats", "ogg,wav", music.path.string()},
        out.path.string(), "", {{"TMPDIR", temp.path.string()}});
    int spilling = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const int child : find_children(program.pid)) {
                if (testing::count_open_files_in(temp.path.string(), child) > 0) {
                    spilling = child;
                }
            }
            return spilling != 0;
        },
        60s));
    ::kill(spilling, SIGKILL);
    EXPECT_TRUE(testing::list_folder(temp.path.string()).empty());
    EXPECT_EQ(testing::wait_for_sonquill(program, 120s), 5);
    EXPECT_TRUE(testing::list_folder(temp.path.string()).empty()) << "temporary file left";
}

TEST(SharedFolder, AFifoInPlaceOfAFileFailsItAndSigtermEndsTheRun) {
    // The stand-in swaps the third file for a FIFO while the first is decoded: with one worker
    // the file measured ahead opens it and must not wait for a writer. The second is too large to
    // be handed out with the third, which is then measured ahead only once the first has ended.
    scoped_temp_dir bin, music, out;
    testing::run_ffmpeg_or_fail(
        {"-f", "lavfi", "-i", "sine=duration=2", "file:" + (music / "a.m4a")});
    write_test_audio(music / "b.wav", {{0.5}}, 50.0);
    write_test_audio(music / "c.wav", {{0.5}}, 1.0);
    testing::write_ffmpeg_acting_on_one_file(bin.path.string(),
                                             "rm -f \"$MUSIC/c.wav\"; mkfifo \"$MUSIC/c.wav\"\n");
    const process_output output = run_process(
        {"/usr/bin/env", "PATH=" + bin.path.string() + ":" + std::getenv("PATH"), "PICK_NAME=a.m4a",
         "MUSIC=" + music.path.string(), SONQUILL_BINARY, "--no-pause", "--cores", "1", "--log-dir",
         out.path.string(), music.path.string()},
        60s);
    EXPECT_EQ(output.exit_status, 5) << output.standard_error;
    EXPECT_NE(output.standard_error.find("c.wav - Not a regular file"), std::string::npos)
        << output.standard_error;

    // A FIFO that FFmpeg itself opens blocks FFmpeg, not the run: SIGTERM ends it at once.
    fs::remove(music / "c.wav");
    fs::remove(music / "b.wav");
    testing::write_ffmpeg_acting_on_one_file(
        bin.path.string(),
        "rm -f \"$MUSIC/a.m4a\"; mkfifo \"$MUSIC/a.m4a\"\necho started > \"$STARTED\"\n");
    testing::run_ffmpeg_or_fail(
        {"-y", "-f", "lavfi", "-i", "sine=duration=2", "file:" + (music / "a.m4a")});
    testing::background_sonquill program;
    testing::start_sonquill(
        program, {"--no-pause", "--cores", "1", music.path.string()}, out.path.string(),
        bin.path.string(),
        {{"PICK_NAME", "a.m4a"}, {"MUSIC", music.path.string()}, {"STARTED", out / "started"}});
    ASSERT_TRUE(testing::wait_for_text(out / "started", "started", 60s));
    std::this_thread::sleep_for(200ms);
    const auto sent = std::chrono::steady_clock::now();
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(testing::wait_for_sonquill(program, 30s), 143);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
}

}  // namespace
}  // namespace sonquill

namespace sonquill {
namespace {

// One folder given twice (as it is and by its absolute path), a path mistyped, a subfolder that
// cannot be listed and two Latin-1 names, measured twice with --update: every path is accounted
// for, every file once, and the two names stay apart and are found again.
TEST(SharedFolder, EveryPathIsAccountedForAndNamesKeepTheirBytes) {
    scoped_temp_dir music, out;
    fs::permissions(music.path, fs::perms::all);
    write_test_audio(music.path.string() + "/\xe9.wav", {{0.5}}, 1.0);
    write_test_audio(music.path.string() + "/\xe8.wav", {{0.25}}, 1.0);
    fs::create_directory(music.path / "locked");
    write_test_audio(music / "locked/hidden.wav", {{0.5}}, 1.0);
    fs::permissions(music.path / "locked", fs::perms::owner_all);
    fs::permissions(out.path, fs::perms::all);
    // Root reads every folder: the run is then made by the second user, who cannot.
    std::vector<std::string> as_user;
    if (::geteuid() == 0) {
        const std::optional<uid_t> other = get_other_user("sonquill-other");
        if (!other) {
            GTEST_SKIP() << "no second user to run as";
        }
        as_user = {"setpriv", "--reuid=" + std::to_string(*other),
                   "--regid=" + std::to_string(*other), "--clear-groups"};
    }
    const std::string json = out / "run.json";
    std::vector<std::string> args = as_user;
    args.insert(args.end(), {SONQUILL_BINARY, "--no-pause", "--recursive", "--log-dir",
                             out.path.string(), "--update", json, music.path.string(),
                             fs::relative(music.path).string(), music / "ep01.wav"});
    for (const int run : {1, 2}) {
        SCOPED_TRACE(run);
        const process_output output = run_process(args, 120s);
        EXPECT_EQ(output.exit_status, 5) << output.standard_error;
        EXPECT_NE(output.standard_error.find("Not found: " + (music / "ep01.wav") + "\n"),
                  std::string::npos)
            << output.standard_error;
        EXPECT_NE(output.standard_error.find("Cannot read folder: " + (music / "locked") +
                                             ": Permission denied\n"),
                  std::string::npos)
            << output.standard_error;
        EXPECT_NE(output.standard_output.find("2 audio files found."), std::string::npos);
        EXPECT_NE(output.standard_output.find("\\xe9.wav"), std::string::npos);
        EXPECT_NE(output.standard_output.find("\\xe8.wav"), std::string::npos);
        EXPECT_EQ(output.standard_output.find("\xef\xbf\xbd"), std::string::npos);
        for (const std::string name : {"\\xe9.wav", "\\xe8.wav"}) {
            EXPECT_EQ(output.standard_output.find(name + " (unchanged)") != std::string::npos,
                      run == 2)
                << output.standard_output;
        }
    }
    const std::string exported = read_text_file(json);
    EXPECT_NE(exported.find("\"path_bytes\""), std::string::npos);
}

}  // namespace
}  // namespace sonquill

namespace sonquill {
namespace {

TEST(SharedFolder, AFileWrittenWhileItIsMeasuredFailsAndIsMeasuredAgain) {
    // The stand-in appends to the file as FFmpeg starts decoding it: after it was looked at,
    // before its figures are done.
    scoped_temp_dir bin, music, out;
    testing::run_ffmpeg_or_fail(
        {"-f", "lavfi", "-i", "sine=duration=2", "file:" + (music / "a.m4a")});
    testing::write_ffmpeg_acting_on_one_file(bin.path.string(),
                                             "[ -e \"$ONCE\" ] || { : > \"$ONCE\"; printf x >> "
                                             "\"$MUSIC/a.m4a\"; }\n");
    const std::string json = out / "run.json";
    for (const int run : {1, 2}) {
        SCOPED_TRACE(run);
        const process_output output =
            run_process({"/usr/bin/env", "PATH=" + bin.path.string() + ":" + std::getenv("PATH"),
                         "PICK_NAME=a.m4a", "MUSIC=" + music.path.string(),
                         "ONCE=" + (out / "once"), SONQUILL_BINARY, "--no-pause", "--log-dir",
                         out.path.string(), "--update", json, music.path.string()},
                        60s);
        if (run == 1) {
            EXPECT_EQ(output.exit_status, 5) << output.standard_error;
            EXPECT_NE(output.standard_error.find("a.m4a - Changed while being measured"),
                      std::string::npos)
                << output.standard_error;
        } else {
            EXPECT_EQ(output.exit_status, 0) << output.standard_error;
            EXPECT_NE(output.standard_output.find("  -> "), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace sonquill
