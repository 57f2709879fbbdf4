// Path strings as the user wrote them (UTF-8), taken apart without touching the file system.
//
// On Windows a path may begin with one of these roots, which every function here keeps whole:
//   "\\server\share\"          UNC (forward slashes too)
//   "\\?\C:\", "\\?\UNC\server\share\", "\\.\X\"
//                               long-path and device forms, which the system takes literally
//   "C:\"                       drive-absolute
//   "C:"                        drive-relative (the drive's current folder)
//   "\"                         rooted (the current drive's root)
// On POSIX the only root is "/".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sonquill {

#ifdef _WIN32
inline constexpr char preferred_separator = '\\';
#else
inline constexpr char preferred_separator = '/';
#endif

bool is_path_separator(char c);

// Length of the root at the start of the path, with the separator after it when there is one;
// 0 for a relative path.
std::size_t get_root_length(std::string_view path);

// True for the long-path and device forms ("\\?\...", "\\.\..."), whose text after the root the
// system does not normalise: "/" and "." are names there, not separators or the current folder.
bool is_verbatim_path(std::string_view path);

// True when the path names the same place whatever the current folder and drive are: "/..." on
// POSIX; a UNC, long-path or drive-absolute path on Windows.
bool is_fully_qualified_path(std::string_view path);

// The normal form of a path, naming the same file: repeated separators collapsed, "." components
// and a trailing separator dropped, ".." kept, each root kept whole (the long-path forms, which
// the system takes literally, lose only trailing separators); "" stands for ".". Forward slashes
// become backslashes on Windows.
std::string normalize_path(const std::string& path);

// The text after the root and after the last path separator.
std::string get_base_name(std::string_view path);

// The path without its last component and the separator before it; a root keeps its separator,
// and a path with no directory part gives "".
std::string get_directory_part(std::string_view path);

// `directory` and `name` with one separator between them, none added after a root (a directory
// that already ends with a separator, or a bare drive "C:") and none at all when `directory` is
// empty.
std::string join_path(std::string_view directory, std::string_view name);

// What follows `folder` in `path` when `path` is `folder` joined with more as join_path joins them
// (textually; no file system); nothing otherwise. An empty `folder` stands for the current one,
// whose paths are relative: any relative path lies inside it.
std::optional<std::string> get_path_inside(std::string_view path, std::string_view folder);

// ASCII lower case; extensions are compared this way.
std::string to_lower_ascii(std::string_view text);

// The extension of the path's last component, lower-cased with its dot: from the last "." on,
// where dots at the very start of the name do not count ("..m4a" has none) and a name that ends
// in "." has none.
std::string get_file_extension(std::string_view path);

}  // namespace sonquill
