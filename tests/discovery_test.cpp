/*
 * Checks get_audio_files on real folders and parse_format_list on plain strings. The folder tests
 * fill a temporary directory, pass it or paths in it as arguments and compare the whole returned
 * list, so the order, the spelling of each path and the absence of anything extra are all tested.
 * Expected paths are written with "/" and converted where the platform's separator differs. The
 * tests of relative paths change the current folder of the whole process and put it back before
 * they check anything.
 */
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "run/discovery.h"
#include "test_support.h"
#include "util/paths.h"

namespace sonquill {
namespace {

namespace fs = std::filesystem;
using testing::scoped_temp_dir;
using testing::write_text_file;

// Collected paths use the platform's own separator.
std::string native(std::string path) {
    std::replace(path.begin(), path.end(), '/', preferred_separator);
    return path;
}

TEST(Discovery, FolderYieldsItsOwnAudioFilesSortedByCodePoint) {
    scoped_temp_dir dir;
    // The files are empty, so the choice rests on the name alone. The case of the extension does
    // not matter, a file called just ".wav" counts, and only the last extension is looked at,
    // which rules out x.wav.txt.
    for (const char* name : {"a.WAV", "b.Flac", "c.m4a", "d.mp3", "B.wav", ".wav", "x.wav.txt"}) {
        write_text_file(dir / name, "");
    }
    // A folder with an audio extension must not be taken for a file, and sub/deep.wav must not be
    // found without a recursive search.
    fs::create_directory(dir / "e.wav");
    fs::create_directory(dir / "sub");
    write_text_file(dir / "sub/deep.wav", "");
    // By code point "." comes before capitals and capitals before small letters, so B.wav precedes
    // a.WAV whatever the locale.
    std::vector<std::string> expected{".wav", "B.wav", "a.WAV", "b.Flac", "c.m4a"};
#ifndef _WIN32  // symbolic links need privileges on Windows
    fs::create_symlink(dir / "a.WAV", dir / "link.wav");
    fs::create_symlink(dir / "missing.wav", dir / "broken.wav");
    // A link to a file is listed under its own name, while broken.wav, whose target does not
    // exist, is left out.
    expected.push_back("link.wav");
#endif
    const std::string root = utf8_from_path(dir.path);
    for (std::string& name : expected) {
        name = root + preferred_separator + name;
    }
    // The slash at the end of the argument must not lead to a doubled separator in the results.
    EXPECT_EQ(get_audio_files({root + "/"}), expected);
}

TEST(Discovery, FileArgumentsDuplicatesAndMissingPaths) {
    scoped_temp_dir dir;
    for (const char* name : {"song.MP4", "song.M4A", ".wav", "x.flac", "end."}) {
        write_text_file(dir / name, "");
    }
    const std::string root = utf8_from_path(dir.path);
    // The folder itself comes last and covers the files already named, yet each appears once: "//"
    // and "/./" are reduced before paths are compared. The missing file, the MP4 and the name
    // ending in a bare dot drop out without an error.
    EXPECT_EQ(
        get_audio_files({root + "/song.MP4", root + "/song.M4A", root + "/.wav", root + "/end.",
                         root + "/nothing.wav", root + "//x.flac", root + "/./song.M4A", root}),
        (std::vector<std::string>{native(root + "/.wav"), native(root + "/song.M4A"),
                                  native(root + "/x.flac")}));
}

#ifdef _WIN32
TEST(Discovery, NameWithoutUtf8FormIsSkipped) {
    scoped_temp_dir dir;
    write_text_file(dir / "good.wav", "");
    // Windows names are UTF-16 units and may hold half of a surrogate pair, which has no UTF-8
    // form. The search has to pass over such a name and still return its neighbour.
    const std::wstring unpaired = (dir.path / L"bad\xD800.wav").wstring();
    const HANDLE file = CreateFileW(unpaired.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        GTEST_SKIP() << "the file system refuses a name with an unpaired surrogate";
    }
    // The file was opened with no sharing, so the handle is closed before the search looks at the
    // folder.
    CloseHandle(file);
    const std::string root = utf8_from_path(dir.path);
    EXPECT_EQ(get_audio_files({root}), std::vector<std::string>{root + "\\good.wav"});
    DeleteFileW(unpaired.c_str());
}
#endif

TEST(Discovery, CurrentFolderGivesBareNames) {
    scoped_temp_dir dir;
    write_text_file(dir / "one.wav", "");
    const fs::path previous = fs::current_path();
    // Both results are collected while the folder is changed and checked only after it is
    // restored, so later tests start from the usual place. "." and an empty argument mean the
    // same, and neither puts "./" before the names.
    fs::current_path(dir.path);
    const auto dot = get_audio_files({"."});
    const auto empty = get_audio_files({""});
    fs::current_path(previous);
    EXPECT_EQ(dot, std::vector<std::string>{"one.wav"});
    EXPECT_EQ(empty, std::vector<std::string>{"one.wav"});
}

TEST(Discovery, RecursiveSearchGoesDownButNotThroughLinksToFolders) {
    scoped_temp_dir dir;
    fs::create_directories(dir.path / "sub" / "deeper" / "e.wav");
    for (const char* name : {"a.wav", "sub/b.FLAC", "sub/deeper/c.m4a", "sub/deeper/d.mp3"}) {
        write_text_file(dir / name, "");
    }
    std::vector<std::string> expected{"a.wav", "sub/b.FLAC", "sub/deeper/c.m4a"};
#ifndef _WIN32  // symbolic links need privileges on Windows
    // A loop back to the top and a second way into a folder: neither is entered, while a link to
    // a file is a file as it is without --recursive.
    fs::create_directory_symlink(dir.path, dir.path / "sub" / "loop");
    fs::create_directory_symlink(dir.path / "sub" / "deeper", dir.path / "deeper-link");
    fs::create_symlink(dir.path / "a.wav", dir.path / "sub" / "file-link.wav");
    expected.push_back("sub/file-link.wav");
#endif
    // Whole paths are sorted, so files and subfolders mix: sub/b.FLAC, sub/deeper/c.m4a, then
    // sub/file-link.wav.
    std::sort(expected.begin(), expected.end());
    const std::string root = utf8_from_path(dir.path);
    std::vector<std::string> absolute;
    for (const std::string& name : expected) {
        absolute.push_back(native(root + "/" + name));
    }
    EXPECT_EQ(get_audio_files({root}, true), absolute);
    EXPECT_EQ(get_audio_files({root}), std::vector<std::string>{native(root + "/a.wav")});

    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    // A search from "." gives paths relative to it, at every depth.
    const auto relative = get_audio_files({"."}, true);
    fs::current_path(previous);
    std::vector<std::string> native_expected;
    for (const std::string& name : expected) {
        native_expected.push_back(native(name));
    }
    EXPECT_EQ(relative, native_expected);
}

TEST(Discovery, FormatListsNameKnownExtensionsOnly) {
    // Case and a leading dot are ignored, and a repeat is dropped while the typed order stays:
    // "MP3,.Ogg,mp3" gives .mp3, .ogg. "all" takes in whatever is named beside it.
    const std::vector<std::pair<std::string, std::vector<std::string>>> accepted{
        {"wav,flac,m4a", {".wav", ".flac", ".m4a"}},
        {"MP3,.Ogg,mp3", {".mp3", ".ogg"}},
        {"opus", {".opus"}},
        {"all", get_known_extensions()},
        {"all,aiff", get_known_extensions()},
    };
    for (const auto& [text, extensions] : accepted) {
        const auto list = parse_format_list(text);
        // ASSERT ends the test here, because the next line reads the list, which a failed parse
        // does not hold.
        ASSERT_TRUE(list) << text << ": " << list.error();
        EXPECT_EQ(*list, extensions) << text;
    }
    // The known extensions must begin with the three supported ones, in the same order.
    const std::vector<std::string> known = get_known_extensions();
    EXPECT_EQ(std::vector<std::string>(known.begin(), known.begin() + 3),
              get_supported_extensions());
    for (const char* ext :
         {".mp3",  ".mp2",  ".aac", ".ac3", ".eac3", ".ogg", ".oga", ".opus", ".aif",
          ".aiff", ".aifc", ".wv",  ".ape", ".tta",  ".w64", ".caf", ".mka",  ".mkv",
          ".mp4",  ".m4v",  ".mov", ".mxf", ".webm", ".wma", ".dts"}) {
        EXPECT_NE(std::find(known.begin(), known.end(), ext), known.end()) << ext;
    }
    // Cover art, cue sheets, logs and playlists are never audio.
    for (const char* text : {"jpg", "cue", "log", "m3u", "", "wav,", "all,png", "wav;flac"}) {
        const auto list = parse_format_list(text);
        ASSERT_FALSE(list) << text;
        EXPECT_TRUE(list.error().starts_with("unknown format: ")) << text << ": " << list.error();
    }
}

TEST(Discovery, ChosenFormatsReplaceTheUsualThree) {
    scoped_temp_dir dir;
    for (const char* name : {"a.wav", "b.MP3", "c.ogg", "cover.jpg", "d.cue", "e.mkv"}) {
        write_text_file(dir / name, "x");
    }
    const std::string folder = dir.path.string();
    EXPECT_EQ(get_audio_files({folder}), std::vector<std::string>{dir / "a.wav"});
    // The chosen list replaces the default instead of adding to it, so a.wav is gone.
    EXPECT_EQ(get_audio_files({folder}, false, {".mp3", ".mkv"}),
              (std::vector<std::string>{dir / "b.MP3", dir / "e.mkv"}));
    EXPECT_EQ(
        get_audio_files({folder}, false, get_known_extensions()),
        (std::vector<std::string>{dir / "a.wav", dir / "b.MP3", dir / "c.ogg", dir / "e.mkv"}));
    // The list also applies to files named directly: a.wav is given as an argument and still left
    // out.
    EXPECT_EQ(get_audio_files({dir / "c.ogg", dir / "a.wav"}, false, {".ogg"}),
              std::vector<std::string>{dir / "c.ogg"});
}

}  // namespace
}  // namespace sonquill
