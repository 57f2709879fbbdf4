#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "run/discovery.h"
#include "test_support.h"

namespace sonquill {
namespace {

namespace fs = std::filesystem;
using testing::scoped_temp_dir;
using testing::write_text_file;

TEST(Discovery, NormalisesPaths) {
    const std::vector<std::pair<std::string, std::string>> samples{
        {"", "."},          {".", "."},           {"./", "."},         {"a//b/", "a/b"},
        {"./a/./b", "a/b"}, {"a/../b", "a/../b"}, {"//x///y", "/x/y"}, {"/", "/"},
    };
    for (const auto& [input, expected] : samples) {
        EXPECT_EQ(normalize_path(input), expected) << input;
    }
}

TEST(Discovery, FolderYieldsItsOwnAudioFilesSortedByCodePoint) {
    scoped_temp_dir dir;
    for (const char* name : {"a.WAV", "b.Flac", "c.m4a", "d.mp3", "B.wav", ".wav", "x.wav.txt"}) {
        write_text_file(dir / name, "");
    }
    fs::create_directory(dir / "e.wav");
    fs::create_directory(dir / "sub");
    write_text_file(dir / "sub/deep.wav", "");
    fs::create_symlink(dir / "a.WAV", dir / "link.wav");
    fs::create_symlink(dir / "missing.wav", dir / "broken.wav");

    const std::string root = dir.path.string();
    EXPECT_EQ(get_audio_files({root + "/"}),
              (std::vector<std::string>{root + "/.wav", root + "/B.wav", root + "/a.WAV",
                                        root + "/b.Flac", root + "/c.m4a", root + "/link.wav"}));
}

TEST(Discovery, FileArgumentsDuplicatesAndMissingPaths) {
    scoped_temp_dir dir;
    for (const char* name : {"song.MP4", "song.M4A", ".wav", "x.flac", "end."}) {
        write_text_file(dir / name, "");
    }
    const std::string root = dir.path.string();
    EXPECT_EQ(
        get_audio_files({root + "/song.MP4", root + "/song.M4A", root + "/.wav", root + "/end.",
                         root + "/nothing.wav", root + "//x.flac", root + "/./song.M4A", root}),
        (std::vector<std::string>{root + "/.wav", root + "/song.M4A", root + "/x.flac"}));
}

TEST(Discovery, CurrentFolderGivesBareNames) {
    scoped_temp_dir dir;
    write_text_file(dir / "one.wav", "");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    const auto dot = get_audio_files({"."});
    const auto empty = get_audio_files({""});
    fs::current_path(previous);
    EXPECT_EQ(dot, std::vector<std::string>{"one.wav"});
    EXPECT_EQ(empty, std::vector<std::string>{"one.wav"});
}

}  // namespace
}  // namespace sonquill
