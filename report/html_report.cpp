#include "report/html_report.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "measure/loudness_profile.h"
#include "report/targets.h"
#include "report/values.h"
#include "util/utf8.h"

namespace sonquill {

namespace {

// Text for HTML content and attribute values alike. Control characters other than white space
// are not allowed in HTML text, so they show as U+FFFD, as invalid UTF-8 does.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : decode_utf8(text)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default: {
                const bool control =
                    (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7f && c <= 0x9f);
                append_utf8(out, control ? U'\uFFFD' : c);
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------- page

const char* const page_style = R"(
@page { size: A4; margin: 14mm 12mm 16mm; }
:root { --ink: #1c2430; --muted: #5d6778; --rule: #d8dde6; --soft: #f4f6f9; --accent: #1f5fa8;
  --ok: #1d7a3e; --ok-bg: #e5f4ea; --bad: #b3261e; --bad-bg: #fcebea; --mark: #c2410c; }
* { box-sizing: border-box; }
html { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
body { margin: 0; color: var(--ink); background: #fff;
  font: 10pt/1.45 system-ui, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
main { max-width: 980px; margin: 0 auto; padding: 28px 24px 40px; }
h1 { font-size: 20pt; line-height: 1.15; margin: 2px 0 14px; letter-spacing: -0.01em; }
h2 { font-size: 13pt; margin: 28px 0 10px; padding-bottom: 4px; border-bottom: 2px solid var(--ink); }
h3 { font-size: 10.5pt; margin: 0 0 6px; display: flex; gap: 10px; align-items: baseline;
  justify-content: space-between; }
h3 .name { overflow-wrap: anywhere; }
.brand { font-size: 9pt; font-weight: 600; letter-spacing: 0.12em; text-transform: uppercase;
  color: var(--accent); }
.meta { display: grid; grid-template-columns: max-content 1fr; gap: 3px 16px; margin: 0 0 16px; }
.meta dt { color: var(--muted); }
.meta dd { margin: 0; overflow-wrap: anywhere; }
.counts { display: flex; flex-wrap: wrap; gap: 10px; list-style: none; margin: 0; padding: 0; }
.counts li { background: var(--soft); border: 1px solid var(--rule); border-radius: 6px;
  padding: 6px 14px; min-width: 96px; }
.counts b { display: block; font-size: 16pt; line-height: 1.2; font-variant-numeric: tabular-nums; }
.counts span { color: var(--muted); font-size: 9pt; }
table { width: 100%; border-collapse: collapse; font-size: 9pt; font-variant-numeric: tabular-nums; }
th, td { padding: 5px 6px; border-bottom: 1px solid var(--rule); text-align: right;
  vertical-align: top; }
th { font-weight: 600; color: var(--muted); border-bottom: 1.5px solid var(--ink);
  vertical-align: bottom; }
th small { display: block; font-weight: 400; }
th:first-child, td:first-child { text-align: left; overflow-wrap: anywhere; }
th:first-child { width: 27%; }
th:last-child, td:last-child { text-align: left; }
tbody tr:nth-child(even) { background: #fafbfc; }
tr { break-inside: avoid; }
td.not-measured { text-align: center; color: var(--muted); }
.badge { display: inline-block; white-space: nowrap; border: 1px solid; border-radius: 999px;
  padding: 0 8px; font-size: 8.5pt; font-weight: 600; }
.badge.met { color: var(--ok); background: var(--ok-bg); border-color: #9fd1ad; }
.badge.not-met, .badge.failed { color: var(--bad); background: var(--bad-bg); border-color: #efaaa4; }
.badge.none { color: var(--muted); border-color: var(--rule); }
.reason { display: block; color: var(--muted); font-size: 8pt; margin-top: 2px; }
.legend { display: flex; flex-wrap: wrap; gap: 4px 18px; color: var(--muted); font-size: 8.5pt;
  margin: 0 0 12px; padding: 0; list-style: none; }
.legend svg { vertical-align: middle; margin-right: 5px; }
.chart-card { break-inside: avoid; margin: 0 0 18px; padding: 10px 12px 8px;
  border: 1px solid var(--rule); border-radius: 8px; }
.chart { display: block; width: 100%; height: auto; font-family: inherit; }
.chart .grid { stroke: #e6e9ef; stroke-width: 1; }
.chart .axis { stroke: #9aa3b2; stroke-width: 1; }
.chart .tick { fill: var(--muted); font-size: 11px; }
.chart .label { font-size: 11px; font-weight: 600; paint-order: stroke; stroke: #fff;
  stroke-width: 3px; stroke-linejoin: round; }
.caption { margin: 4px 0 0; color: var(--muted); font-size: 8.5pt; }
.caption b { color: var(--ink); font-weight: 600; }
.failed-list { margin: 0; padding: 0; list-style: none; }
.failed-list li { break-inside: avoid; margin: 0 0 10px; }
.failed-list pre { margin: 4px 0 0; padding: 8px 10px; background: var(--soft); border-radius: 6px;
  border-left: 3px solid var(--bad); font-size: 8pt; white-space: pre-wrap; overflow-wrap: anywhere; }
footer { margin-top: 28px; padding-top: 8px; border-top: 1px solid var(--rule); color: var(--muted);
  font-size: 8pt; }
@media print {
  main { max-width: none; padding: 0; }
  h2 { break-after: avoid; }
}
)";

std::string format_value(double value) {
    return format_measured_value(value);
}

// The verdict as a badge that says it in words and a symbol, not by its colour alone.
std::string make_badge(const file_report& file) {
    if (!file.result) {
        return R"(<span class="badge failed"><span aria-hidden="true">! </span>Failed</span>)";
    }
    if (!file.verdict) {
        return R"(<span class="badge none">No target</span>)";
    }
    if (file.verdict->met) {
        return R"(<span class="badge met"><span aria-hidden="true">✓ </span>Met</span>)";
    }
    return R"(<span class="badge not-met"><span aria-hidden="true">✗ </span>Not met</span>)"
           "<span class=\"reason\">" +
           escape_html(describe_target_failure(*file.verdict)) + "</span>";
}

// ---------------------------------------------------------------- chart

constexpr double chart_width = 720.0;
constexpr double chart_height = 232.0;
constexpr double plot_left = 44.0;
constexpr double plot_right = 708.0;
constexpr double plot_top = 22.0;
constexpr double plot_bottom = 204.0;
constexpr double floor_lufs = -60.0;

// What a chart maps from: seconds to x, LUFS to y, values outside clamped to the plot.
struct chart_scale {
    double seconds = 1.0;
    double top_lufs = 0.0;
    double x(double t) const {
        return plot_left + std::clamp(t / seconds, 0.0, 1.0) * (plot_right - plot_left);
    }
    double y(double lufs) const {
        const double clamped = std::clamp(lufs, floor_lufs, top_lufs);
        return plot_top + (top_lufs - clamped) / (top_lufs - floor_lufs) * (plot_bottom - plot_top);
    }
};

std::string number(double value) {
    return fmt::format("{:.1f}", value);
}

// Seconds between time ticks: the smallest usual step that gives at most eight intervals.
double choose_time_step(double seconds) {
    constexpr double steps[] = {1, 2, 5, 10, 15, 20, 30, 60, 120, 300, 600, 900, 1200, 1800, 3600};
    for (const double step : steps) {
        if (seconds / step <= 8.0) {
            return step;
        }
    }
    return 3600.0 * std::ceil(seconds / 3600.0 / 8.0);
}

void append_axes(std::string& svg, const chart_scale& scale) {
    for (double lufs = scale.top_lufs; lufs >= floor_lufs - 0.01; lufs -= 10.0) {
        const std::string y = number(scale.y(lufs));
        svg += fmt::format(R"(<line class="grid" x1="{}" x2="{}" y1="{}" y2="{}"/>)",
                           number(plot_left), number(plot_right), y, y);
        svg += fmt::format(
            R"(<text class="tick" x="{}" y="{}" dy="0.32em" text-anchor="end">{}</text>)",
            number(plot_left - 6.0), y, fmt::format("{:.0f}", lufs));
    }
    svg += fmt::format(R"(<text class="tick" x="{}" y="{}" text-anchor="end">LUFS</text>)",
                       number(plot_left - 6.0), number(plot_top - 12.0));
    const double step = choose_time_step(scale.seconds);
    for (double t = 0.0; t <= scale.seconds + 1e-9; t += step) {
        const std::string x = number(scale.x(t));
        svg += fmt::format(R"(<line class="axis" x1="{}" x2="{}" y1="{}" y2="{}"/>)", x, x,
                           number(plot_bottom), number(plot_bottom + 4.0));
        svg += fmt::format(R"(<text class="tick" x="{}" y="{}" text-anchor="middle">{}</text>)", x,
                           number(plot_bottom + 17.0), format_report_time(t));
    }
    svg += fmt::format(R"(<line class="axis" x1="{}" x2="{}" y1="{}" y2="{}"/>)", number(plot_left),
                       number(plot_right), number(plot_bottom), number(plot_bottom));
}

void append_level_line(std::string& svg, const chart_scale& scale, double lufs, const char* colour,
                       const char* dash, const std::string& label, bool label_at_left) {
    const double y = scale.y(lufs);
    svg +=
        fmt::format(R"(<line x1="{}" x2="{}" y1="{}" y2="{}" stroke="{}" stroke-width="1.5"{}/>)",
                    number(plot_left), number(plot_right), number(y), number(y), colour,
                    *dash != '\0' ? fmt::format(R"( stroke-dasharray="{}")", dash) : "");
    svg += fmt::format(R"(<text class="label" x="{}" y="{}" text-anchor="{}" fill="{}">{}</text>)",
                       number(label_at_left ? plot_left + 6.0 : plot_right - 6.0), number(y - 4.0),
                       label_at_left ? "start" : "end", colour, escape_html(label));
}

// The short-term curve: a filled area and a line for each stretch without silence.
// The chart is some 660 units wide, so more points than that add bytes, not detail; they are
// summarised further the same way, so that peaks stay.
std::vector<loudness_point> summarise_for_chart(const std::vector<loudness_point>& history) {
    history_summary summary;
    summary.max_points = 700;
    for (const loudness_point& point : history) {
        add_history_point(summary, point);
    }
    return get_history_points(summary);
}

void append_history(std::string& svg, const chart_scale& scale,
                    const std::vector<loudness_point>& full_history) {
    const std::vector<loudness_point> history = summarise_for_chart(full_history);
    std::string area;
    std::string line;
    std::size_t i = 0;
    while (i < history.size()) {
        if (std::isinf(history[i].lufs)) {
            ++i;
            continue;
        }
        // The line moves to the stretch's first point; the area starts on the floor below it.
        const std::size_t first = i;
        std::string points;
        for (; i < history.size() && !std::isinf(history[i].lufs); ++i) {
            points += fmt::format(" {},{}", number(scale.x(history[i].seconds)),
                                  number(scale.y(history[i].lufs)));
        }
        line += "M";
        line += points;
        area += fmt::format("M{},{} L{} L{},{} Z", number(scale.x(history[first].seconds)),
                            number(plot_bottom), points, number(scale.x(history[i - 1].seconds)),
                            number(plot_bottom));
    }
    if (!line.empty()) {
        svg +=
            fmt::format(R"(<path d="{}" fill="#1f5fa8" fill-opacity="0.08" stroke="none"/>)", area);
        svg += fmt::format(
            R"(<path d="{}" fill="none" stroke="#1f5fa8" stroke-width="1.6" stroke-linejoin="round"/>)",
            line);
    }
}

void append_loudest_moment(std::string& svg, const chart_scale& scale,
                           const loudness_profile& profile) {
    const double x = scale.x(profile.max_short_term_at_seconds);
    const double y = scale.y(profile.max_short_term_lufs);
    svg += fmt::format(
        R"(<circle cx="{}" cy="{}" r="4.5" fill="#c2410c" stroke="#fff" stroke-width="1.5"/>)",
        number(x), number(y));
    const bool at_right = x > plot_left + 0.62 * (plot_right - plot_left);
    const bool below = y < plot_top + 18.0;
    svg += fmt::format(
        R"(<text class="label" x="{}" y="{}" text-anchor="{}" fill="#c2410c">{}</text>)",
        number(at_right ? x - 8.0 : x + 8.0), number(below ? y + 16.0 : y - 8.0),
        at_right ? "end" : "start",
        escape_html(fmt::format("Max {} LUFS at {}", format_value(profile.max_short_term_lufs),
                                format_report_time(profile.max_short_term_at_seconds))));
}

std::string make_chart(const file_report& file, const std::optional<delivery_target>& target) {
    const loudness_profile& profile = *file.profile;
    const AnalysisResult& result = *file.result;
    chart_scale scale;
    scale.seconds = profile.duration_seconds > 0.0 ? profile.duration_seconds : 1.0;
    // The top is 0 LUFS unless something must be shown above it.
    double highest = profile.max_short_term_lufs;
    if (target) {
        highest = std::max(highest, target->integrated_lufs + target->tolerance_lu);
        highest = std::max(highest, target->max_short_term_lufs.value_or(highest));
    }
    scale.top_lufs = std::max(0.0, 10.0 * std::ceil(highest / 10.0));

    std::string svg = fmt::format(
        R"(<svg class="chart" viewBox="0 0 {} {}" role="img" aria-label="Short-term loudness over time of {}">)",
        number(chart_width), number(chart_height), escape_html(file.file));
    append_axes(svg, scale);
    if (target) {
        const double band_top = scale.y(target->integrated_lufs + target->tolerance_lu);
        const double band_bottom = scale.y(target->integrated_lufs - target->tolerance_lu);
        svg += fmt::format(
            R"(<rect x="{}" y="{}" width="{}" height="{}" fill="#1d7a3e" fill-opacity="0.14"/>)",
            number(plot_left), number(band_top), number(plot_right - plot_left),
            number(std::max(band_bottom - band_top, 1.0)));
    }
    append_history(svg, scale, profile.short_term_history);
    if (target) {
        append_level_line(svg, scale, target->integrated_lufs, "#1d7a3e", "",
                          fmt::format("Target {} ±{}", format_value(target->integrated_lufs),
                                      format_value(target->tolerance_lu)),
                          true);
        if (target->max_short_term_lufs) {
            append_level_line(
                svg, scale, *target->max_short_term_lufs, "#b3261e", "6 4",
                fmt::format("Short-term limit {}", format_value(*target->max_short_term_lufs)),
                true);
        }
    }
    if (std::isfinite(result.lufs)) {
        append_level_line(svg, scale, result.lufs, "#1c2430", "5 3",
                          fmt::format("Integrated {}", format_value(result.lufs)), false);
    }
    if (std::isfinite(profile.max_short_term_lufs)) {
        append_loudest_moment(svg, scale, profile);
    } else {
        svg += fmt::format(
            R"(<text class="tick" x="{}" y="{}" text-anchor="middle">No short-term loudness: the file is shorter than 3 s or silent</text>)",
            number((plot_left + plot_right) / 2.0), number((plot_top + plot_bottom) / 2.0));
    }
    svg += "</svg>";
    return svg;
}

std::string make_chart_card(const file_report& file, const std::optional<delivery_target>& target) {
    const AnalysisResult& result = *file.result;
    const loudness_profile& profile = *file.profile;
    std::string caption = fmt::format(
        "True peak <b>{} dBTP</b> · Loudness range <b>{} LU</b> · Integrated <b>{} LUFS</b>",
        format_value(result.true_peak_db), format_value(result.lra), format_value(result.lufs));
    if (std::isfinite(profile.max_short_term_lufs)) {
        caption += fmt::format(" · Max short-term <b>{} LUFS</b> at {}",
                               format_value(profile.max_short_term_lufs),
                               format_report_time(profile.max_short_term_at_seconds));
    }
    caption += fmt::format(" · Duration {}", format_report_time(profile.duration_seconds));
    return fmt::format(
        "<section class=\"chart-card\"><h3><span class=\"name\">{}</span><span>{}</span></h3>\n"
        "{}\n<p class=\"caption\">{}</p></section>\n",
        escape_html(file.file), make_badge(file), make_chart(file, target), caption);
}

std::string make_legend(const std::optional<delivery_target>& target) {
    auto swatch = [](const std::string& shape, const char* text) {
        return fmt::format(R"(<li><svg width="26" height="12" aria-hidden="true">{}</svg>{}</li>)",
                           shape, text);
    };
    std::string legend = "<ul class=\"legend\">";
    legend += swatch(
        R"(<path d="M1,9 L8,4 L15,7 L25,2" fill="none" stroke="#1f5fa8" stroke-width="1.6"/>)",
        "Short-term loudness (3 s)");
    legend += swatch(
        R"(<line x1="1" x2="25" y1="6" y2="6" stroke="#1c2430" stroke-width="1.5" stroke-dasharray="5 3"/>)",
        "Integrated loudness");
    legend +=
        swatch(R"(<circle cx="13" cy="6" r="4.5" fill="#c2410c"/>)", "Loudest short-term moment");
    if (target) {
        legend += swatch(
            R"(<rect x="1" y="1" width="24" height="10" fill="#1d7a3e" fill-opacity="0.14"/><line x1="1" x2="25" y1="6" y2="6" stroke="#1d7a3e" stroke-width="1.5"/>)",
            "Target and tolerance");
        if (target->max_short_term_lufs) {
            legend += swatch(
                R"(<line x1="1" x2="25" y1="6" y2="6" stroke="#b3261e" stroke-width="1.5" stroke-dasharray="6 4"/>)",
                "Short-term limit");
        }
    }
    legend += "</ul>\n";
    return legend;
}

// ---------------------------------------------------------------- sections

// "2026-12-15T10:37:47+01:00" as "2026-12-15 10:37:47 +01:00".
std::string format_start_for_reading(std::string_view started) {
    if (started.size() != 25 || started[10] != 'T') {
        return std::string(started);
    }
    return fmt::format("{} {} {}", started.substr(0, 10), started.substr(11, 8),
                       started.substr(19));
}

std::string make_header(const run_report& run) {
    std::string folders;
    for (const std::string& folder : run.paths) {
        folders += (folders.empty() ? "" : "<br>") + escape_html(folder);
    }
    const run_counts tally = count_files(run.files);
    std::string counts = fmt::format(
        "<li><b>{}</b><span>found</span></li><li><b>{}</b><span>measured</span></li>"
        "<li><b>{}</b><span>failed</span></li>",
        tally.found, tally.measured, tally.failed);
    if (run.target) {
        counts += fmt::format("<li><b>{}</b><span>met the target</span></li>", tally.met_target);
    }
    return fmt::format(
        "<header>\n<div class=\"brand\">Sonquill</div>\n<h1>Loudness report</h1>\n"
        "<dl class=\"meta\"><dt>Date</dt><dd>{}</dd><dt>Folders</dt><dd>{}</dd>"
        "<dt>FFmpeg</dt><dd>{}</dd><dt>Target</dt><dd>{}</dd></dl>\n"
        "<ul class=\"counts\">{}</ul>\n</header>\n",
        escape_html(format_start_for_reading(run.started)), folders.empty() ? "—" : folders,
        run.ffmpeg_version.empty() ? "unknown" : escape_html(run.ffmpeg_version),
        run.target ? escape_html(describe_target(*run.target)) : "None", counts);
}

std::string make_table(const run_report& run) {
    std::string table =
        "<h2>Results</h2>\n<table>\n<thead><tr><th>File</th><th>RMS<small>dBFS</small></th>"
        "<th>Integrated<small>LUFS</small></th><th>True peak<small>dBTP</small></th>"
        "<th>LRA<small>LU</small></th><th>Sample peak<small>dBFS</small></th>"
        "<th>Max momentary<small>LUFS</small></th><th>Max short-term<small>LUFS</small></th>"
        "<th>Verdict</th></tr></thead>\n<tbody>\n";
    for (const file_report& file : run.files) {
        table += "<tr><td>" + escape_html(file.file) + "</td>";
        if (file.result) {
            const AnalysisResult& r = *file.result;
            for (const double value : {r.rms_db, r.lufs, r.true_peak_db, r.lra}) {
                table += "<td>" + format_value(value) + "</td>";
            }
            const loudness_profile* p = file.profile ? &*file.profile : nullptr;
            for (const double* value :
                 {p ? &p->sample_peak_dbfs : nullptr, p ? &p->max_momentary_lufs : nullptr,
                  p ? &p->max_short_term_lufs : nullptr}) {
                table += "<td>" + (value ? format_value(*value) : std::string("—")) + "</td>";
            }
        } else {
            table += R"(<td colspan="7" class="not-measured">not measured</td>)";
        }
        table += "<td>" + make_badge(file) + "</td></tr>\n";
    }
    table += "</tbody>\n</table>\n";
    return table;
}

std::string make_failed_list(const run_report& run) {
    std::string items;
    for (const file_report& file : run.files) {
        if (!file.result) {
            items += fmt::format("<li><b>{}</b><pre>{}</pre></li>\n", escape_html(file.file),
                                 escape_html(file.error));
        }
    }
    return items.empty()
               ? ""
               : "<h2>Failed files</h2>\n<ul class=\"failed-list\">\n" + items + "</ul>\n";
}

}  // namespace

std::string format_report_time(double seconds) {
    const auto whole = static_cast<long long>(std::floor(std::max(seconds, 0.0)));
    if (whole >= 3600) {
        return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
    }
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

std::string render_html_report(const run_report& run) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>Loudness report " + escape_html(format_start_for_reading(run.started)) +
            "</title>\n";
    page += "<style>" + std::string(page_style) + "</style>\n</head>\n<body>\n<main>\n";
    page += make_header(run);
    page += make_table(run);
    std::string charts;
    for (const file_report& file : run.files) {
        if (file.result && file.profile) {
            charts += make_chart_card(file, run.target);
        }
    }
    if (!charts.empty()) {
        page += "<h2>Loudness over time</h2>\n" + make_legend(run.target) + charts;
    }
    page += make_failed_list(run);
    page +=
        "<footer>Integrated loudness, true peak and loudness range: EBU R 128, measured by "
        "FFmpeg's ebur128 filter on the DC-removed signal. Momentary (400 ms) and short-term "
        "(3 s) loudness: libebur128 on the same signal. Sample peak: the largest sample of the "
        "file as it is. Made by Sonquill.</footer>\n</main>\n</body>\n</html>\n";
    return page;
}

}  // namespace sonquill
