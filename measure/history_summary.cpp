#include "measure/history_summary.h"

namespace sonquill {

void add_history_point(history_summary& summary, const loudness_point& point) {
    if (summary.pending_count == 0 || point.lufs > summary.pending.lufs) {
        summary.pending = point;
    }
    if (++summary.pending_count < summary.points_per_interval) {
        return;
    }
    summary.points.push_back(summary.pending);
    summary.pending_count = 0;
    if (summary.points.size() < summary.max_points) {
        return;
    }
    std::vector<loudness_point>& points = summary.points;
    for (std::size_t i = 0; i < points.size() / 2; ++i) {
        const loudness_point& first = points[2 * i];
        const loudness_point& second = points[2 * i + 1];
        points[i] = second.lufs > first.lufs ? second : first;
    }
    points.resize(points.size() / 2);
    summary.points_per_interval *= 2;
}

std::vector<loudness_point> get_history_points(const history_summary& summary) {
    std::vector<loudness_point> points = summary.points;
    if (summary.pending_count > 0) {
        points.push_back(summary.pending);
    }
    return points;
}

}  // namespace sonquill
