// Converting between the program's UTF-8 strings and std::filesystem paths. On Windows paths are
// UTF-16 and the conversion matters; on POSIX both are the same bytes.
#pragma once

#include <filesystem>
#include <string>

namespace sonquill {

inline std::filesystem::path path_from_utf8(const std::string& text) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

inline std::string utf8_from_path(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

}  // namespace sonquill
