#include "html/report_chart.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "html/html_text.h"
#include "measure/history_summary.h"
#include "results/figures.h"
#include "results/values.h"
#include "util/time_text.h"
#include "util/utf8.h"

namespace sonquill {

namespace {

constexpr double chart_width = 720.0;
constexpr double chart_height = 232.0;
constexpr double plot_left = 50.0;
constexpr double plot_right = 708.0;
constexpr double plot_top = 22.0;
constexpr double plot_bottom = 204.0;
constexpr double label_font = 11.0;
constexpr double marker_radius = 4.5;

// What a chart maps from: seconds to x, LUFS to y, values outside clamped to the plot.
struct chart_scale {
    double seconds = 1.0;
    loudness_axis axis;
    double x(double t) const {
        return plot_left + std::clamp(t / seconds, 0.0, 1.0) * (plot_right - plot_left);
    }
    double y(double lufs) const {
        const double clamped = std::clamp(lufs, axis.bottom_lufs, axis.top_lufs);
        return plot_top + (axis.top_lufs - clamped) / (axis.top_lufs - axis.bottom_lufs) *
                              (plot_bottom - plot_top);
    }
};

// Coordinates in the SVG: a tenth of a unit is finer than any screen or printer shows.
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
    const loudness_axis& axis = scale.axis;
    const int ticks =
        static_cast<int>(std::lround((axis.top_lufs - axis.bottom_lufs) / axis.step_lu));
    for (int i = 0; i <= ticks; ++i) {
        const double lufs = axis.top_lufs - i * axis.step_lu;
        const std::string y = number(scale.y(lufs));
        svg += fmt::format(R"(<line class="grid" x1="{}" x2="{}" y1="{}" y2="{}"/>)",
                           number(plot_left), number(plot_right), y, y);
        svg += fmt::format(
            R"(<text class="tick" x="{}" y="{}" dy="0.32em" text-anchor="end">{}</text>)",
            number(plot_left - 6.0), y, fmt::format("{:.0f}", lufs + 0.0));
    }
    svg += fmt::format(R"(<text class="tick" x="{}" y="{}" text-anchor="end">LUFS</text>)",
                       number(plot_left - 6.0), number(plot_top - 10.0));
    const double step = choose_time_step(scale.seconds);
    for (double t = 0.0; t <= scale.seconds + 1e-9; t += step) {
        const std::string x = number(scale.x(t));
        svg += fmt::format(R"(<line class="axis" x1="{}" x2="{}" y1="{}" y2="{}"/>)", x, x,
                           number(plot_bottom), number(plot_bottom + 4.0));
        // A label centred on a tick near the right edge would run past the picture and be cut:
        // it then ends at the edge instead.
        const std::string label = format_duration(t);
        const bool past_edge =
            estimate_label_box(label, scale.x(t), 0.0, "middle").right > chart_width;
        svg += fmt::format(R"(<text class="tick" x="{}" y="{}" text-anchor="{}">{}</text>)",
                           past_edge ? number(chart_width - 1.0) : x, number(plot_bottom + 17.0),
                           past_edge ? "end" : "middle", label);
    }
    svg += fmt::format(R"(<line class="axis" x1="{}" x2="{}" y1="{}" y2="{}"/>)", number(plot_left),
                       number(plot_right), number(plot_bottom), number(plot_bottom));
}

// The chart is some 660 units wide, so more points than that add bytes, not detail; they are
// summarised further the same way, so that peaks stay. Joined files are summarised each on its
// own, in a share of the points as large as its share of the time, so that the curve still
// breaks where one ends.
std::vector<loudness_point> summarise_for_chart(const std::vector<loudness_point>& history,
                                                const std::vector<chart_part>& parts,
                                                double seconds) {
    constexpr std::size_t chart_points = 700;
    std::vector<loudness_point> summarised;
    auto point = history.begin();
    for (std::size_t i = 0; i < std::max<std::size_t>(parts.size(), 1); ++i) {
        const double end = i + 1 < parts.size() ? parts[i + 1].start_seconds
                                                : std::numeric_limits<double>::infinity();
        const double share = parts.empty() ? 1.0 : (end - parts[i].start_seconds) / seconds;
        history_summary summary;
        summary.max_points = std::max<std::size_t>(
            2, 2 * static_cast<std::size_t>(std::lround(std::min(share, 1.0) * chart_points / 2)));
        // A file's last window ends where the next file begins: it is the earlier file's.
        for (; point != history.end() && point->seconds < end + 0.05; ++point) {
            add_history_point(summary, *point);
        }
        if (i > 0) {
            summarised.push_back(
                {parts[i].start_seconds, -std::numeric_limits<double>::infinity()});
        }
        const std::vector<loudness_point> points = get_history_points(summary);
        summarised.insert(summarised.end(), points.begin(), points.end());
    }
    return summarised;
}

// The short-term curve: a filled area and a line for each stretch without silence.
void append_curve(std::string& svg, const chart_scale& scale,
                  const std::vector<loudness_point>& full_history,
                  const std::vector<chart_part>& parts) {
    const std::vector<loudness_point> history =
        summarise_for_chart(full_history, parts, scale.seconds);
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
        svg += fmt::format(R"(<path class="curve-area" d="{}"/>)", area);
        svg += fmt::format(R"(<path class="curve" d="{}"/>)", line);
    }
}

void append_level_line(std::string& svg, const chart_scale& scale, double lufs,
                       std::string_view css_class) {
    const std::string y = number(scale.y(lufs));
    svg += fmt::format(R"(<line class="{}" x1="{}" x2="{}" y1="{}" y2="{}"/>)", css_class,
                       number(plot_left), number(plot_right), y, y);
}

// Places for a label that names a level line: just above it or just below it, at the side
// preferred first, then at the other side, then in the middle.
std::vector<label_request::place> get_line_label_places(double above_y, double below_y,
                                                        bool left_first) {
    // Baselines far enough from the line that the label's box stays clear of it.
    const double above = above_y - 6.0;
    const double below = below_y + 13.0;
    const label_request::place left_above{plot_left + 6.0, above, "start"};
    const label_request::place left_below{plot_left + 6.0, below, "start"};
    const label_request::place right_above{plot_right - 6.0, above, "end"};
    const label_request::place right_below{plot_right - 6.0, below, "end"};
    const double middle = (plot_left + plot_right) / 2.0;
    const label_request::place middle_above{middle, above, "middle"};
    const label_request::place middle_below{middle, below, "middle"};
    if (left_first) {
        return {left_above, left_below, right_above, right_below, middle_above, middle_below};
    }
    return {right_above, right_below, left_above, left_below, middle_above, middle_below};
}

// Places for the loudest moment's label around its marker, the side with more room first.
std::vector<label_request::place> get_marker_label_places(double x, double y) {
    const bool room_at_right = x < plot_left + 0.62 * (plot_right - plot_left);
    const label_request::place right_above{x + 8.0, y - 8.0, "start"};
    const label_request::place left_above{x - 8.0, y - 8.0, "end"};
    const label_request::place right_below{x + 8.0, y + 16.0, "start"};
    const label_request::place left_below{x - 8.0, y + 16.0, "end"};
    std::vector<label_request::place> places = {right_above, right_below, left_above, left_below};
    if (!room_at_right) {
        std::swap(places[0], places[2]);
        std::swap(places[1], places[3]);
    }
    // Further off, for a marker among lines and other labels.
    for (const double offset : {20.0, 34.0, 48.0}) {
        places.push_back({x, y - offset, "middle"});
        places.push_back({x, y + offset + 8.0, "middle"});
    }
    return places;
}

// The line where each part after the first begins, and the parts' labels: above the plot at
// the start of their stretch, else just inside it at its top or its foot. Names when every one fits
// in its stretch, else numbers, so that a label never runs into the next part's.
bool append_parts(std::string& svg, std::vector<label_request>& requests, const chart_scale& scale,
                  const std::vector<chart_part>& parts) {
    constexpr double inset = 4.0;
    bool names_fit = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const double end = i + 1 < parts.size() ? parts[i + 1].start_seconds : scale.seconds;
        const text_box box = estimate_label_box(parts[i].name, 0.0, 0.0, "start");
        names_fit = names_fit && box.right - box.left + 2.0 * inset <=
                                     scale.x(end) - scale.x(parts[i].start_seconds);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const double x = scale.x(parts[i].start_seconds);
        if (i > 0) {
            svg += fmt::format(R"(<line class="part-line" x1="{}" x2="{}" y1="{}" y2="{}"/>)",
                               number(x), number(x), number(plot_top), number(plot_bottom));
        }
        requests.push_back({names_fit ? parts[i].name : std::to_string(i + 1),
                            "label part",
                            {{x + inset, plot_top - 6.0, "start"},
                             {x + inset, plot_top + 13.0, "start"},
                             {x + inset, plot_bottom - 5.0, "start"}}});
    }
    return !names_fit;
}

}  // namespace

loudness_axis choose_loudness_axis(const std::vector<double>& levels) {
    double lowest = 0.0;
    double highest = 0.0;
    bool any = false;
    for (const double level : levels) {
        if (std::isfinite(level)) {
            lowest = any ? std::min(lowest, level) : level;
            highest = any ? std::max(highest, level) : level;
            any = true;
        }
    }
    if (!any) {
        return loudness_axis{0.0, chart_floor_lufs, 10.0};
    }
    // A few LU to spare on each side, and at least 8 LU in all, so that a steady level does not
    // make a fraction of an LU look like a cliff.
    constexpr double margin_lu = 2.0;
    constexpr double least_span_lu = 8.0;
    // A file that stays below 0 LUFS needs no room above it.
    const double ceiling = highest <= 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    lowest = std::max(lowest, chart_floor_lufs) - margin_lu;
    highest += margin_lu;
    if (highest - lowest < least_span_lu) {
        const double widen = (least_span_lu - (highest - lowest)) / 2.0;
        lowest -= widen;
        highest += widen;
    }
    loudness_axis axis;
    for (const double step : {1.0, 2.0, 5.0, 10.0}) {
        axis.step_lu = step;
        axis.top_lufs = std::min(step * std::ceil(highest / step - 1e-9), ceiling);
        axis.bottom_lufs = std::max(step * std::floor(lowest / step + 1e-9), chart_floor_lufs);
        if ((axis.top_lufs - axis.bottom_lufs) / step <= 10.0 + 1e-9) {
            break;
        }
    }
    axis.top_lufs += 0.0;  // no "-0" on the axis
    return axis;
}

bool is_axis_cut(const loudness_axis& axis) {
    return axis.top_lufs < 0.0 || axis.bottom_lufs > chart_floor_lufs;
}

bool do_boxes_overlap(const text_box& a, const text_box& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Advance widths in ems of printable ASCII (from the space) in DejaVu Sans Bold, the face a
// semibold label falls back to on Linux and one of the widest sans-serif faces: Segoe UI, Arial
// and the system faces of other systems set the same text narrower, so an estimate from these
// fits wherever the report is opened.
constexpr std::array<double, 95> bold_ascii_ems{
    0.348, 0.456, 0.521, 0.838, 0.696, 1.002, 0.872, 0.306, 0.457, 0.457, 0.523, 0.838,
    0.380, 0.415, 0.380, 0.365, 0.696, 0.696, 0.696, 0.696, 0.696, 0.696, 0.696, 0.696,
    0.696, 0.696, 0.400, 0.400, 0.838, 0.838, 0.838, 0.580, 1.000, 0.774, 0.762, 0.734,
    0.830, 0.683, 0.683, 0.821, 0.837, 0.372, 0.372, 0.775, 0.637, 0.995, 0.837, 0.850,
    0.733, 0.850, 0.770, 0.720, 0.682, 0.812, 0.774, 1.103, 0.771, 0.724, 0.725, 0.457,
    0.365, 0.457, 0.838, 0.500, 0.500, 0.675, 0.716, 0.593, 0.716, 0.678, 0.435, 0.716,
    0.712, 0.343, 0.343, 0.665, 0.343, 1.042, 0.712, 0.687, 0.716, 0.716, 0.493, 0.595,
    0.478, 0.712, 0.652, 0.924, 0.645, 0.652, 0.582, 0.712, 0.365, 0.712, 0.838,
};

text_box estimate_label_box(std::string_view text, double x, double y, std::string_view anchor) {
    double ems = 0.0;
    for (const char32_t c : decode_utf8(text)) {
        if (c >= U' ' && c <= U'~') {
            ems += bold_ascii_ems[c - U' '];
        } else if (c >= 0x2E80) {
            ems += 1.05;  // CJK and other full-width characters
        } else {
            ems += 0.85;  // accented letters and symbols (±, ▲): as wide as the widest capitals
        }
    }
    const double width = ems * label_font;
    const double left = anchor == "end" ? x - width : anchor == "middle" ? x - width / 2.0 : x;
    // With the white halo the label is drawn with, and a little air.
    constexpr double pad = 2.0;
    return text_box{left - pad, y - 0.80 * label_font - pad, left + width + pad,
                    y + 0.24 * label_font + pad};
}

std::vector<placed_label> place_labels(const std::vector<label_request>& requests,
                                       const std::vector<text_box>& obstacles,
                                       const text_box& bounds) {
    std::vector<placed_label> placed;
    for (const label_request& request : requests) {
        for (const label_request::place& place : request.places) {
            const text_box box = estimate_label_box(request.text, place.x, place.y, place.anchor);
            const bool inside = box.left >= bounds.left && box.right <= bounds.right &&
                                box.top >= bounds.top && box.bottom <= bounds.bottom;
            auto hits = [&](const text_box& other) { return do_boxes_overlap(box, other); };
            if (inside && std::none_of(obstacles.begin(), obstacles.end(), hits) &&
                std::none_of(placed.begin(), placed.end(),
                             [&](const placed_label& other) { return hits(other.box); })) {
                placed.push_back({request.text, request.css_class, place, box});
                break;
            }
        }
    }
    return placed;
}

std::string format_report_time(double seconds) {
    return format_duration(seconds, time_precision::tenths_below_a_minute);
}

namespace {

// The file's integrated loudness as its line is drawn: not a number where it has none.
double get_integrated_level(const file_report& file) {
    return read_figure(get_figure_row(figure_id::integrated_loudness), file)
        .value_or(std::numeric_limits<double>::quiet_NaN());
}

// The chart's scale: the file's length, and a loudness axis that shows every level drawn.
chart_scale choose_chart_scale(const loudness_profile& profile, const file_report& file,
                               const std::optional<delivery_target>& target) {
    chart_scale scale;
    scale.seconds = profile.duration_seconds > 0.0 ? profile.duration_seconds : 1.0;
    std::vector<double> levels{get_integrated_level(file), profile.max_short_term_lufs};
    for (const loudness_point& point : profile.short_term_history) {
        levels.push_back(point.lufs);
    }
    if (target && target->integrated_lufs) {
        levels.push_back(*target->integrated_lufs + target->tolerance_lu);
        levels.push_back(*target->integrated_lufs - target->tolerance_lu);
    }
    if (target && target->max_short_term_lufs) {
        levels.push_back(*target->max_short_term_lufs);
    }
    scale.axis = choose_loudness_axis(levels);
    return scale;
}

// The labels asked for and what they must keep off.
struct chart_labels {
    std::vector<label_request> requests;
    std::vector<text_box> obstacles;
};

// Labels keep off the level lines too, their own included, so that no line strikes through one.
void add_line_obstacle(chart_labels& labels, const chart_scale& scale, double lufs) {
    const double y = scale.y(lufs);
    labels.obstacles.push_back({plot_left, y - 0.75, plot_right, y + 0.75});
}

// The loudest moment's label beside its marker, or with no curve to draw, the note that says why.
void request_loudest_label(chart_labels& labels, const chart_scale& scale,
                           const loudness_profile& profile, bool has_curve, bool with_parts) {
    if (has_curve) {
        const double x = scale.x(profile.max_short_term_at_seconds);
        const double y = scale.y(profile.max_short_term_lufs);
        labels.obstacles.push_back({x - marker_radius - 1.5, y - marker_radius - 1.5,
                                    x + marker_radius + 1.5, y + marker_radius + 1.5});
        labels.requests.push_back(
            {fmt::format("Max {} LUFS at {}", format_measured_value(profile.max_short_term_lufs),
                         format_report_time(profile.max_short_term_at_seconds)),
             "label loudest", get_marker_label_places(x, y)});
        return;
    }
    const double middle = (plot_left + plot_right) / 2.0;
    const double y = (plot_top + plot_bottom) / 2.0;
    labels.requests.push_back(
        {with_parts ? "No short-term loudness: each file is shorter than 3 s or silent"
                    : "No short-term loudness: the file is shorter than 3 s or silent",
         "label note",
         {{middle, y, "middle"},
          {middle, y - 30.0, "middle"},
          {middle, y + 30.0, "middle"},
          {middle, y - 60.0, "middle"},
          {middle, y + 60.0, "middle"}}});
}

// The target's band, for a target that judges loudness.
void append_target_band(std::string& svg, const chart_scale& scale, const delivery_target& target) {
    if (!target.integrated_lufs) {
        return;
    }
    const double band_top = scale.y(*target.integrated_lufs + target.tolerance_lu);
    const double band_bottom = scale.y(*target.integrated_lufs - target.tolerance_lu);
    svg += fmt::format(R"(<rect class="band" x="{}" y="{}" width="{}" height="{}"/>)",
                       number(plot_left), number(band_top), number(plot_right - plot_left),
                       number(std::max(band_bottom - band_top, 1.0)));
}

// The target's line, when it judges loudness, and its short-term limit's, when it has one, each
// with its label.
void append_target_lines(std::string& svg, chart_labels& labels, const chart_scale& scale,
                         const delivery_target& target) {
    if (target.integrated_lufs) {
        const double level = *target.integrated_lufs;
        append_level_line(svg, scale, level, "target-line");
        add_line_obstacle(labels, scale, level);
        labels.requests.push_back(
            {fmt::format("Target {} ±{}", format_measured_value(level),
                         format_measured_value(target.tolerance_lu)),
             "label target",
             get_line_label_places(scale.y(level + target.tolerance_lu),
                                   scale.y(level - target.tolerance_lu), true)});
    }
    if (target.max_short_term_lufs) {
        append_level_line(svg, scale, *target.max_short_term_lufs, "limit-line");
        add_line_obstacle(labels, scale, *target.max_short_term_lufs);
        const double y = scale.y(*target.max_short_term_lufs);
        labels.requests.push_back(
            {fmt::format("Short-term limit {}", format_measured_value(*target.max_short_term_lufs)),
             "label limit", get_line_label_places(y, y, true)});
    }
}

void append_placed_labels(std::string& svg, const std::vector<placed_label>& labels) {
    for (const placed_label& label : labels) {
        svg += fmt::format(R"(<text class="{}" x="{}" y="{}" text-anchor="{}">{}</text>)",
                           label.css_class, number(label.at.x), number(label.at.y), label.at.anchor,
                           escape_html(label.text));
    }
}

}  // namespace

chart_drawing draw_loudness_chart(const file_report& file,
                                  const std::optional<delivery_target>& target,
                                  const std::vector<chart_part>& parts) {
    const loudness_profile& profile = *file.profile;
    const chart_scale scale = choose_chart_scale(profile, file, target);

    chart_drawing drawing;
    drawing.axis = scale.axis;
    std::string& svg = drawing.svg;
    svg = fmt::format(
        R"(<svg class="chart" viewBox="0 0 {} {}" role="img" aria-label="Short-term loudness over time of {}">)",
        number(chart_width), number(chart_height), escape_html(file.file));
    append_axes(svg, scale);

    chart_labels labels;
    const bool has_curve = std::isfinite(profile.max_short_term_lufs);
    request_loudest_label(labels, scale, profile, has_curve, !parts.empty());
    if (target) {
        append_target_band(svg, scale, *target);
    }
    // The parts' labels after the loudest moment's and before the level lines', which have more
    // places to go.
    drawing.parts_numbered = append_parts(svg, labels.requests, scale, parts);
    append_curve(svg, scale, profile.short_term_history, parts);
    // No line for a file that has no integrated loudness (too short, or below the gate).
    const double integrated = get_integrated_level(file);
    if (std::isfinite(integrated)) {
        append_level_line(svg, scale, integrated, "integrated-line");
        add_line_obstacle(labels, scale, integrated);
        const double y = scale.y(integrated);
        labels.requests.push_back({fmt::format("Integrated {}", format_measured_value(integrated)),
                                   "label integrated", get_line_label_places(y, y, false)});
    }
    if (target) {
        append_target_lines(svg, labels, scale, *target);
    }
    if (has_curve) {
        svg += fmt::format(R"(<circle class="marker" cx="{}" cy="{}" r="{}"/>)",
                           number(scale.x(profile.max_short_term_at_seconds)),
                           number(scale.y(profile.max_short_term_lufs)), number(marker_radius));
    }
    drawing.labels =
        place_labels(labels.requests, labels.obstacles, {plot_left, 2.0, plot_right, plot_bottom});
    append_placed_labels(svg, drawing.labels);
    svg += "</svg>";
    return drawing;
}

namespace {

constexpr double overview_height = 300.0;
constexpr double overview_bottom = 262.0;

// An axis of the overview chart: a span that holds every value with 1 dB to spare, on a step of
// 1, 2, 5, 10 or 20 that gives at most eight intervals.
struct overview_axis {
    double low = 0.0;
    double high = 0.0;
    double step = 1.0;
};

overview_axis choose_overview_axis(double low, double high) {
    if (!(low <= high)) {
        low = -30.0;
        high = 0.0;
    }
    low -= 1.0;
    high += 1.0;
    for (const double step : {1.0, 2.0, 5.0, 10.0, 20.0}) {
        if (std::ceil(high / step) - std::floor(low / step) <= 8.0 || step == 20.0) {
            return {std::floor(low / step) * step, std::ceil(high / step) * step, step};
        }
    }
    return {low, high, 20.0};
}

}  // namespace

std::string draw_overview_chart(const std::vector<overview_mark>& marks,
                                const std::optional<delivery_target>& target) {
    double lowest_x = std::numeric_limits<double>::infinity();
    double highest_x = -lowest_x;
    double lowest_y = lowest_x;
    double highest_y = -lowest_x;
    std::vector<const overview_mark*> shown;
    for (const overview_mark& mark : marks) {
        if (std::isfinite(mark.integrated_lufs) && std::isfinite(mark.true_peak_dbtp)) {
            shown.push_back(&mark);
            lowest_x = std::min(lowest_x, mark.integrated_lufs);
            highest_x = std::max(highest_x, mark.integrated_lufs);
            lowest_y = std::min(lowest_y, mark.true_peak_dbtp);
            highest_y = std::max(highest_y, mark.true_peak_dbtp);
        }
    }
    if (target) {
        if (target->integrated_lufs) {
            lowest_x = std::min(lowest_x, *target->integrated_lufs - target->tolerance_lu);
            highest_x = std::max(highest_x, *target->integrated_lufs + target->tolerance_lu);
        }
        if (target->max_true_peak_dbtp) {
            lowest_y = std::min(lowest_y, *target->max_true_peak_dbtp);
            highest_y = std::max(highest_y, *target->max_true_peak_dbtp);
        }
    }
    const overview_axis across = choose_overview_axis(lowest_x, highest_x);
    const overview_axis up = choose_overview_axis(lowest_y, highest_y);
    const auto x = [&](double lufs) {
        return plot_left + (std::clamp(lufs, across.low, across.high) - across.low) /
                               (across.high - across.low) * (plot_right - plot_left);
    };
    const auto y = [&](double dbtp) {
        return plot_top + (up.high - std::clamp(dbtp, up.low, up.high)) / (up.high - up.low) *
                              (overview_bottom - plot_top);
    };
    std::string svg = fmt::format(
        R"(<svg class="chart overview" viewBox="0 0 {} {}" role="img" aria-label="Integrated loudness against true peak of {} files">)",
        number(chart_width), number(overview_height), shown.size());
    for (double v = up.low; v <= up.high + 1e-9; v += up.step) {
        const std::string at = number(y(v));
        svg += fmt::format(R"(<line class="grid" x1="{}" x2="{}" y1="{}" y2="{}"/>)",
                           number(plot_left), number(plot_right), at, at);
        svg += fmt::format(
            R"(<text class="tick" x="{}" y="{}" dy="0.32em" text-anchor="end">{:.0f}</text>)",
            number(plot_left - 6.0), at, v + 0.0);
    }
    for (double v = across.low; v <= across.high + 1e-9; v += across.step) {
        const std::string at = number(x(v));
        svg += fmt::format(R"(<line class="grid" x1="{}" x2="{}" y1="{}" y2="{}"/>)", at, at,
                           number(plot_top), number(overview_bottom));
        svg += fmt::format(R"(<text class="tick" x="{}" y="{}" text-anchor="middle">{:.0f}</text>)",
                           at, number(overview_bottom + 17.0), v + 0.0);
    }
    svg += fmt::format(R"(<text class="tick" x="{}" y="{}" text-anchor="end">dBTP</text>)",
                       number(plot_left - 6.0), number(plot_top - 10.0));
    svg += fmt::format(
        R"(<text class="tick" x="{}" y="{}" text-anchor="end">Integrated loudness, LUFS</text>)",
        number(plot_right), number(overview_bottom + 33.0));
    if (target) {
        if (target->integrated_lufs) {
            const double left = x(*target->integrated_lufs - target->tolerance_lu);
            const double right = x(*target->integrated_lufs + target->tolerance_lu);
            svg += fmt::format(R"(<rect class="band" x="{}" y="{}" width="{}" height="{}"/>)",
                               number(left), number(plot_top), number(right - left),
                               number(overview_bottom - plot_top));
            const std::string at = number(x(*target->integrated_lufs));
            svg += fmt::format(R"(<line class="target-line" x1="{}" x2="{}" y1="{}" y2="{}"/>)", at,
                               at, number(plot_top), number(overview_bottom));
        }
        if (target->max_true_peak_dbtp) {
            const std::string ceiling = number(y(*target->max_true_peak_dbtp));
            svg += fmt::format(R"(<line class="limit-line" x1="{}" x2="{}" y1="{}" y2="{}"/>)",
                               number(plot_left), number(plot_right), ceiling, ceiling);
        }
    }
    svg += fmt::format(R"(<line class="axis" x1="{}" x2="{}" y1="{}" y2="{}"/>)", number(plot_left),
                       number(plot_right), number(overview_bottom), number(overview_bottom));
    // The files that missed the target are drawn last, so that none hides under one that met it.
    for (const bool missed : {false, true}) {
        for (const overview_mark* mark : shown) {
            if (mark->missed == missed) {
                svg += fmt::format(
                    R"(<circle class="dot{}" cx="{}" cy="{}" r="3.5"><title>{}: {:.1f} LUFS, {:.1f} dBTP</title></circle>)",
                    missed ? " missed" : "", number(x(mark->integrated_lufs)),
                    number(y(mark->true_peak_dbtp)), escape_html_name(mark->name),
                    mark->integrated_lufs, mark->true_peak_dbtp);
            }
        }
    }
    svg += "</svg>";
    return svg;
}

std::string make_chart_legend(const std::optional<delivery_target>& target, bool with_parts) {
    auto swatch = [](const std::string& shape, const char* text) {
        return fmt::format(
            R"(<li><svg class="swatch" width="26" height="12" aria-hidden="true">{}</svg>{}</li>)",
            shape, text);
    };
    std::string legend = "<ul class=\"legend\">";
    legend +=
        swatch(R"(<path class="curve" d="M1,9 L8,4 L15,7 L25,2"/>)", "Short-term loudness (3 s)");
    legend += swatch(R"(<line class="integrated-line" x1="1" x2="25" y1="6" y2="6"/>)",
                     "Integrated loudness");
    legend +=
        swatch(R"(<circle class="marker" cx="13" cy="6" r="4.5"/>)", "Loudest short-term moment");
    if (target) {
        if (target->integrated_lufs) {
            legend += swatch(
                R"(<rect class="band" x="1" y="1" width="24" height="10"/><line class="target-line" x1="1" x2="25" y1="6" y2="6"/>)",
                "Target and tolerance");
        }
        if (target->max_short_term_lufs) {
            legend += swatch(R"(<line class="limit-line" x1="1" x2="25" y1="6" y2="6"/>)",
                             "Short-term limit");
        }
    }
    if (with_parts) {
        legend += swatch(R"(<line class="part-line" x1="13" x2="13" y1="0" y2="12"/>)",
                         "Start of an album's next file");
    }
    legend += "</ul>\n";
    return legend;
}

}  // namespace sonquill
