// Questions to the file system about the paths the user gave: what a path names, and what a
// folder holds. Paths of any length.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sonquill {

enum class path_kind { absent, regular_file, folder, other };

// What the UTF-8 path names, following symbolic links; `absent` also when it cannot be examined.
path_kind get_path_kind(const std::string& utf8_path);

struct folder_entry {
    std::string name;
    path_kind kind = path_kind::absent;  // following a symbolic link
    bool is_link = false;                // a symbolic link (on Windows any reparse point)
};

// The folder's entries besides "." and "..", in the order the system lists them; nothing when the
// folder cannot be listed to its end. An entry whose name has no UTF-8 form (an unpaired UTF-16
// surrogate on Windows) is left out.
std::optional<std::vector<folder_entry>> list_folder(const std::string& utf8_folder);

}  // namespace sonquill
