#include "html/html_report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "html/html_text.h"
#include "html/report_chart.h"
#include "html/report_style.h"
#include "results/albums.h"
#include "results/figures.h"
#include "results/targets.h"
#include "results/values.h"
#include "util/paths.h"

namespace sonquill {

namespace {

const char* const failed_badge =
    R"(<span class="badge failed"><span aria-hidden="true">! </span>Failed</span>)";
const char* const no_target_badge = R"(<span class="badge none">No target</span>)";
const char* const met_badge =
    R"(<span class="badge met"><span aria-hidden="true">✓ </span>Met</span>)";

std::string make_not_met_badge(const std::string& reason) {
    return R"(<span class="badge not-met"><span aria-hidden="true">✗ </span>Not met</span>)"
           "<span class=\"reason\">" +
           escape_html(reason) + "</span>";
}

// The verdict as a badge that says it in words and a symbol, not by its colour alone, with the
// reason under it for a missed target.
std::string make_verdict(const file_report& file) {
    if (!file.result) {
        return failed_badge;
    }
    if (!file.verdict) {
        return no_target_badge;
    }
    return file.verdict->met ? met_badge
                             : make_not_met_badge(describe_target_failure(*file.verdict));
}

// An album's verdict likewise, in the words of its line in the console's album section: an
// album with a file missing never meets the target.
std::string make_album_verdict(const album_report& album, bool with_target) {
    if (!album.figures) {
        return failed_badge;
    }
    if (!with_target) {
        return no_target_badge;
    }
    const std::string reason = describe_album_failure(album);
    return reason.empty() ? met_badge : make_not_met_badge(reason);
}

// The figures the tables show: those with a heading, in the exports' order.
std::vector<const figure_row*> get_table_rows() {
    std::vector<const figure_row*> rows;
    for (const figure_row& figure : get_figure_rows()) {
        if (!figure.heading.empty()) {
            rows.push_back(&figure);
        }
    }
    return rows;
}

const char* get_standing_flag(figure_standing standing) {
    return standing == figure_standing::above ? "▲" : "▼";
}

std::string make_figure_cell(const figure_row& figure, double value,
                             const std::optional<target_verdict>& verdict) {
    if (std::isnan(value)) {
        return "<td class=\"figure\">—</td>";
    }
    const std::string text = format_figure(figure, value);
    const figure_standing standing =
        verdict && figure.judge != nullptr ? figure.judge(*verdict) : figure_standing::within;
    if (standing == figure_standing::within) {
        return "<td class=\"figure\">" + text + "</td>";
    }
    return fmt::format(
        "<td class=\"figure beyond\" title=\"{} the target allows\"><span class=\"flag\">{}</span>"
        "<strong>{}</strong></td>",
        standing == figure_standing::above ? "Above what" : "Below what",
        get_standing_flag(standing), text);
}

std::string make_heading_cells(const std::vector<const figure_row*>& rows) {
    std::string cells;
    for (const figure_row* figure : rows) {
        cells += fmt::format("<th>{}<small>{}</small></th>", figure->heading, figure->unit);
    }
    return cells;
}

// "2026-12-15T10:37:47+01:00" as "2026-12-15 10:37:47 +01:00".
std::string format_start_for_reading(std::string_view started) {
    if (started.size() != 25 || started[10] != 'T') {
        return std::string(started);
    }
    return fmt::format("{} {} {}", started.substr(0, 10), started.substr(11, 8),
                       started.substr(19));
}

// ---------------------------------------------------------------- sections

std::string make_header(const run_report& run) {
    std::vector<std::string> folder_names;
    for (const std::string& folder : run.paths) {
        folder_names.push_back(escape_html_name(folder));
    }
    const std::string folders = fmt::format("{}", fmt::join(folder_names, "<br>"));
    const run_counts tally = count_files(run.files);
    std::string counts = fmt::format(
        "<li><b>{}</b><span>found</span></li><li><b>{}</b><span>measured</span></li>"
        "<li><b>{}</b><span>failed</span></li>",
        tally.found, tally.measured, tally.failed);
    if (run.target) {
        counts += fmt::format("<li><b>{}</b><span>met the target</span></li>", tally.met_target);
    }
    // Settings that change the figures are named; without them the header is as it always was.
    const std::string settings =
        run.settings.dual_mono
            ? "<dt>Settings</dt><dd>Dual mono: a one-channel file is measured as played on two "
              "loudspeakers (+3 LU)</dd>"
            : "";
    const std::string interrupted =
        run.interrupted ? fmt::format(
                              "<p class=\"interrupted\"><strong>Interrupted after {} of "
                              "{} files.</strong> The others were not measured.</p>\n",
                              run.completed_before_interrupt, tally.found)
                        : "";
    return fmt::format(
        "<header>\n<div class=\"brand\">Sonquill{}</div>\n<h1>{}</h1>\n{}"
        "<dl class=\"meta\"><dt>Date</dt><dd>{}</dd><dt>Folders</dt><dd>{}</dd>"
        "<dt>FFmpeg</dt><dd>{}</dd><dt>Target</dt><dd>{}</dd>{}</dl>\n"
        "<ul class=\"counts\">{}</ul>\n</header>\n",
        run.title.empty() ? "" : " · Loudness report",
        run.title.empty() ? "Loudness report" : escape_html(run.title), interrupted,
        escape_html(format_start_for_reading(run.started)), folders.empty() ? "—" : folders,
        run.ffmpeg_version.empty() ? "unknown" : escape_html(run.ffmpeg_version),
        run.target ? escape_html(describe_target(*run.target)) : "None", settings, counts);
}

std::string make_table_note(bool any_marked) {
    return any_marked ? "<p class=\"table-note\"><b>▲</b> above and <b>▼</b> below what the "
                        "target allows.</p>\n"
                      : "";
}

// A size as a reader takes it in: "512 B", "12.3 kB", "12.3 MB", "1.2 GB" (powers of 1000).
std::string format_file_size(std::int64_t bytes) {
    if (bytes < 1000) {
        return fmt::format("{} B", bytes);
    }
    constexpr const char* units[] = {"kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // 999.95 kB would show as 1000.0 kB: it is 1.0 MB.
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

// The catalogue's facts of a file under its name in the table: how it stores its samples or its
// codec's bit rate, its size and when it was last modified ("24-bit · 12.3 MB · modified
// 2026-12-15 09:37 UTC", "192 kbit/s CBR · 4.1 MB · ..."); then,
// for a broadcast-wave file, its `bext` chunk's description, originator and origination date,
// each the file's own text. Each part is left out when the file does not give it.
std::string make_catalogue_facts(const file_report& file) {
    std::vector<std::string> facts;
    if (file.result) {
        const sample_depth& depth = file.result->bit_depth;
        const std::optional<std::int64_t>& rate = file.result->bit_rate_bps;
        const std::optional<bool>& constant = file.result->constant_bit_rate;
        if (depth.floating) {
            facts.emplace_back("float");
        } else if (depth.bits > 0) {
            facts.push_back(fmt::format("{}-bit", depth.bits));
        } else if (rate && *rate > 0) {
            // A lossy codec's bit rate as the source states it: "192 kbit/s CBR".
            const char* kind = !constant ? "" : *constant ? " CBR" : " VBR";
            facts.push_back(fmt::format("{} kbit/s{}", *rate / 1000, kind));
        }
    }
    if (file.stamp) {
        facts.push_back(format_file_size(file.stamp->size_bytes));
        // "2026-12-15T09:37:47.123456789Z" to the minute.
        const std::string& modified = file.stamp->modified;
        if (modified.size() >= 16 && modified[10] == 'T') {
            facts.push_back("modified " + escape_html(modified.substr(0, 10)) + " " +
                            escape_html(modified.substr(11, 5)) + " UTC");
        }
    }
    std::string shown;
    if (!facts.empty()) {
        shown = fmt::format("<span class=\"facts\">{}</span>", fmt::join(facts, " · "));
    }
    if (!file.result) {
        return shown;
    }
    std::vector<std::string> bext;
    const AnalysisResult& result = *file.result;
    if (!result.bext_description.empty()) {
        bext.push_back("“" + escape_html(result.bext_description) + "”");
    }
    for (const std::string* text : {&result.bext_originator, &result.bext_origination_date}) {
        if (!text->empty()) {
            bext.push_back(escape_html(*text));
        }
    }
    if (!bext.empty()) {
        shown += fmt::format("<span class=\"facts bext\">bext: {}</span>", fmt::join(bext, " · "));
    }
    return shown;
}

std::string make_table(const run_report& run) {
    std::string table = "<h2>Results</h2>\n<table>\n<thead><tr><th class=\"file\">File</th>";
    const std::vector<const figure_row*> rows = get_table_rows();
    table += make_heading_cells(rows);
    table += "<th class=\"verdict\">Verdict</th></tr></thead>\n<tbody>\n";
    bool any_marked = false;
    for (const file_report& file : run.files) {
        const std::string facts = describe_file_facts(file);
        table += "<tr><td class=\"file\"><span class=\"name\">" + escape_html_name(file.file) +
                 "</span>" + (facts.empty() ? "" : "<span class=\"facts\">" + facts + "</span>") +
                 make_catalogue_facts(file) + "</td>";
        if (file.result) {
            for (const figure_row* figure : rows) {
                // A figure of a profile not measured shows as one that does not exist.
                const std::optional<double> value = read_figure(*figure, file);
                const std::string cell = make_figure_cell(
                    *figure, value.value_or(std::numeric_limits<double>::quiet_NaN()),
                    file.verdict);
                any_marked = any_marked || cell.find("beyond") != std::string::npos;
                table += cell;
            }
        } else {
            table += fmt::format(R"(<td colspan="{}" class="not-measured">not measured</td>)",
                                 rows.size());
        }
        table += "<td class=\"verdict\">" + make_verdict(file) + "</td></tr>\n";
    }
    table += "</tbody>\n</table>\n";
    return table + make_table_note(any_marked);
}

// The album's figures: those of the files' table that albums have, in its order.
std::vector<const figure_row*> get_album_table_rows() {
    std::vector<const figure_row*> rows;
    for (const figure_row* figure : get_table_rows()) {
        if (figure->album_member != nullptr) {
            rows.push_back(figure);
        }
    }
    return rows;
}

std::string join_escaped_names(const std::vector<std::string>& names) {
    std::vector<std::string> escaped;
    for (const std::string& name : names) {
        escaped.push_back(escape_html_name(name));
    }
    return fmt::format("{}", fmt::join(escaped, ", "));
}

std::string make_album_table(const std::vector<album_report>& albums, bool with_target) {
    const std::vector<const figure_row*> rows = get_album_table_rows();
    std::string table =
        "<h2>Albums</h2>\n<table class=\"albums\">\n<thead><tr><th class=\"file\">Folder</th>"
        "<th>Files</th><th>Duration</th>";
    table += make_heading_cells(rows);
    table += "<th class=\"verdict\">Verdict</th></tr></thead>\n<tbody>\n";
    bool any_marked = false;
    for (const album_report& album : albums) {
        table += "<tr><td class=\"file\"><span class=\"name\">" +
                 escape_html_name(get_album_name(album)) + "</span>";
        if (!album.missing.empty()) {
            table +=
                "<span class=\"missing\">missing: " + join_escaped_names(album.missing) + "</span>";
        }
        table += "</td><td class=\"count\">" + describe_album_files(album) + "</td>";
        if (album.figures) {
            table += "<td class=\"figure\">" +
                     format_album_duration(album.figures->duration_seconds) + "</td>";
            for (const figure_row* figure : rows) {
                const std::string cell = make_figure_cell(
                    *figure, (*album.figures).*figure->album_member, album.verdict);
                any_marked = any_marked || cell.find("beyond") != std::string::npos;
                table += cell;
            }
        } else {
            table += fmt::format(R"(<td colspan="{}" class="not-measured">not measured</td>)",
                                 rows.size() + 1);
        }
        table += "<td class=\"verdict\">" + make_album_verdict(album, with_target) + "</td></tr>\n";
    }
    table += "</tbody>\n</table>\n";
    return table + make_table_note(any_marked);
}

std::string make_axis_note(const loudness_axis& axis) {
    return fmt::format(
        "<p class=\"axis-note\">The loudness axis shows {:.0f} to {:.0f} LUFS only, to show "
        "the detail.</p>\n",
        axis.top_lufs, axis.bottom_lufs);
}

// The row of channel figures under a file's chart: each channel's sample peak, RMS, DC offset and
// clipped samples in layout order, then each fault of its channels as a warning; "" for a file
// without channel figures.
std::string make_channel_rows(const file_report& file,
                              const expected_silent_channels& expected_silent) {
    const channel_statistics& statistics = file.result->per_channel;
    if (statistics.channels.empty()) {
        return "";
    }
    std::vector<std::string> channels;
    for (const channel_figures& channel : statistics.channels) {
        channels.push_back(fmt::format(
            "<b>{}</b> peak {} dBFS{}, RMS {} dB, DC {:.1f} %{}", escape_html(channel.name),
            format_measured_value(channel.sample_peak_dbfs),
            std::isnan(channel.true_peak_dbtp)
                ? std::string()
                : fmt::format(", true peak {} dBTP", format_measured_value(channel.true_peak_dbtp)),
            format_measured_value(channel.rms_db),
            std::abs(channel.dc_offset) < 0.0005 ? 0.0 : channel.dc_offset * 100.0,
            channel.clipped_samples == 0
                ? std::string()
                : fmt::format(", {} clipped samples", channel.clipped_samples)));
    }
    std::string rows =
        fmt::format("<p class=\"caption\">Channels ({}): {}</p>\n",
                    statistics.channel_mask == 0
                        ? std::string("layout none stated")
                        : escape_html(statistics.layout_name.empty()
                                          ? fmt::format("mask {:#x}", statistics.channel_mask)
                                          : statistics.layout_name),
                    fmt::join(channels, " · "));
    for (const channel_fault& fault : find_file_channel_faults(*file.result, expected_silent)) {
        rows += "<p class=\"caption warning\">Warning: " + escape_html(fault.message) + "</p>\n";
    }
    return rows;
}

std::string make_chart_card(const file_report& file, const std::optional<delivery_target>& target,
                            const expected_silent_channels& expected_silent) {
    const AnalysisResult& result = *file.result;
    const loudness_profile& profile = *file.profile;
    // A file shorter than the 3 s window, or silent, has no short-term curve to draw: its card
    // holds its figures alone.
    const bool with_curve =
        std::any_of(profile.short_term_history.begin(), profile.short_term_history.end(),
                    [](const loudness_point& point) { return std::isfinite(point.lufs); });
    const std::optional<chart_drawing> chart =
        with_curve ? std::optional(draw_loudness_chart(file, target)) : std::nullopt;
    std::string caption = describe_file_facts(file);
    if (is_shorter_than(result, gating_block_seconds)) {
        caption += fmt::format(
            " · True peak <b>{} dBTP</b> · too short for integrated loudness · Loudness <b>{} "
            "LUFS</b> ungated, whole file",
            format_measured_value(result.true_peak_db), format_measured_value(result.ungated_lufs));
    } else if (result.below_absolute_gate) {
        caption +=
            fmt::format(" · True peak <b>{} dBTP</b> · integrated loudness {}",
                        format_measured_value(result.true_peak_db), below_absolute_gate_text);
    } else {
        caption += fmt::format(
            " · True peak <b>{} dBTP</b> · Loudness range <b>{} LU</b> · Integrated <b>{} LUFS</b>",
            format_measured_value(result.true_peak_db), format_measured_value(result.lra),
            format_measured_value(result.lufs));
    }
    if (std::isfinite(profile.max_short_term_lufs)) {
        caption += fmt::format(" · Max short-term <b>{} LUFS</b> at {}",
                               format_measured_value(profile.max_short_term_lufs),
                               format_report_time(profile.max_short_term_at_seconds));
    }
    if (!chart) {
        caption += profile.duration_seconds >= 3.0
                       ? " · silent: no short-term curve"
                       : " · shorter than the 3 s window: no short-term curve";
    }
    const std::string note = make_channel_rows(file, expected_silent) +
                             (chart && is_axis_cut(chart->axis) ? make_axis_note(chart->axis) : "");
    return fmt::format(
        "<section class=\"chart-card{}\"><div class=\"card-head\"><h3 class=\"name\">{}</h3>"
        "<div class=\"verdict\">{}</div></div>\n{}<p class=\"caption\">{}</p>\n{}</section>\n",
        chart ? "" : " figures-only", escape_html_name(file.file), make_verdict(file),
        chart ? chart->svg + "\n" : "", caption, note);
}

// An album's files joined into one chart, a line where each begins; the files left out are named.
std::string make_album_chart_card(const album_report& album, const album_timeline& timeline,
                                  const std::optional<delivery_target>& target) {
    const album_figures& figures = *album.figures;
    std::vector<chart_part> parts;
    for (const album_timeline::part& part : timeline.parts) {
        parts.push_back({get_base_name(part.file), part.start_seconds});
    }
    const chart_drawing chart = draw_loudness_chart(timeline.joined, target, parts);
    std::string caption = fmt::format(
        "{} · {} · True peak <b>{} dBTP</b> · Loudness range <b>{} LU</b> · Integrated <b>{} "
        "LUFS</b>",
        describe_album_files(album), format_album_duration(figures.duration_seconds),
        format_measured_value(figures.true_peak_dbtp),
        format_measured_value(figures.loudness_range_lu),
        format_measured_value(figures.integrated_lufs));
    const loudness_profile& joined = *timeline.joined.profile;
    if (std::isfinite(joined.max_short_term_lufs)) {
        caption += fmt::format(" · Max short-term <b>{} LUFS</b> at {} ({} into {})",
                               format_measured_value(joined.max_short_term_lufs),
                               format_report_time(joined.max_short_term_at_seconds),
                               format_report_time(timeline.loudest_in_file_seconds),
                               escape_html_name(timeline.loudest_file));
    }
    std::string notes;
    if (chart.parts_numbered) {
        std::vector<std::string> order;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            order.push_back(fmt::format("<b>{}</b> {}", i + 1, escape_html_name(parts[i].name)));
        }
        notes += fmt::format("<p class=\"caption\">{}</p>\n", fmt::join(order, " · "));
    }
    if (!album.missing.empty()) {
        notes +=
            "<p class=\"caption\">Not in the chart, missing: " + join_escaped_names(album.missing) +
            "</p>\n";
    }
    if (is_axis_cut(chart.axis)) {
        notes += make_axis_note(chart.axis);
    }
    return fmt::format(
        "<section class=\"chart-card\"><div class=\"card-head\"><h3 class=\"name\">"
        "<span class=\"kind\">Album</span> {}</h3><div class=\"verdict\">{}</div></div>\n{}\n"
        "<p class=\"caption\">{}</p>\n{}</section>\n",
        escape_html_name(get_album_name(album)), make_album_verdict(album, target.has_value()),
        chart.svg, caption, notes);
}

std::string make_failed_list(const run_report& run) {
    std::string items;
    for (const file_report& file : run.files) {
        if (!file.result) {
            // Each of a file's streams that failed by its number: "tape.mxf (stream 11 of 16)".
            const std::string streams = describe_streams(file.streams, file.result);
            items += fmt::format("<li><b>{}</b>{}<pre>{}</pre></li>\n", escape_html_name(file.file),
                                 streams.empty() ? "" : " (" + escape_html(streams) + ")",
                                 escape_html(describe_failure_cause(file)));
        }
    }
    return items.empty()
               ? ""
               : "<h2>Failed files</h2>\n<ul class=\"failed-list\">\n" + items + "</ul>\n";
}

// The overview of every file at the top of the page: its chart and what it leaves out; "" for a
// run with no file measured.
std::string make_overview(const run_report& run) {
    std::vector<overview_mark> marks;
    std::size_t measured = 0;
    std::size_t missed = 0;
    for (const file_report& file : run.files) {
        if (!file.result) {
            continue;
        }
        ++measured;
        const bool file_missed = file.verdict && !file.verdict->met;
        missed += file_missed ? 1 : 0;
        if (!is_shorter_than(*file.result, gating_block_seconds) &&
            !file.result->below_absolute_gate) {
            marks.push_back({file.file, file.result->lufs, file.result->true_peak_db, file_missed});
        }
    }
    if (measured == 0) {
        return "";
    }
    const std::string svg = draw_overview_chart(marks, run.target);
    std::string note = fmt::format("{} measured file{}: integrated loudness against true peak",
                                   measured, measured == 1 ? "" : "s");
    if (run.target && run.target->integrated_lufs) {
        note += fmt::format(
            ", the target's band and ceiling in green and red; <b>{}</b> missed "
            "the target (red)",
            missed);
    } else if (run.target) {
        // A target that judges no loudness has no band to draw.
        note += fmt::format("; <b>{}</b> missed the target (red)", missed);
    }
    const std::size_t unmarked =
        measured - static_cast<std::size_t>(
                       std::count_if(marks.begin(), marks.end(), [](const overview_mark& mark) {
                           return std::isfinite(mark.integrated_lufs) &&
                                  std::isfinite(mark.true_peak_dbtp);
                       }));
    if (unmarked > 0) {
        note += fmt::format(". Not in the chart, without an integrated loudness: {} file{}",
                            unmarked, unmarked == 1 ? "" : "s");
    }
    return "<section class=\"overview\"><h2>Overview</h2>\n" + svg + "\n<p class=\"caption\">" +
           note + ".</p>\n</section>\n";
}

// Whether a file's chart is drawn with the charts chosen for the run.
bool is_charted(const file_report& file, report_charts charts) {
    switch (charts) {
        case report_charts::none:
            return false;
        case report_charts::failed:
            return file.verdict && !file.verdict->met;
        case report_charts::automatic:
        case report_charts::all:
            return true;
    }
    return true;
}

// Whether an album's chart is drawn with the charts chosen for the run: as its files', with
// `failed` those that miss the target.
bool is_album_charted(const album_report& album, bool with_target, report_charts charts) {
    switch (charts) {
        case report_charts::none:
            return false;
        case report_charts::failed:
            return with_target && !album_meets_target(album);
        case report_charts::automatic:
        case report_charts::all:
            return true;
    }
    return true;
}

// The charts chosen: the default draws every file's up to report_chart_file_limit files and
// only those that missed the target above.
report_charts settle_report_charts(const run_report& run) {
    if (run.charts != report_charts::automatic) {
        return run.charts;
    }
    return run.files.size() > report_chart_file_limit ? report_charts::failed : report_charts::all;
}

// What the page says of the charts it leaves out; "" when it draws every file's.
std::string make_chart_choice_note(const run_report& run, report_charts charts) {
    if (charts == report_charts::all) {
        return "";
    }
    const std::string which =
        charts == report_charts::none
            ? std::string("No file's loudness chart is drawn")
            : std::string(run.target ? "Only the files that missed the target have a loudness chart"
                                     : "No file has missed a target, so none has a loudness chart");
    const std::string why =
        run.charts == report_charts::automatic
            ? fmt::format(
                  ": the run has {} files, more than {}; --report-charts all draws "
                  "every file's",
                  run.files.size(), report_chart_file_limit)
            : fmt::format(" (--report-charts {})",
                          charts == report_charts::none ? "none" : "failed");
    return "<p class=\"chart-note\">" + which + why +
           ". Every file's figures are in the table.</p>\n";
}

const char* const method_note =
    "<footer>Integrated loudness, true peak and loudness range: EBU R 128, measured by FFmpeg's "
    "ebur128 filter on the signal as the file holds it. Momentary (400 ms) and short-term (3 s) "
    "loudness: "
    "libebur128 on the same signal. Sample peak: the largest sample of the file as it is. Made by "
    "Sonquill.</footer>\n";

}  // namespace

std::string describe_file_facts(const file_report& file) {
    const std::string streams = describe_streams(file.streams, file.result);
    if (!file.profile) {
        return streams;
    }
    const loudness_profile& profile = *file.profile;
    // A file too short to gate has its length written as its verdict writes it.
    std::string facts = profile.duration_seconds < gating_block_seconds - 1e-9
                            ? format_short_length(profile.duration_seconds)
                            : format_report_time(profile.duration_seconds);
    if (profile.channels > 0) {
        facts += fmt::format(" · {} channel{}", profile.channels, profile.channels == 1 ? "" : "s");
    }
    if (profile.sample_rate_hz > 0) {
        facts += profile.sample_rate_hz % 1000 == 0
                     ? fmt::format(" · {} kHz", profile.sample_rate_hz / 1000)
                     : fmt::format(" · {:.1f} kHz", profile.sample_rate_hz / 1000.0);
    }
    if (!streams.empty()) {
        facts += " · " + streams;
    }
    if (file.result) {
        if (const std::string offsets = describe_dc_offsets(*file.result); !offsets.empty()) {
            facts += " · DC offset " + offsets;
        }
    }
    return facts;
}

std::string render_html_report(const run_report& run) {
    const std::string heading = run.title.empty() ? "Loudness report" : run.title;
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>" + escape_html(heading) + " " +
            escape_html(format_start_for_reading(run.started)) + "</title>\n";
    page += "<style>" + std::string(get_report_style_sheet()) +
            (run.with_albums ? std::string(get_album_style_sheet()) : "") +
            "</style>\n</head>\n<body>\n<main>\n";
    page += make_header(run);
    page += make_overview(run);
    page += make_table(run);
    // Sections as printed pages should keep them: the heading and the legend with the first
    // chart, and the method note with whatever comes last, so that no page holds it alone.
    std::vector<std::string> blocks;
    const report_charts charts = settle_report_charts(run);
    if (run.with_albums) {
        const std::vector<album_report> albums = make_album_reports(run.files, run.target);
        page += make_album_table(albums, run.target.has_value());
        for (const album_report& album : albums) {
            if (!is_album_charted(album, run.target.has_value(), charts)) {
                continue;
            }
            if (const auto timeline = join_album_files(album, run.files)) {
                blocks.push_back(make_album_chart_card(album, *timeline, run.target));
            }
        }
    }
    const bool with_parts = !blocks.empty();
    bool any_measured = false;
    for (const file_report& file : run.files) {
        if (file.result && file.profile) {
            any_measured = true;
            if (is_charted(file, charts)) {
                blocks.push_back(make_chart_card(file, run.target, run.expected_silent));
            }
        }
    }
    const std::string choice_note = any_measured ? make_chart_choice_note(run, charts) : "";
    if (!blocks.empty()) {
        blocks.front() = "<div class=\"keep-together\"><h2>Loudness over time</h2>\n" +
                         choice_note + make_chart_legend(run.target, with_parts) + blocks.front() +
                         "</div>\n";
    } else if (!choice_note.empty()) {
        blocks.push_back("<h2>Loudness over time</h2>\n" + choice_note);
    }
    const std::string failed = make_failed_list(run);
    if (!failed.empty()) {
        blocks.push_back(failed);
    }
    if (blocks.empty()) {
        blocks.emplace_back();
    }
    blocks.back() = "<div class=\"keep-together\">" + blocks.back() + method_note + "</div>\n";
    for (const std::string& block : blocks) {
        page += block;
    }
    page += "</main>\n</body>\n</html>\n";
    return page;
}

}  // namespace sonquill
