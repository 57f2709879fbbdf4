// Path strings as the user wrote them (UTF-8), taken apart without touching the file system.
#pragma once

#include <string>
#include <string_view>

namespace sonquill {

#ifdef _WIN32
inline constexpr char preferred_separator = '\\';
#else
inline constexpr char preferred_separator = '/';
#endif

bool is_path_separator(char c);

// The text after the last path separator.
std::string get_base_name(std::string_view path);

// The path without its last component and the separator before it; a root keeps its separator,
// and a path with no directory part gives "".
std::string get_directory_part(std::string_view path);

// `directory` and `name` with one separator between them, none added after a root (a directory
// that already ends with a separator) and none at all when `directory` is empty.
std::string join_path(std::string_view directory, std::string_view name);

// ASCII lower case; extensions are compared this way.
std::string to_lower_ascii(std::string_view text);

// The extension of the path's last component, lower-cased with its dot: from the last "." on,
// where dots at the very start of the name do not count ("..m4a" has none) and a name that ends
// in "." has none.
std::string get_file_extension(std::string_view path);

}  // namespace sonquill
