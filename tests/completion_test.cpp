// The completion scripts loaded in the shells themselves, and the manual page rendered by groff.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "results/targets.h"
#include "run/command_line.h"
#include "run/completion.h"
#include "run/discovery.h"
#include "test_support.h"

namespace sonquill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::scoped_temp_dir;

std::set<std::string> to_set(const std::vector<std::string>& lines) {
    return std::set<std::string>(lines.begin(), lines.end());
}

std::vector<std::string> get_preset_names() {
    std::vector<std::string> names;
    for (const delivery_target& preset : get_target_presets()) {
        names.push_back(preset.name);
    }
    return names;
}

// A folder to complete names in: a file, an audio file and a subfolder.
struct completion_folder {
    scoped_temp_dir dir;
    completion_folder() {
        testing::write_text_file(dir / "notes.txt", "");
        testing::write_text_file(dir / "take.wav", "");
        fs::create_directory(dir.path / "sub");
    }
};

// Runs the program for a script and checks that it ends at once, without the banner or the
// FFmpeg probe: the stand-in ffmpeg first on PATH notes every call.
std::string get_script(const std::string& shell) {
    scoped_temp_dir bin;
    testing::write_script(bin / "ffmpeg", "echo called >> \"$0.calls\"\n");
    const process_output output = testing::run_sonquill({"--completion", shell}, bin.path.string());
    EXPECT_EQ(output.exit_status, 0) << output.standard_error;
    EXPECT_EQ(output.standard_error, "");
    EXPECT_FALSE(fs::exists(bin / "ffmpeg.calls")) << "FFmpeg was probed";
    EXPECT_EQ(output.standard_output, make_completion_script(shell));
    return output.standard_output;
}

TEST(Completion, UnknownShellIsAUsageErrorThatListsTheKnownOnes) {
    const process_output output = testing::run_sonquill({"--completion", "tcsh"});
    EXPECT_EQ(output.exit_status, 2);
    EXPECT_EQ(output.standard_output, "");
    EXPECT_NE(output.standard_error.find("sonquill: error: argument --completion: invalid choice: "
                                         "'tcsh' (choose from 'bash', 'zsh', 'fish', "
                                         "'powershell')"),
              std::string::npos)
        << output.standard_error;
}

TEST(Completion, BashCompletesOptionsTheirValuesAndPaths) {
    const std::string bash = testing::find_program("bash");
    if (bash.empty()) {
        GTEST_SKIP() << "no bash";
    }
    scoped_temp_dir work;
    testing::write_text_file(work / "sonquill.bash", get_script("bash"));
    const completion_folder files;
    const std::string dir = files.dir.path.string();
    const struct {
        std::vector<std::string> words;  // the command line, the last word being completed
        std::vector<std::string> expected;
    } cases[] = {
        {{"--target", ""}, get_preset_names()},
        {{"--target", "ebu"}, {"ebu-r128", "ebu-r128-s1", "ebu-r128-production"}},
        {{"--target", "=", "ebu"},
         {"ebu-r128", "ebu-r128-s1", "ebu-r128-production"}},  // --target=ebu
        {{"--target=ebu"},
         {"--target=ebu-r128", "--target=ebu-r128-s1",
          "--target=ebu-r128-production"}},  // "=" not a break
        {{"--formats", "mp3,fl"}, {"mp3,flac"}},
        {{"--formats", "og"}, {"oga", "ogg"}},
        {{"--streams", ""}, {"default", "all"}},
        {{"--streams", "a"}, {"all"}},
        {{"--completion", ""}, {"bash", "zsh", "fish", "powershell"}},
        {{"--tar"}, {"--target", "--target-lufs"}},
        {{"--log-dir", dir + "/"}, {dir + "/sub"}},
        {{"--csv", dir + "/"}, {dir + "/notes.txt", dir + "/take.wav", dir + "/sub"}},
        {{"--update", dir + "/n"}, {dir + "/notes.txt"}},
        {{dir + "/"}, {dir + "/notes.txt", dir + "/take.wav", dir + "/sub"}},
        {{"--cores", ""}, {}},
        {{"--title", ""}, {}},
        {{"--", "--t"}, {}},  // after "--" a path, and there is no such file
    };
    for (const auto& c : cases) {
        std::string words = "sonquill";
        for (const std::string& word : c.words) {
            words += " '" + word + "'";
        }
        const process_output output =
            run_process({bash, "--norc", "--noprofile", "-c",
                         "source \"$1\" && COMP_WORDS=(" + words +
                             ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _sonquill; "
                             "printf '%s\\n' \"${COMPREPLY[@]}\"",
                         "bash", work / "sonquill.bash"},
                        60s);
        std::vector<std::string> offered = testing::split_lines(output.standard_output);
        offered.erase(std::remove(offered.begin(), offered.end(), ""), offered.end());
        EXPECT_EQ(to_set(offered), to_set(c.expected)) << words << "\n" << output.standard_error;
    }
    const process_output registered =
        run_process({bash, "--norc", "--noprofile", "-c", "source \"$1\" && complete -p sonquill",
                     "bash", work / "sonquill.bash"},
                    60s);
    EXPECT_EQ(registered.standard_output, "complete -F _sonquill sonquill\n")
        << registered.standard_error;
}

TEST(Completion, FishCompletesOptionsTheirValuesAndPaths) {
    const std::string fish = testing::find_program("fish");
    if (fish.empty()) {
        GTEST_SKIP() << "no fish";
    }
    scoped_temp_dir work;
    testing::write_text_file(work / "sonquill.fish", get_script("fish"));
    const completion_folder files;
    const std::string dir = files.dir.path.string();
    const struct {
        std::string line;
        std::vector<std::string> expected;  // the candidates, without their descriptions
    } cases[] = {
        {"sonquill --target ", get_preset_names()},
        {"sonquill --target=ebu",
         {"--target=ebu-r128", "--target=ebu-r128-s1", "--target=ebu-r128-production"}},
        {"sonquill --formats mp3,fl", {"mp3,flac"}},
        {"sonquill --completion ", {"bash", "zsh", "fish", "powershell"}},
        {"sonquill --tar", {"--target", "--target-lufs"}},
        {"sonquill --log-dir " + dir + "/", {dir + "/sub/"}},
        {"sonquill --json " + dir + "/", {dir + "/notes.txt", dir + "/take.wav", dir + "/sub/"}},
        {"sonquill " + dir + "/", {dir + "/notes.txt", dir + "/take.wav", dir + "/sub/"}},
        {"sonquill --cores ", {}},
    };
    for (const auto& c : cases) {
        const process_output output =
            run_process({fish, "--no-config", "-c", "source $argv[1]; complete -C $argv[2]",
                         work / "sonquill.fish", c.line},
                        60s);
        std::vector<std::string> offered;
        for (const std::string& line : testing::split_lines(output.standard_output)) {
            if (!line.empty()) {
                offered.push_back(line.substr(0, line.find('\t')));
            }
        }
        EXPECT_EQ(to_set(offered), to_set(c.expected)) << c.line << "\n" << output.standard_error;
    }
    // Every option is there with its help.
    const process_output options =
        run_process({fish, "--no-config", "-c", "source $argv[1]; complete -C 'sonquill --'",
                     work / "sonquill.fish"},
                    60s);
    EXPECT_NE(options.standard_output.find("--csv\tWrite the results to a CSV file\n"),
              std::string::npos)
        << options.standard_output;
    EXPECT_NE(options.standard_output.find("--completion\t"), std::string::npos);
}

TEST(Completion, ZshAndPowerShellScriptsNameEveryOption) {
    const std::string zsh_script = get_script("zsh");
    const std::string powershell_script = get_script("powershell");
    for (const std::string_view option : {"--cores", "--target", "--formats", "--completion"}) {
        EXPECT_NE(zsh_script.find(option), std::string::npos) << option;
        EXPECT_NE(powershell_script.find(std::string("'") + std::string(option) + "'"),
                  std::string::npos)
            << option;
    }
    const std::string zsh = testing::find_program("zsh");
    if (zsh.empty()) {
        GTEST_SKIP() << "no zsh";
    }
    scoped_temp_dir work;
    testing::write_text_file(work / "_sonquill", zsh_script);
    const process_output parsed = run_process({zsh, "-n", work / "_sonquill"}, 60s);
    EXPECT_EQ(parsed.exit_status, 0) << parsed.standard_error;
    EXPECT_EQ(parsed.standard_error, "");
}

// The manual page the build made, as groff shows it in plain text.
TEST(ManualPage, BuildMakesItFromTheTableAndItRenders) {
    EXPECT_EQ(testing::read_text_file(SONQUILL_MANUAL_PAGE), make_manual_page());
    const std::string groff = testing::find_program("groff");
    if (groff.empty()) {
        GTEST_SKIP() << "no groff";
    }
    const process_output shown =
        run_process({groff, "-man", "-Tascii", "-P-cbou", "-ww", SONQUILL_MANUAL_PAGE}, 60s);
    EXPECT_EQ(shown.exit_status, 0);
    EXPECT_EQ(shown.standard_error, "");
    std::vector<std::string> lines = testing::split_lines(shown.standard_output);
    for (const std::string_view heading :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "DELIVERY TARGETS", "EXIT STATUS", "FILES",
          "EXAMPLES"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), heading), lines.end()) << heading;
    }
    // Every option, with its value's name, begins an entry of OPTIONS.
    for (const option_summary& option : get_option_summaries()) {
        std::string entry =
            "       " +
            (option.short_name.empty() ? option.name : option.short_name + ", " + option.name);
        if (!option.metavariable.empty()) {
            entry += " " + option.metavariable;
        }
        EXPECT_NE(std::find(lines.begin(), lines.end(), entry), lines.end())
            << entry << "\n"
            << shown.standard_output;
    }
    EXPECT_NE(shown.standard_output.find("sonquill --recursive --update library.json ~/music"),
              std::string::npos);
}

}  // namespace
}  // namespace sonquill
