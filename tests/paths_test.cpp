#include <gtest/gtest.h>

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
    EXPECT_EQ(join_path("dir", "log.txt"), "dir/log.txt");
}

}  // namespace
}  // namespace sonquill
