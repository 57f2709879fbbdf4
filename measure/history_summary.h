// A short-term loudness history kept in bounded memory, for charts: the loudness profile's, and a
// chart's that joins the histories of an album's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "measure/records.h"

namespace sonquill {

inline constexpr std::size_t history_max_points = 2000;

// A series of points summarised as it arrives, in bounded memory: each kept point stands for an
// interval of consecutive points and is the loudest of them (the earliest on a tie). Whenever
// `max_points` intervals are complete, neighbours are merged in pairs and intervals double, so a
// series of any length ends with at most `max_points` points, and at least half that many once
// merging has begun.
struct history_summary {
    std::size_t max_points = history_max_points;  // even, at least 2
    std::int64_t points_per_interval = 1;
    std::vector<loudness_point> points;  // complete intervals
    loudness_point pending;              // loudest point of the interval being filled
    std::int64_t pending_count = 0;
};

// Adds the next point; points come in time order.
void add_history_point(history_summary& summary, const loudness_point& point);

// The summary's points, the unfinished last interval included.
std::vector<loudness_point> get_history_points(const history_summary& summary);

}  // namespace sonquill
