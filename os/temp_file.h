// Temporary files with unique names in the system's temporary directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonquill {

// Owns one temporary file: the destructor deletes it when it still exists, so no path out of an
// operation leaves it behind. Call remove_temp_file to delete it and learn whether that worked.
struct temp_file {
    std::string path;  // UTF-8

    temp_file() = default;
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    temp_file(temp_file&& other) noexcept;
    temp_file& operator=(temp_file&& other) noexcept;
    ~temp_file();
};

// Creates an empty file with a unique name ending in `suffix` in the temporary directory
// (TMPDIR on POSIX, GetTempPath on Windows). Throws std::runtime_error on failure.
temp_file create_temp_file(const std::string& suffix);

// The bytes this user may still write on the file system that holds the UTF-8 path (an existing
// file or folder), or nothing when that cannot be told.
std::optional<std::uint64_t> get_free_space(const std::string& utf8_path);

// Deletes the file if it exists and forgets it. Throws std::runtime_error when deletion fails.
void remove_temp_file(temp_file& file);

}  // namespace sonquill
