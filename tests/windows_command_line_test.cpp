#include <gtest/gtest.h>

#include "util/windows_command_line.h"

namespace sonquill {
namespace {

// Expected texts follow the splitting rules of CommandLineToArgvW and the C runtime.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    const std::vector<std::pair<std::string, std::string>> samples{
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"C:\\dir\\file.wav", "C:\\dir\\file.wav"},  // lone backslashes stay as they are
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},      // trailing backslash doubled before the quote
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},  // backslash before a quote: 2n+1
        {"tab\there", "\"tab\there\""},
        {"file:C:\\x y.wav", "\"file:C:\\x y.wav\""},
    };
    for (const auto& [argument, expected] : samples) {
        EXPECT_EQ(quote_windows_argument(argument), expected) << argument;
    }
    EXPECT_EQ(make_windows_command_line({"ffmpeg", "-i", "a b.wav"}), "ffmpeg -i \"a b.wav\"");
}

}  // namespace
}  // namespace sonquill
