// UTF-8 helpers shared by the console, the run log, FFmpeg's captured output and the table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonquill {

// Decodes UTF-8 into code points. Every maximal ill-formed subsequence becomes one U+FFFD,
// the same rule Python and most decoders use, so invalid file names show predictably.
std::vector<char32_t> decode_utf8(std::string_view text);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t code_point);

// Returns the text as valid UTF-8, with ill-formed bytes replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace sonquill
