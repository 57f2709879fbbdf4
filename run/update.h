// Re-runs that measure only what has changed (--update FILE.json): the earlier run's JSON file
// gives the figures of every file that is as it was then.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/run_report.h"

namespace sonquill {

// What --update found in its file: nothing stored when the file does not exist yet, or the usage
// error when it cannot be read or is no JSON file of this program.
struct update_reading {
    std::optional<run_report> stored;
    std::optional<std::string> error;
};

// Reads the JSON file named by --update; never changes it.
update_reading read_update_file(const std::string& path);

// The stamp of the file at `path` as it is now; nothing when it cannot be examined.
std::optional<file_stamp> get_file_stamp(const std::string& path);

// For each of `stamps` (the files found, with their stamps as they are now), the stored record of
// the same path when the file is unchanged: measured in the stored run, same size and
// modification time, same program version and same settings (a stored file without a profile
// counts as changed when `settings` needs one). Those records come marked `unchanged`; every other
// place is empty. A file that failed is measured again, since a failure may have passed.
// `wanted_streams` (empty, or one per path) names the streams an entry measures as FFmpeg's
// specifiers ("0:a:1", "0:a:0+0:a:1"); an entry with them takes only a record of those streams,
// one with none the path's first record.
std::vector<std::optional<file_report>> find_unchanged_files(
    const run_report& stored, const std::vector<std::string>& paths,
    const std::vector<std::optional<file_stamp>>& stamps, const measurement_settings& settings,
    std::string_view tool_version, const std::vector<std::string>& wanted_streams = {});

}  // namespace sonquill
