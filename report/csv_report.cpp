#include <map>
#include <string_view>
#include <vector>

#include "report/albums.h"
#include "report/exports.h"
#include "report/values.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace sonquill {

namespace {

// RFC 4180: a field holding a comma, a quote or a line break is quoted, its quotes doubled.
std::string quote_csv_field(std::string_view text) {
    const std::string field = sanitize_utf8(text);
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        return field;
    }
    std::string quoted(1, '"');
    for (const char c : field) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void append_row(std::string& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += quote_csv_field(fields[i]);
    }
    out += "\r\n";
}

}  // namespace

std::string format_csv_report(const run_report& report) {
    const bool with_target = report.target.has_value();
    std::vector<std::string> header{"path", "file", "status"};
    for (const named_figure& figure : get_named_figures(AnalysisResult{})) {
        header.emplace_back(figure.name);
    }
    for (const named_figure& figure : get_named_figures(loudness_profile{})) {
        header.emplace_back(figure.name);
    }
    if (with_target) {
        header.insert(header.end(),
                      {"target_met", "gain_to_target_db", "true_peak_after_gain_dbtp"});
    }
    if (report.with_albums) {
        header.insert(header.end(), {"album", "album_integrated_lufs", "album_true_peak_dbtp",
                                     "album_loudness_range_lu"});
    }
    header.push_back("error");
    std::map<std::string, album_report> albums;
    if (report.with_albums) {
        for (album_report& album : make_album_reports(report.files, report.target)) {
            albums.emplace(album.folder, std::move(album));
        }
    }

    std::string out = "\xEF\xBB\xBF";
    append_row(out, header);
    for (const file_report& file : report.files) {
        std::vector<std::string> row{file.path, file.file, file.result ? "ok" : "failed"};
        for (const named_figure& figure :
             get_named_figures(file.result.value_or(AnalysisResult{}))) {
            row.push_back(file.result ? format_measured_value(figure.value) : "");
        }
        for (const named_figure& figure :
             get_named_figures(file.profile.value_or(loudness_profile{}))) {
            row.push_back(file.profile ? format_measured_value(figure.value) : "");
        }
        if (with_target) {
            row.push_back(file.verdict && file.verdict->met ? "true" : "false");
            row.push_back(file.verdict ? format_measured_value(file.verdict->gain_to_target_db)
                                       : "");
            row.push_back(
                file.verdict ? format_measured_value(file.verdict->true_peak_after_gain_dbtp) : "");
        }
        if (report.with_albums) {
            const album_report& album = albums.at(get_directory_part(file.path));
            row.push_back(get_album_name(album));
            for (const double album_figures::*member :
                 {&album_figures::integrated_lufs, &album_figures::true_peak_dbtp,
                  &album_figures::loudness_range_lu}) {
                row.push_back(album.figures ? format_measured_value((*album.figures).*member) : "");
            }
        }
        row.push_back(file.result ? "" : file.error);
        append_row(out, row);
    }
    return out;
}

}  // namespace sonquill
