// Text as it goes into the HTML report.
#pragma once

#include <string>
#include <string_view>

namespace sonquill {

// Text for HTML content and attribute values alike, as valid UTF-8: markup characters become
// entities, and control characters other than white space and bytes that are not valid UTF-8
// show as U+FFFD.
std::string escape_html(std::string_view text);

// A file name or path, escaped, that a line may break only after a separator ("_", "-", "/",
// "\", a space), so that a name wraps as "ACME_radio_/60s_hot.wav", never inside a word or
// before its extension.
std::string escape_html_name(std::string_view text);

}  // namespace sonquill
