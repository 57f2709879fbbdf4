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

#ifdef _WIN32
bool is_drive_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The position after the component that starts at `pos` and after the separator that ends it.
// In the verbatim forms only the backslash separates.
std::size_t skip_component(std::string_view path, std::size_t pos, bool verbatim) {
    const auto separates = [verbatim](char c) {
        return verbatim ? c == '\\' : is_path_separator(c);
    };
    while (pos < path.size() && !separates(path[pos])) {
        ++pos;
    }
    return pos < path.size() ? pos + 1 : pos;
}
#endif

}  // namespace

bool is_verbatim_path(std::string_view path) {
#ifdef _WIN32
    return path.size() >= 4 && path[0] == '\\' && path[1] == '\\' &&
           (path[2] == '?' || path[2] == '.') && path[3] == '\\';
#else
    (void)path;
    return false;
#endif
}

std::size_t get_root_length(std::string_view path) {
#ifdef _WIN32
    if (is_verbatim_path(path)) {
        const std::string_view rest = path.substr(4);
        if (rest.size() >= 4 && to_lower_ascii(rest.substr(0, 4)) == "unc\\") {
            return skip_component(path, skip_component(path, 8, true), true);  // server, share
        }
        return skip_component(path, 4, true);  // "C:\" or a device or volume name
    }
    if (path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1])) {
        return skip_component(path, skip_component(path, 2, false), false);  // server, share
    }
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') {
        return path.size() >= 3 && is_path_separator(path[2]) ? 3 : 2;
    }
#endif
    return !path.empty() && is_path_separator(path[0]) ? 1 : 0;
}

bool is_fully_qualified_path(std::string_view path) {
#ifdef _WIN32
    const std::size_t root = get_root_length(path);
    if (root >= 2 && is_path_separator(path[0]) && is_path_separator(path[1])) {
        return true;  // UNC or verbatim
    }
    return root == 3;  // "C:\"
#else
    return get_root_length(path) == 1;
#endif
}

std::string normalize_path(const std::string& path) {
    const std::size_t root_length = get_root_length(path);
    std::string root = path.substr(0, root_length);
    if (is_verbatim_path(path)) {
        // The system takes the rest literally: only trailing separators go.
        std::string normalized = path;
        while (normalized.size() > root_length && normalized.back() == '\\') {
            normalized.pop_back();
        }
        return normalized;
    }
    std::replace_if(root.begin(), root.end(), is_path_separator, preferred_separator);
    std::string normalized = root;
    std::size_t pos = root_length;
    while (pos < path.size()) {
        while (pos < path.size() && is_path_separator(path[pos])) {
            ++pos;
        }
        std::size_t end = pos;
        while (end < path.size() && !is_path_separator(path[end])) {
            ++end;
        }
        const std::string_view component = std::string_view(path).substr(pos, end - pos);
        if (!component.empty() && component != ".") {
            if (normalized.size() > root.size()) {
                normalized += preferred_separator;
            }
            normalized += component;
        }
        pos = end;
    }
    return normalized.empty() ? "." : normalized;
}

std::string get_base_name(std::string_view path) {
    const std::size_t root = get_root_length(path);
    const std::size_t separator = find_last_separator(path);
    if (separator == std::string_view::npos || separator < root) {
        return std::string(path.substr(root));
    }
    return std::string(path.substr(separator + 1));
}

std::string get_directory_part(std::string_view path) {
    const std::size_t separator = find_last_separator(path);
    const std::size_t root = get_root_length(path);
    if (separator == std::string_view::npos || separator < root) {
        return std::string(path.substr(0, root));
    }
    std::size_t end = separator;
    while (end > root && is_path_separator(path[end - 1])) {
        --end;  // "a//b" names "a"
    }
    return std::string(path.substr(0, std::max(end, root)));
}

namespace {

// Whether join_path puts a separator after `directory`: not after none, a separator, or a bare
// drive ("C:"), whose names follow at once ("C:log.txt" is in that drive's current folder).
bool needs_separator_after(std::string_view directory) {
    const bool bare_drive = get_root_length(directory) == 2 && directory.size() == 2 &&
                            !is_path_separator(directory[0]);
    return !directory.empty() && !is_path_separator(directory.back()) && !bare_drive;
}

}  // namespace

std::string join_path(std::string_view directory, std::string_view name) {
    std::string joined(directory);
    if (needs_separator_after(directory)) {
        joined += preferred_separator;
    }
    joined += name;
    return joined;
}

std::optional<std::string> get_path_inside(std::string_view path, std::string_view folder) {
    if (folder.empty()) {
        if (path.empty() || get_root_length(path) != 0) {
            return std::nullopt;
        }
        return std::string(path);
    }
    if (!path.starts_with(folder)) {
        return std::nullopt;
    }
    std::size_t start = folder.size();
    if (needs_separator_after(folder)) {
        if (start >= path.size() || !is_path_separator(path[start])) {
            return std::nullopt;
        }
        ++start;
    }
    if (start >= path.size()) {
        return std::nullopt;
    }
    return std::string(path.substr(start));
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
