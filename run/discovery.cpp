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

// A folder whose listing fails, at its start or half-way, contributes nothing, as a path that
// cannot be used does; an entry whose name does not convert to UTF-8 (an unpaired UTF-16
// surrogate on Windows) is skipped.
void collect_folder(const std::string& folder, bool recursive, std::vector<std::string>& found) {
    std::error_code error;
    std::vector<std::string> names;
    std::vector<std::string> subfolders;
    for (fs::directory_iterator entry(path_from_utf8(folder), error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code status_error;
        try {
            if (entry->is_regular_file(status_error)) {  // follows symbolic links
                names.push_back(utf8_from_path(entry->path().filename()));
            } else if (recursive && entry->is_directory(status_error)) {
                subfolders.push_back(utf8_from_path(entry->path().filename()));
            }
        } catch (const std::system_error&) {
        }
    }
    if (error) {
        return;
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

void collect_path(const std::string& given, bool recursive, std::vector<std::string>& found) {
    const std::string path = normalize_path(given);
    std::error_code error;
    const fs::file_status status = fs::status(path_from_utf8(path), error);
    if (error) {
        return;
    }
    if (fs::is_regular_file(status)) {
        if (is_supported_extension(get_file_extension(path))) {
            found.push_back(path);
        }
    } else if (fs::is_directory(status)) {
        collect_folder(path, recursive, found);
    }
}

}  // namespace

const std::vector<std::string>& get_supported_extensions() {
    static const std::vector<std::string> extensions{".wav", ".flac", ".m4a"};
    return extensions;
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

std::vector<std::string> get_audio_files(const std::vector<std::string>& paths, bool recursive) {
    std::vector<std::string> found;
    for (const std::string& given : paths) {
        try {
            collect_path(given, recursive, found);
        } catch (const std::system_error&) {
            // A path that does not convert for the system names nothing that can be measured.
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace sonquill
