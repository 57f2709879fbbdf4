#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/paths.h"

namespace sonquill {
namespace {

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
    const std::vector<sample> windows_samples{
        {"C:\\a.wav", "a.wav", "C:\\"},
        {"C:a.wav", "C:a.wav", "C:"},  // no separator: the base name keeps the drive
        {"C:/x\\a.wav", "a.wav", "C:/x"},
        {"\\a.wav", "a.wav", "\\"},
    };
    for (const auto& [path, base_name, directory] : windows_samples) {
        EXPECT_EQ(get_base_name(path), base_name) << path;
        EXPECT_EQ(get_directory_part(path), directory) << path;
    }
    EXPECT_EQ(join_path("C:", "log.txt"), "C:log.txt");
    EXPECT_EQ(join_path("C:\\", "log.txt"), "C:\\log.txt");
    EXPECT_EQ(join_path("C:/x", "log.txt"), "C:/x\\log.txt");
#endif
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

}  // namespace
}  // namespace sonquill
