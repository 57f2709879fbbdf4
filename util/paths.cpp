#include "util/paths.h"

#include <algorithm>

namespace sonquill {

bool is_path_separator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

namespace {

std::size_t find_last_separator(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        if (is_path_separator(path[i - 1])) {
            return i - 1;
        }
    }
    return std::string_view::npos;
}

// Length of the root at the start of the path ("/", "C:\", "C:"), 0 when it is relative.
std::size_t get_root_length(std::string_view path) {
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == ':') {
        return path.size() >= 3 && is_path_separator(path[2]) ? 3 : 2;
    }
#endif
    return !path.empty() && is_path_separator(path[0]) ? 1 : 0;
}

}  // namespace

std::string get_base_name(std::string_view path) {
    const std::size_t separator = find_last_separator(path);
    return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

std::string get_directory_part(std::string_view path) {
    const std::size_t separator = find_last_separator(path);
    const std::size_t root = get_root_length(path);
    if (separator == std::string_view::npos) {
        return std::string(path.substr(0, root));
    }
    std::size_t end = separator;
    while (end > root && is_path_separator(path[end - 1])) {
        --end;  // "a//b" names "a"
    }
    return std::string(path.substr(0, std::max(end, root)));
}

std::string join_path(std::string_view directory, std::string_view name) {
    std::string joined(directory);
    if (!joined.empty() && !is_path_separator(joined.back())) {
#ifdef _WIN32
        if (!(joined.size() == 2 && joined[1] == ':')) {
            joined += preferred_separator;
        }
#else
        joined += preferred_separator;
#endif
    }
    joined += name;
    return joined;
}

std::string to_lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

std::string get_file_extension(std::string_view path) {
    const std::string name = get_base_name(path);
    const std::size_t first_non_dot = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    if (first_non_dot == std::string::npos || dot == std::string::npos || dot < first_non_dot ||
        dot + 1 == name.size()) {
        return "";
    }
    return to_lower_ascii(name.substr(dot));
}

}  // namespace sonquill
