#include "exports/csv_report.h"

#include <cmath>
#include <iterator>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "measure/channel_figures.h"
#include "results/albums.h"
#include "results/figures.h"
#include "results/run_report.h"
#include "results/targets.h"
#include "results/values.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace sonquill {

namespace {

// RFC 4180: a field holding a comma, a quote or a line break is quoted, its quotes doubled.
std::string quote_csv_field(std::string_view text) {
    const std::string field = escape_invalid_utf8(text);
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

// A spreadsheet takes a cell that begins with one of these as a formula, and may run it (OWASP,
// "CSV Injection"): a text cell gets a leading apostrophe, which shows it as text. Figures are
// never passed through here, so "-23.0" stays a number.
std::string make_text_cell(const std::string& text) {
    if (!text.empty() &&
        std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        return "'" + text;
    }
    return text;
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

// The album figures a file's row repeats: those of FFmpeg's scan and those worked out from them
// (ReplayGain's), in the columns' order.
std::vector<const figure_row*> get_album_csv_rows() {
    std::vector<const figure_row*> rows;
    for (const figure_row& figure : get_figure_rows()) {
        if (figure.album_member != nullptr && figure.profile_member == nullptr) {
            rows.push_back(&figure);
        }
    }
    return rows;
}

// Every channel's figure in layout order, joined by ';': "-3.0;-6.0". A text cell, since a
// spreadsheet would take a leading '-' as the start of a formula.
template <typename Format>
std::string join_channel_figures(const channel_statistics& statistics, Format&& format) {
    std::string joined;
    for (const channel_figures& channel : statistics.channels) {
        if (!joined.empty()) {
            joined += ';';
        }
        joined += format(channel);
    }
    return make_text_cell(joined);
}

// The compact channel columns: the layout, each channel's figures joined in layout order, the
// silences and the noise floor, and the channel faults named.
constexpr std::string_view channel_columns[] = {
    "channel_layout",           "channel_names",       "channel_sample_peak_dbfs",
    "channel_true_peak_dbtp",   "channel_rms_db",      "channel_dc_offset",
    "channel_clipped_samples",  "noise_floor_db",      "leading_silence_seconds",
    "trailing_silence_seconds", "longest_gap_seconds", "channel_faults",
};

std::vector<std::string> make_channel_cells(const file_report& file,
                                            const expected_silent_channels& expected_silent) {
    if (!file.result || file.result->per_channel.channels.empty()) {
        return std::vector<std::string>(std::size(channel_columns));
    }
    const channel_statistics& statistics = file.result->per_channel;
    const auto level = [](double value) {
        return std::isnan(value) ? std::string() : format_measured_value(value);
    };
    const auto seconds = [](double value) { return fmt::format("{:.3f}", value); };
    std::string faults;
    for (const channel_fault& fault : find_file_channel_faults(*file.result, expected_silent)) {
        faults += (faults.empty() ? "" : "; ") + fault.message;
    }
    return {
        statistics.channel_mask == 0 ? "none stated" : make_text_cell(statistics.layout_name),
        join_channel_figures(statistics, [](const channel_figures& c) { return c.name; }),
        join_channel_figures(statistics,
                             [&](const channel_figures& c) { return level(c.sample_peak_dbfs); }),
        join_channel_figures(statistics,
                             [&](const channel_figures& c) { return level(c.true_peak_dbtp); }),
        join_channel_figures(statistics, [&](const channel_figures& c) { return level(c.rms_db); }),
        join_channel_figures(
            statistics,
            [](const channel_figures& c) { return fmt::format("{:.6f}", c.dc_offset + 0.0); }),
        join_channel_figures(
            statistics, [](const channel_figures& c) { return std::to_string(c.clipped_samples); }),
        level(statistics.noise_floor_db),
        seconds(statistics.leading_silence_seconds),
        seconds(statistics.trailing_silence_seconds),
        seconds(statistics.longest_gap_seconds),
        make_text_cell(faults),
    };
}

// The header row: the columns the run's options call for, in their order.
// The catalogue's facts of a file: how it stores its samples, its size and time of change as
// they were found, its `bext` chunk's texts, which are the file's own and taken as hostile, and
// its codec's bit rate and whether it is constant (empty where the source states neither).
constexpr std::string_view catalogue_columns[] = {"bit_depth",       "size_bytes",
                                                  "modified",        "bext_description",
                                                  "bext_originator", "bext_origination_date",
                                                  "bit_rate_bps",    "constant_bit_rate"};

std::vector<std::string> make_catalogue_cells(const file_report& file) {
    std::vector<std::string> cells(std::size(catalogue_columns));
    if (file.stamp) {
        cells[1] = std::to_string(file.stamp->size_bytes);
        cells[2] = make_text_cell(file.stamp->modified);
    }
    if (const auto& result = file.result) {
        const sample_depth& depth = result->bit_depth;
        cells[0] = depth.floating ? "float" : depth.bits > 0 ? std::to_string(depth.bits) : "";
        cells[3] = make_text_cell(result->bext_description);
        cells[4] = make_text_cell(result->bext_originator);
        cells[5] = make_text_cell(result->bext_origination_date);
        if (result->bit_rate_bps) {
            cells[6] = std::to_string(*result->bit_rate_bps);
        }
        if (result->constant_bit_rate) {
            cells[7] = *result->constant_bit_rate ? "true" : "false";
        }
    }
    return cells;
}

std::vector<std::string> make_csv_header(const run_report& report) {
    std::vector<std::string> header{"path", "file", "status"};
    for (const figure_row& figure : get_figure_rows()) {
        header.emplace_back(figure.key);
    }
    header.emplace_back("loudness_note");
    if (report.target) {
        header.insert(header.end(), {"target_met", "gain_to_target_db", "true_peak_after_gain_dbtp",
                                     "target", "target_reason"});
    }
    header.insert(header.end(), {std::string(duration_key), "channels", "sample_rate_hz", "format",
                                 "stream", "audio_streams", "dc_offset"});
    header.insert(header.end(), std::begin(channel_columns), std::end(channel_columns));
    header.insert(header.end(), std::begin(catalogue_columns), std::end(catalogue_columns));
    // Whether a file was measured as one channel on two loudspeakers: with --dual-mono only.
    if (report.settings.dual_mono) {
        header.emplace_back("dual_mono");
    }
    if (report.with_albums) {
        header.emplace_back("album");
        for (const figure_row* figure : get_album_csv_rows()) {
            header.push_back(figure->album_key.empty() ? fmt::format("album_{}", figure->key)
                                                       : std::string(figure->album_key));
        }
    }
    header.insert(header.end(), {"reused", "error"});
    return header;
}

}  // namespace

std::string format_csv_report(const run_report& report) {
    const bool with_target = report.target.has_value();
    const bool with_dual_mono = report.settings.dual_mono;
    std::map<std::string, album_report> albums;
    if (report.with_albums) {
        for (album_report& album : make_album_reports(report.files, report.target)) {
            albums.emplace(album.folder, std::move(album));
        }
    }

    std::string out = "\xEF\xBB\xBF";
    append_row(out, make_csv_header(report));
    for (const file_report& file : report.files) {
        std::vector<std::string> row{make_text_cell(file.path), make_text_cell(file.file),
                                     file.result ? "ok" : "failed"};
        for (const figure_row& figure : get_figure_rows()) {
            // Not a number is a figure that does not exist (a maximum's time without a
            // maximum): an empty field.
            const std::optional<double> value = read_figure(figure, file);
            row.push_back(value && !std::isnan(*value) ? format_figure(figure, *value) : "");
        }
        row.push_back(file.result ? describe_missing_loudness(*file.result) : "");
        if (with_target) {
            row.push_back(file.verdict && file.verdict->met ? "true" : "false");
            for (const double amount :
                 {file.verdict ? file.verdict->gain_to_target_db : std::nan(""),
                  file.verdict ? file.verdict->true_peak_after_gain_dbtp : std::nan("")}) {
                row.push_back(std::isnan(amount) ? "" : format_measured_value(amount));
            }
            row.push_back(describe_target(*report.target));
            row.push_back(describe_target_outcome(file));
        }
        if (const auto& result = file.result) {
            row.insert(row.end(), {fmt::format("{:.3f}", result->duration_seconds),
                                   std::to_string(result->channels),
                                   std::to_string(result->sample_rate_hz), result->format});
        } else {
            row.insert(row.end(), 4, "");
        }
        const std::optional<int> audio_streams = get_audio_stream_count(file);
        row.push_back(get_stream_specifiers(file));
        row.push_back(audio_streams ? std::to_string(*audio_streams) : "");
        row.push_back(file.result ? describe_dc_offsets(*file.result) : "");
        for (std::string& cell : make_channel_cells(file, report.expected_silent)) {
            row.push_back(std::move(cell));
        }
        for (std::string& cell : make_catalogue_cells(file)) {
            row.push_back(std::move(cell));
        }
        if (with_dual_mono) {
            row.push_back(!file.result ? "" : file.result->channels == 1 ? "true" : "false");
        }
        if (report.with_albums) {
            const album_report& album = albums.at(get_album_folder(file));
            row.push_back(get_album_name(album));
            for (const figure_row* figure : get_album_csv_rows()) {
                const double value =
                    album.figures ? (*album.figures).*figure->album_member : std::nan("");
                row.push_back(std::isnan(value) ? "" : format_figure(*figure, value));
            }
        }
        row.emplace_back(file.unchanged ? "true" : "false");
        row.push_back(file.result ? "" : make_text_cell(describe_failure_cause(file)));
        append_row(out, row);
    }
    return out;
}

}  // namespace sonquill
