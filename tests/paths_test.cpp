#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/paths.h"

namespace sonquill {
namespace {

// The same path with the platform's own separator.
std::string to_native(std::string path) {
    std::replace(path.begin(), path.end(), '/', preferred_separator);
    return path;
}

TEST(Paths, NormalisesWithoutChangingWhatAPathNames) {
    const std::vector<std::pair<std::string, std::string>> samples{
        {"", "."},          {".", "."},           {"./", "."}, {"a//b/", "a/b"},
        {"./a/./b", "a/b"}, {"a/../b", "a/../b"}, {"/", "/"},  {"/x//./y", "/x/y"},
    };
    for (const auto& [input, expected] : samples) {
        EXPECT_EQ(normalize_path(input), to_native(expected)) << input;
    }
#ifdef _WIN32
    // Each root keeps its meaning: a UNC share stays a share, and the long-path forms, which the
    // system takes literally, lose only their trailing separators.
    const std::vector<std::pair<std::string, std::string>> windows_samples{
        {"C:/x//y/", "C:\\x\\y"},
        {"C:", "C:"},
        {"c:\\", "c:\\"},
        {"C:.\\music\\", "C:music"},
        {"\\music\\.\\a", "\\music\\a"},
        {"\\\\server\\share\\dir\\\\a.wav", "\\\\server\\share\\dir\\a.wav"},
        {"//server/share/./dir/", "\\\\server\\share\\dir"},
        {"\\\\server\\share\\", "\\\\server\\share\\"},
        {"\\\\?\\Z:\\music\\", "\\\\?\\Z:\\music"},
        {"\\\\?\\Z:\\", "\\\\?\\Z:\\"},
        {"\\\\?\\UNC\\server\\share\\dir", "\\\\?\\UNC\\server\\share\\dir"},
    };
    for (const auto& [input, expected] : windows_samples) {
        EXPECT_EQ(normalize_path(input), expected) << input;
    }
#else
    EXPECT_EQ(normalize_path("//x///y"), "/x/y");
#endif
}

TEST(Paths, BaseNameDirectoryAndJoin) {
    struct sample {
        std::string path;
        std::string base_name;
        std::string directory;
    };
    const std::vector<sample> samples{
        {"a.wav", "a.wav", ""},          {"dir/a.wav", "a.wav", "dir"}, {"/a.wav", "a.wav", "/"},
        {"/x/y/a.wav", "a.wav", "/x/y"}, {"../a.wav", "a.wav", ".."},
    };
    for (const auto& [path, base_name, directory] : samples) {
        EXPECT_EQ(get_base_name(path), base_name) << path;
        EXPECT_EQ(get_directory_part(path), directory) << path;
    }
    EXPECT_EQ(join_path("", "log.txt"), "log.txt");
    EXPECT_EQ(join_path("/", "log.txt"), "/log.txt");
    EXPECT_EQ(join_path("dir", "log.txt"), std::string("dir") + preferred_separator + "log.txt");
#ifdef _WIN32
    EXPECT_EQ(join_path("C:", "log.txt"), "C:log.txt");
    EXPECT_EQ(join_path("C:/x", "log.txt"), "C:/x\\log.txt");
#endif
}

// The folder's paths as discovery makes them: join_path of the normalised folder and the rest.
TEST(Paths, PathInsideAFolder) {
    struct sample {
        std::string path;
        std::string folder;
        std::optional<std::string> inside;
    };
    const std::string sep(1, preferred_separator);
    const std::vector<sample> samples{
        {"music" + sep + "a" + sep + "x.wav", "music", "a" + sep + "x.wav"},
        {"music" + sep + "x.wav", "music", "x.wav"},
        {"musical" + sep + "x.wav", "music", std::nullopt},  // a longer name, not a folder
        {"music", "music", std::nullopt},
        {"music" + sep, "music", std::nullopt},
        {"a" + sep + "x.wav", "", "a" + sep + "x.wav"},  // the current folder
        {"x.wav", "b", std::nullopt},
#ifndef _WIN32
        {"/x.wav", "/", "x.wav"},
        {"/m/x.wav", "", std::nullopt},
#else
        {R"(C:\x.wav)", R"(C:\)", "x.wav"},
        {"C:x.wav", "C:", "x.wav"},
        {R"(\\server\share\d\x.wav)", R"(\\server\share\d)", "x.wav"},
        {R"(C:\m\x.wav)", "", std::nullopt},
        {R"(\m\x.wav)", "", std::nullopt},
#endif
    };
    for (const auto& [path, folder, inside] : samples) {
        EXPECT_EQ(get_path_inside(path, folder), inside) << path << " in " << folder;
        if (inside) {
            EXPECT_EQ(join_path(folder, *inside), path);
        }
    }
}

TEST(Paths, ExtensionOfTheLastComponent) {
    const std::vector<std::pair<std::string, std::string>> samples{
        {"a.wav", ".wav"}, {"b.M4A", ".m4a"},  {".m4a", ""},          {"..m4a", ""},
        {"a.", ""},        {"dir.x/name", ""}, {"a.b.Flac", ".flac"}, {"dir/.x.WAV", ".wav"},
    };
    for (const auto& [path, extension] : samples) {
        EXPECT_EQ(get_file_extension(path), extension) << path;
    }
}

// Every function agrees on where a path's root ends: the run log of a file goes to the folder
// `get_directory_part` gives, named by `join_path`.
TEST(Paths, RootsOfEachForm) {
    struct sample {
        std::string path;
        std::size_t root_length;
        bool fully_qualified;
        std::string base_name;
        std::string directory;
        std::string log_path;  // join_path(directory, "log.txt")
    };
    const std::vector<sample> samples{
        {"a.wav", 0, false, "a.wav", "", "log.txt"},
#ifndef _WIN32
        {"/x/y/a.wav", 1, true, "a.wav", "/x/y", "/x/y/log.txt"},
#else
        {R"(C:\a.wav)", 3, true, "a.wav", R"(C:\)", R"(C:\log.txt)"},
        {R"(C:/x\a.wav)", 3, true, "a.wav", "C:/x", R"(C:/x\log.txt)"},
        {"C:a.wav", 2, false, "a.wav", "C:", "C:log.txt"},
        {R"(C:music\a.wav)", 2, false, "a.wav", "C:music", R"(C:music\log.txt)"},
        {R"(\music\a.wav)", 1, false, "a.wav", R"(\music)", R"(\music\log.txt)"},
        {R"(\\server\share\dir\a.wav)", 15, true, "a.wav", R"(\\server\share\dir)",
         R"(\\server\share\dir\log.txt)"},
        {R"(\\server\share\a.wav)", 15, true, "a.wav", R"(\\server\share\)",
         R"(\\server\share\log.txt)"},
        {"//server/share/dir/a.wav", 15, true, "a.wav", "//server/share/dir",
         R"(//server/share/dir\log.txt)"},
        {R"(\\server\share)", 14, true, "", R"(\\server\share)", R"(\\server\share\log.txt)"},
        {R"(\\?\C:\dir\a.wav)", 7, true, "a.wav", R"(\\?\C:\dir)", R"(\\?\C:\dir\log.txt)"},
        {R"(\\?\C:\a.wav)", 7, true, "a.wav", R"(\\?\C:\)", R"(\\?\C:\log.txt)"},
        {R"(\\?\UNC\server\share\dir\a.wav)", 21, true, "a.wav", R"(\\?\UNC\server\share\dir)",
         R"(\\?\UNC\server\share\dir\log.txt)"},
        {R"(\\?\unc\server\share\a.wav)", 21, true, "a.wav", R"(\\?\unc\server\share\)",
         R"(\\?\unc\server\share\log.txt)"},
        {R"(\\.\pipe\x)", 9, true, "x", R"(\\.\pipe\)", R"(\\.\pipe\log.txt)"},
#endif
    };
    for (const auto& [path, root_length, fully_qualified, base_name, directory, log_path] :
         samples) {
        EXPECT_EQ(get_root_length(path), root_length) << path;
        EXPECT_EQ(is_fully_qualified_path(path), fully_qualified) << path;
        EXPECT_EQ(get_base_name(path), base_name) << path;
        EXPECT_EQ(get_directory_part(path), directory) << path;
        EXPECT_EQ(join_path(directory, "log.txt"), log_path) << path;
    }
}

}  // namespace
}  // namespace sonquill
