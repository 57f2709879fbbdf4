// UTF-8 <-> UTF-16 for the Win32 implementations: the program keeps UTF-8 inside and speaks
// UTF-16 to the wide Windows APIs only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonquill {

std::wstring widen(std::string_view utf8);
// Unpaired surrogates (possible in Windows file names) become U+FFFD.
std::string narrow(std::wstring_view utf16);
// The UTF-8 form, or nothing when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strictly(std::wstring_view utf16);
// The message of a Win32 error code, in UTF-8, without the trailing line break.
std::string describe_win32_error(unsigned long code);

}  // namespace sonquill
