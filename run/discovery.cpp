#include "run/discovery.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "os/file.h"
#include "util/paths.h"
#include "util/unicode_path.h"

namespace sonquill {

namespace fs = std::filesystem;

namespace {

bool is_supported_extension(const std::string& extension) {
    const auto& supported = get_supported_extensions();
    return std::find(supported.begin(), supported.end(), extension) != supported.end();
}

bool ends_with_extension(const std::string& name, const std::string& extension) {
    return name.size() >= extension.size() &&
           to_lower_ascii(std::string_view(name).substr(name.size() - extension.size())) ==
               extension;
}

void collect_folder(const std::string& folder, bool recursive, std::vector<std::string>& found) {
    std::error_code error;
    fs::directory_iterator entries(path_from_utf8(folder), error);
    if (error) {
        return;
    }
    std::vector<std::string> names;
    std::vector<std::string> subfolders;
    for (const fs::directory_entry& entry : entries) {
        std::error_code status_error;
        if (entry.is_regular_file(status_error)) {  // follows symbolic links
            names.push_back(utf8_from_path(entry.path().filename()));
        } else if (recursive && entry.is_directory(status_error)) {
            subfolders.push_back(utf8_from_path(entry.path().filename()));
        }
    }
    // A link to a folder is not followed: a link to an ancestor would make a loop.
    std::erase_if(subfolders, [&](const std::string& name) {
        return is_symbolic_link(join_path(folder, name));
    });
    for (const std::string& name : subfolders) {
        collect_folder(folder == "." ? name : join_path(folder, name), recursive, found);
    }
    for (const std::string& extension : get_supported_extensions()) {
        for (const std::string& name : names) {
            if (ends_with_extension(name, extension)) {
                found.push_back(folder == "." ? name : join_path(folder, name));
            }
        }
    }
}

}  // namespace

const std::vector<std::string>& get_supported_extensions() {
    static const std::vector<std::string> extensions{".wav", ".flac", ".m4a"};
    return extensions;
}

std::string normalize_path(const std::string& path) {
    std::string root;
    std::size_t pos = 0;
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == ':') {
        root = path.substr(0, 2);
        pos = 2;
    }
#endif
    if (pos < path.size() && is_path_separator(path[pos])) {
        root += preferred_separator;
    }
    std::string normalized = root;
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

std::vector<std::string> get_audio_files(const std::vector<std::string>& paths, bool recursive) {
    std::vector<std::string> found;
    for (const std::string& given : paths) {
        const std::string path = normalize_path(given);
        std::error_code error;
        const fs::file_status status = fs::status(path_from_utf8(path), error);
        if (error) {
            continue;
        }
        if (fs::is_regular_file(status)) {
            if (is_supported_extension(get_file_extension(path))) {
                found.push_back(path);
            }
        } else if (fs::is_directory(status)) {
            collect_folder(path, recursive, found);
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace sonquill
