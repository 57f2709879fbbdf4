#include "results/figures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "measure/record_fields.h"
#include "util/rounding.h"

namespace sonquill {

namespace {

constexpr double below_any = -std::numeric_limits<double>::infinity();
constexpr double no_time = std::numeric_limits<double>::quiet_NaN();
// What FFmpeg prints where no block was gated.
constexpr double floor_lufs = -70.0;
constexpr double floor_lu = 0.0;
constexpr auto always = figure_presence::always;
constexpr auto gated = figure_presence::gated;

// The rows' ways of working a figure out, of this file alone, so that the checks below can
// compare them at compile time.
double derive_replaygain_gain(const AnalysisResult& result) {
    return calculate_replaygain_gain_db(result.lufs);
}

double derive_replaygain_peak(const AnalysisResult& result) {
    return calculate_replaygain_peak(result);
}

figure_standing judge_integrated_loudness(const target_verdict& verdict) {
    if (verdict.loudness_measurable && !verdict.loudness_within_tolerance) {
        return verdict.too_loud ? figure_standing::above : figure_standing::below;
    }
    return figure_standing::within;
}

figure_standing judge_true_peak(const target_verdict& verdict) {
    return verdict.true_peak_within_limit ? figure_standing::within : figure_standing::above;
}

figure_standing judge_max_short_term(const target_verdict& verdict) {
    return verdict.short_term_within_limit ? figure_standing::within : figure_standing::above;
}

// clang-format off
constexpr std::array<figure_row, 12> figure_rows{{
    {figure_id::rms, "rms_dbfs", "RMS", "dBFS", "RMS",
     &AnalysisResult::rms_db, nullptr, nullptr,
     always, 1, below_any, nullptr, 0, "", nullptr},
    {figure_id::integrated_loudness, "integrated_lufs", "Integrated", "LUFS", "LUFS",
     &AnalysisResult::lufs, nullptr, nullptr,
     gated, 1, floor_lufs, &album_figures::integrated_lufs, 1, "", judge_integrated_loudness},
    {figure_id::true_peak, "true_peak_dbtp", "True peak", "dBTP", "TP",
     &AnalysisResult::true_peak_db, nullptr, nullptr,
     always, 1, below_any, &album_figures::true_peak_dbtp, 2, "", judge_true_peak},
    {figure_id::loudness_range, "loudness_range_lu", "LRA", "LU", "LRA",
     &AnalysisResult::lra, nullptr, nullptr,
     gated, 1, floor_lu, &album_figures::loudness_range_lu, 3, "", nullptr},
    {figure_id::max_momentary, "max_momentary_lufs", "Max momentary", "LUFS", "MMAX",
     nullptr, &loudness_profile::max_momentary_lufs, nullptr,
     always, 1, below_any, &album_figures::max_momentary_lufs, 5, "", nullptr},
    {figure_id::max_momentary_at, "max_momentary_at_seconds", "", "s", "",
     nullptr, &loudness_profile::max_momentary_at_seconds, nullptr,
     always, 1, no_time, nullptr, 0, "", nullptr},
    {figure_id::max_short_term, "max_short_term_lufs", "Max short-term", "LUFS", "SMAX",
     nullptr, &loudness_profile::max_short_term_lufs, nullptr,
     always, 1, below_any, &album_figures::max_short_term_lufs, 6, "", judge_max_short_term},
    {figure_id::max_short_term_at, "max_short_term_at_seconds", "", "s", "",
     nullptr, &loudness_profile::max_short_term_at_seconds, nullptr,
     always, 1, no_time, nullptr, 0, "", nullptr},
    {figure_id::sample_peak, "sample_peak_dbfs", "Sample peak", "dBFS", "SPK",
     nullptr, &loudness_profile::sample_peak_dbfs, nullptr,
     always, 1, below_any, &album_figures::sample_peak_dbfs, 4, "", nullptr},
    {figure_id::ungated_loudness, "ungated_lufs", "", "LUFS", "",
     &AnalysisResult::ungated_lufs, nullptr, nullptr,
     figure_presence::ungated, 1, below_any, nullptr, 0, "", nullptr},
    // Worked out, never read back: a re-run works them out again from what it reads.
    {figure_id::replaygain_gain, "replaygain_track_gain_db", "", "dB", "",
     nullptr, nullptr, derive_replaygain_gain,
     gated, 2, no_time, &album_figures::replaygain_gain_db, 7, "replaygain_album_gain_db",
     nullptr},
    {figure_id::replaygain_peak, "replaygain_track_peak", "", "", "",
     nullptr, nullptr, derive_replaygain_peak,
     always, 6, no_time, &album_figures::replaygain_peak, 8, "replaygain_album_peak", nullptr},
}};
// clang-format on

// Each row at its id's index, kept in one record, under a key of its own; the album's places
// 1, 2, ... each taken once, by the rows with an album figure.
constexpr bool are_rows_consistent() {
    int album_rows = 0;
    for (std::size_t i = 0; i < figure_rows.size(); ++i) {
        const figure_row& row = figure_rows[i];
        if (static_cast<std::size_t>(row.id) != i ||
            (row.result_member != nullptr) + (row.profile_member != nullptr) +
                    (row.derive != nullptr) !=
                1 ||
            (row.album_member == nullptr) != (row.album_place == 0) || row.key == duration_key) {
            return false;
        }
        album_rows += row.album_member == nullptr ? 0 : 1;
        for (std::size_t j = 0; j < i; ++j) {
            if (figure_rows[j].key == row.key ||
                (row.album_place != 0 && figure_rows[j].album_place == row.album_place)) {
                return false;
            }
        }
    }
    for (const figure_row& row : figure_rows) {
        if (row.album_place > album_rows) {
            return false;
        }
    }
    return true;
}
static_assert(are_rows_consistent());

// The table and the records' description (measure/record_fields.h) agree: each member described
// as a figure has one row, and each row reads such a member.
constexpr bool matches_record_fields() {
    bool matches = true;
    std::size_t figures = 0;
    const auto count_rows = [&](const auto& field) {
        if constexpr (role_of<decltype(field)> != field_role::figure) {
            return;
        } else {
            ++figures;
            int rows = 0;
            for (const figure_row& row : figure_rows) {
                if constexpr (std::is_same_v<
                                  typename std::remove_cvref_t<decltype(field)>::record_type,
                                  AnalysisResult>) {
                    rows += row.result_member == field.member ? 1 : 0;
                } else {
                    rows += row.profile_member == field.member ? 1 : 0;
                }
            }
            matches = matches && rows == 1;
        }
    };
    for_each_field(result_fields, count_rows);
    for_each_field(profile_fields, count_rows);
    std::size_t kept_rows = 0;
    for (const figure_row& row : figure_rows) {
        kept_rows += row.derive == nullptr ? 1 : 0;
    }
    return matches && figures == kept_rows;
}
static_assert(matches_record_fields(),
              "a figure needs its row here and in measure/record_fields.h");

// The length's key, which the albums and the CSV file name on their own, is its row's.
constexpr bool is_duration_key_the_rows() {
    bool same = false;
    for_each_field(result_fields, [&](const auto& field) {
        if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(field)>::value_type,
                                     double>) {
            same = same ||
                   (field.member == &AnalysisResult::duration_seconds && field.key == duration_key);
        }
    });
    return same;
}
static_assert(is_duration_key_the_rows());

double read_value(const figure_row& row, const AnalysisResult& result) {
    const bool short_signal = is_shorter_than(result, gating_block_seconds);
    if ((row.presence == gated && (short_signal || result.below_absolute_gate)) ||
        (row.presence == figure_presence::ungated && !short_signal)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return row.derive != nullptr ? row.derive(result) : result.*row.result_member;
}

}  // namespace

std::span<const figure_row> get_figure_rows() {
    return figure_rows;
}

const figure_row& get_figure_row(figure_id id) {
    return figure_rows[static_cast<std::size_t>(id)];
}

std::vector<const figure_row*> get_album_figure_rows() {
    std::vector<const figure_row*> rows;
    for (const figure_row& row : figure_rows) {
        if (row.album_member != nullptr) {
            rows.push_back(&row);
        }
    }
    std::ranges::sort(rows, {}, &figure_row::album_place);
    return rows;
}

double calculate_replaygain_gain_db(double integrated_lufs) {
    return round_to_tenth(replaygain_reference_lufs - integrated_lufs) + 0.0;  // -0.0 to 0.0
}

double calculate_replaygain_peak(const AnalysisResult& result) {
    if (result.per_channel.channels.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (result.per_channel.largest_sample > 0.0) {
        return result.per_channel.largest_sample;
    }
    // Silence, or read back from an export made before the largest sample was kept (not a
    // number): from the peaks in dB, to their tenth of a decibel.
    double peak_dbfs = below_any;
    for (const channel_figures& channel : result.per_channel.channels) {
        peak_dbfs = std::max(peak_dbfs, channel.sample_peak_dbfs);
    }
    return std::round(std::pow(10.0, peak_dbfs / 20.0) * 1e6) / 1e6;
}

std::optional<double> read_figure(const figure_row& row, const file_report& file) {
    if (row.profile_member == nullptr) {
        return file.result ? std::optional(read_value(row, *file.result)) : std::nullopt;
    }
    return file.profile ? std::optional((*file.profile).*row.profile_member) : std::nullopt;
}

std::string format_figure(const figure_row& row, double value) {
    return fmt::format("{:.{}f}", value, row.decimals);
}

std::vector<named_figure> get_named_figures(const AnalysisResult& result) {
    std::vector<named_figure> figures;
    for (const figure_row& row : figure_rows) {
        if (row.result_member != nullptr) {
            figures.push_back({row.key, read_value(row, result), row.heading, row.unit});
        }
    }
    return figures;
}

std::vector<named_figure> get_named_figures(const loudness_profile& profile) {
    std::vector<named_figure> figures;
    for (const figure_row& row : figure_rows) {
        if (row.profile_member != nullptr) {
            figures.push_back({row.key, profile.*row.profile_member, row.heading, row.unit});
        }
    }
    return figures;
}

}  // namespace sonquill
