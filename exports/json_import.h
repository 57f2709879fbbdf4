// Reading back the JSON file of an earlier run, so that a re-run can take the figures of the files
// that have not changed since.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "results/run_report.h"

namespace sonquill {

// The earlier run as far as a re-run needs it (tool version, settings, files with their results,
// profiles and stamps), or what is wrong with the text.
struct json_import {
    std::optional<run_report> report;
    std::string error;  // when there is no report
};

// Reads the text of a JSON file written by format_json_report. Anything else (no JSON, another
// program's JSON, a file of a different shape) gives an error. Figures stored as null read as
// negative infinity, as they were written for that. A file written before the tool's settings
// were recorded gives its files without stamps, so that none of them counts as unchanged.
json_import read_json_report(std::string_view text);

}  // namespace sonquill
