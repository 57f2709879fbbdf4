#include "run/update.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "os/file.h"
#include "os/file_system.h"
#include "report/json_import.h"

namespace sonquill {

update_reading read_update_file(const std::string& path) {
    if (get_path_kind(path) == path_kind::absent) {
        return {};
    }
    const unique_file file = open_binary_file(path, false);
    if (!file) {
        return {std::nullopt,
                fmt::format("argument --update: cannot read '{}': {}", path, std::strerror(errno))};
    }
    std::string text;
    char buffer[65536];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) {
        text.append(buffer, n);
    }
    if (std::ferror(file.get())) {
        return {std::nullopt, fmt::format("argument --update: cannot read '{}'", path)};
    }
    json_import imported = read_json_report(text);
    if (!imported.report) {
        return {std::nullopt,
                fmt::format("argument --update: '{}' is not a JSON file written by sonquill ({})",
                            path, imported.error)};
    }
    return {std::move(imported.report), std::nullopt};
}

std::optional<file_stamp> get_file_stamp(const std::string& path) {
    const std::optional<file_facts> facts = get_file_facts(path);
    if (!facts) {
        return std::nullopt;
    }
    return file_stamp{facts->size_bytes, format_utc_time_iso8601(facts->modified_ns)};
}

std::vector<std::optional<file_report>> find_unchanged_files(
    const run_report& stored, const std::vector<std::string>& paths,
    const std::vector<std::optional<file_stamp>>& stamps, const measurement_settings& settings,
    std::string_view tool_version, const std::vector<std::string>& wanted_streams) {
    std::vector<std::optional<file_report>> unchanged(paths.size());
    if (stored.tool_version != tool_version || stored.settings.dual_mono != settings.dual_mono ||
        (settings.profile && !stored.settings.profile)) {
        return unchanged;
    }
    std::multimap<std::string_view, const file_report*> by_path;
    for (const file_report& file : stored.files) {
        by_path.emplace(file.path, &file);
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string wanted = i < wanted_streams.size() ? wanted_streams[i] : "";
        const auto [first, last] = by_path.equal_range(paths[i]);
        const auto found = std::find_if(first, last, [&](const auto& entry) {
            return wanted.empty() ||
                   (entry.second->result && entry.second->result->stream == wanted);
        });
        if (found == last || !stamps[i]) {
            continue;
        }
        const file_report& file = *found->second;
        if (!file.result || !file.stamp || file.stamp->size_bytes != stamps[i]->size_bytes ||
            file.stamp->modified != stamps[i]->modified || (settings.profile && !file.profile)) {
            continue;
        }
        file_report taken = file;
        taken.unchanged = true;
        taken.verdict.reset();  // judged again against this run's target
        if (!settings.profile) {
            taken.profile.reset();
        }
        unchanged[i] = std::move(taken);
    }
    return unchanged;
}

}  // namespace sonquill
