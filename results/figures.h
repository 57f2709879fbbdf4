// The figures of a file and of an album, one row each: the key the CSV and JSON files give it,
// the heading and unit the HTML report's tables show, the short label of the console, where the
// figure is read from, how it is shown and how a target judges it. Every writer and the JSON
// import walk these rows, so a new figure is a new row.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "measure/records.h"
#include "results/albums.h"
#include "results/run_report.h"

namespace sonquill {

// How a figure stands against what the target allows of it: above its ceiling or the tolerance,
// below the tolerance, or within (also for a figure the target does not judge).
enum class figure_standing { within, above, below };

// The figures a writer names on their own, as indexes into get_figure_rows().
enum class figure_id {
    rms,
    integrated_loudness,
    true_peak,
    loudness_range,
    max_momentary,
    max_momentary_at,
    max_short_term,
    max_short_term_at,
    sample_peak,
    ungated_loudness,
    replaygain_gain,
    replaygain_peak,
};

// Which signals a figure exists for: every one; one whose 400 ms blocks were gated (at least one
// whole block, and one reaching the -70 LUFS absolute gate), for which FFmpeg otherwise prints
// its floor; or one shorter than a block, which has no gated loudness.
enum class figure_presence { always, gated, ungated };

struct figure_row {
    figure_id id;
    std::string_view key;      // the CSV column and the JSON member
    std::string_view heading;  // the HTML tables' heading; empty for a figure they leave out
    std::string_view unit;     // shown under the heading
    std::string_view label;    // the console's short name ("LUFS"); empty where it shows none
    // Where a file's figure is kept: in its result (FFmpeg's scan) or in its loudness profile; or
    // how it is worked out from the result's other figures, for a figure kept nowhere (the
    // ReplayGain gain and peak). Exactly one of the three is set.
    double AnalysisResult::*result_member;
    double loudness_profile::*profile_member;
    double (*derive)(const AnalysisResult&);
    // Not a number in the exports where the signal has no such figure, whatever FFmpeg printed
    // for it (the console shows it as printed).
    figure_presence presence;
    int decimals;  // as the exports and the report show it; -inf shows as "-inf"
    // What a null in an earlier JSON file reads back as: -inf for a level below any measured,
    // not a number for the time of a maximum that does not exist, FFmpeg's floor (-70 LUFS, 0 LU)
    // for a gated figure of a signal that has none.
    double read_from_null;
    // The album's figure of that kind, and its place among the album's figures (from 1) in the
    // console's album line and the JSON file's album entry; nullptr and 0 when albums have none.
    double album_figures::*album_member;
    int album_place;
    // The album's figure's key in the JSON file's album entry and the CSV file's album column,
    // where it is not the file's key (and "album_" and the key in the CSV file).
    std::string_view album_key;
    // How a target judges it; nullptr for a figure no target judges.
    figure_standing (*judge)(const target_verdict&);
};

// Every figure of a file, in the order of the exports' columns and the HTML report's table.
std::span<const figure_row> get_figure_rows();

const figure_row& get_figure_row(figure_id id);

// The rows with an album figure, in the album's order (album_place).
std::vector<const figure_row*> get_album_figure_rows();

// ReplayGain 2.0's reference level: a track's gain is this less its integrated loudness.
inline constexpr double replaygain_reference_lufs = -18.0;

// The ReplayGain gain that brings a programme of this integrated loudness to the reference, to
// the tenth of a dB as the loudness is.
double calculate_replaygain_gain_db(double integrated_lufs);

// The ReplayGain peak of a measured file: its largest sample on any channel as a ratio to full
// scale (1.0), to six decimals, from the channels' sample peaks; 0.0 for digital silence, and not
// a number for a result read back without channel figures.
double calculate_replaygain_peak(const AnalysisResult& result);

// The length of the signal, written with the signal's facts rather than with the figures.
inline constexpr std::string_view duration_key = "duration_seconds";

// The figure of a file as the exports show it: nothing when the record it is read from is
// absent, not a number where it does not exist (see figure_presence).
std::optional<double> read_figure(const figure_row& row, const file_report& file);

// The value as the CSV file and the HTML report show it: fixed-point with the row's decimals.
std::string format_figure(const figure_row& row, double value);

// A measured file's figures under their keys, for one of the two records: the result's
// (rms_dbfs, integrated_lufs, true_peak_dbtp, loudness_range_lu) or the loudness profile's
// (max_momentary_lufs, max_momentary_at_seconds, max_short_term_lufs, max_short_term_at_seconds,
// sample_peak_dbfs), in the rows' order.
struct named_figure {
    std::string_view name;
    double value = 0.0;
    std::string_view heading;  // empty for a figure the table leaves out
    std::string_view unit;
};
std::vector<named_figure> get_named_figures(const AnalysisResult& result);
std::vector<named_figure> get_named_figures(const loudness_profile& profile);

}  // namespace sonquill
