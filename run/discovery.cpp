#include "run/discovery.h"

#include <algorithm>
#include <optional>

#include "os/file_system.h"
#include "util/paths.h"

namespace sonquill {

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
// cannot be used does.
void collect_folder(const std::string& folder, bool recursive, std::vector<std::string>& found) {
    const std::optional<std::vector<folder_entry>> entries = list_folder(folder);
    if (!entries) {
        return;
    }
    const auto path_of = [&](const std::string& name) {
        return folder == "." ? name : join_path(folder, name);
    };
    if (recursive) {
        for (const folder_entry& entry : *entries) {
            // A link to a folder is not followed: a link to an ancestor would make a loop.
            if (entry.kind == path_kind::folder && !entry.is_link) {
                collect_folder(path_of(entry.name), recursive, found);
            }
        }
    }
    for (const std::string& extension : get_supported_extensions()) {
        for (const folder_entry& entry : *entries) {
            if (entry.kind == path_kind::regular_file &&
                ends_with_extension(entry.name, extension)) {
                found.push_back(path_of(entry.name));
            }
        }
    }
}

void collect_path(const std::string& given, bool recursive, std::vector<std::string>& found) {
    const std::string path = normalize_path(given);
    switch (get_path_kind(path)) {
        case path_kind::regular_file:
            if (is_supported_extension(get_file_extension(path))) {
                found.push_back(path);
            }
            break;
        case path_kind::folder:
            collect_folder(path, recursive, found);
            break;
        default:
            break;
    }
}

}  // namespace

const std::vector<std::string>& get_supported_extensions() {
    static const std::vector<std::string> extensions{".wav", ".flac", ".m4a"};
    return extensions;
}

std::vector<std::string> get_audio_files(const std::vector<std::string>& paths, bool recursive) {
    std::vector<std::string> found;
    for (const std::string& given : paths) {
        collect_path(given, recursive, found);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace sonquill
