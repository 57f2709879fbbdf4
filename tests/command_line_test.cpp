#include <gtest/gtest.h>

#include "run/command_line.h"

namespace sonquill {
namespace {

TEST(CommandLine, AcceptedForms) {
    struct sample {
        std::vector<std::string> args;
        std::vector<std::string> paths;
        std::optional<std::int64_t> cores;
    };
    const std::vector<sample> samples{
        {{}, {}, std::nullopt},
        {{"a.wav", "dir"}, {"a.wav", "dir"}, std::nullopt},
        {{"--cores", "4", "a.wav"}, {"a.wav"}, 4},
        {{"a.wav", "--cores=2"}, {"a.wav"}, 2},
        {{"--co", "3"}, {}, 3},
        {{"--c=3"}, {}, 3},
        {{"--cores", "-3"}, {}, -3},
        {{"--cores", "+2"}, {}, 2},
        {{"--cores", "0"}, {}, 0},
        {{"--cores", "99999999999999999999999"}, {}, INT64_MAX},
        {{"--cores", "2", "--", "-dash.wav", "--cores"}, {"-dash.wav", "--cores"}, 2},
        {{"-", "-5"}, {"-", "-5"}, std::nullopt},
        {{""}, {""}, std::nullopt},
    };
    for (const auto& [args, paths, cores] : samples) {
        const parse_outcome outcome = parse_command_line(args);
        EXPECT_FALSE(outcome.error) << testing::PrintToString(args) << ": " << *outcome.error;
        EXPECT_EQ(outcome.settings.paths, paths) << testing::PrintToString(args);
        EXPECT_EQ(outcome.settings.cores, cores) << testing::PrintToString(args);
    }
}

TEST(CommandLine, UsageErrors) {
    const std::vector<std::vector<std::string>> samples{
        {"--cores"},
        {"--cores", "two"},
        {"--cores", "2.5"},
        {"--cores="},
        {"--cores", "--"},
        {"a.wav", "--cores", "2", "b.wav"},
        {"--verbose"},
        {"-x"},
        {"--", "a.wav", "--cores"},
    };
    for (const auto& args : samples) {
        // The last case is fine: after "--" everything is a path.
        const bool expect_error = args.front() != "--";
        EXPECT_EQ(parse_command_line(args).error.has_value(), expect_error)
            << testing::PrintToString(args);
    }
}

TEST(CommandLine, HelpWins) {
    EXPECT_TRUE(parse_command_line({"-h"}).settings.show_help);
    EXPECT_TRUE(parse_command_line({"a.wav", "--he"}).settings.show_help);
    EXPECT_NE(get_help_text().find("Sonquill (WAV/FLAC/M4A - FFmpeg EBU R128 Compliant)"),
              std::string::npos);
    EXPECT_NE(get_help_text().find("Number of CPU cores to use (default: auto-detect, max 4)"),
              std::string::npos);
    EXPECT_NE(get_help_text().find("Audio file or folder paths"), std::string::npos);
}

}  // namespace
}  // namespace sonquill
