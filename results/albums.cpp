#include "results/albums.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "measure/block_histogram.h"
#include "results/figures.h"
#include "results/targets.h"
#include "util/paths.h"
#include "util/time_text.h"

namespace sonquill {

namespace {

constexpr double negative_infinity = -std::numeric_limits<double>::infinity();

// The blocks of an album that span two or more of its files, formed from the files' ends as the
// files follow each other, on each file's own 100 ms grid. Time counts in 10 ms steps.
struct spanning_blocks {
    struct piece {
        std::int64_t steps = 0;
        double energy = 0.0;  // mean over its steps
    };
    std::deque<piece> recent;  // the last 3 s at least of what came before, oldest first
    std::int64_t recent_steps = 0;
    std::int64_t steps_before = 0;  // the length of everything that came before
    block_loudness blocks;
    double max_momentary_lufs = negative_infinity;
    double max_short_term_lufs = negative_infinity;
};

constexpr std::int64_t sub_block_steps = 10;
constexpr std::int64_t momentary_window_steps = 40;
constexpr std::int64_t short_term_window_steps = 300;

// The energy summed over the last `steps` steps of what came before (all of it when shorter).
double sum_recent_energy(const spanning_blocks& span, std::int64_t steps) {
    double sum = 0.0;
    for (auto piece = span.recent.rbegin(); piece != span.recent.rend() && steps > 0; ++piece) {
        const std::int64_t taken = std::min(steps, piece->steps);
        sum += piece->energy * static_cast<double>(taken);
        steps -= taken;
    }
    return sum;
}

void add_recent_piece(spanning_blocks& span, std::int64_t steps, double energy) {
    span.recent.push_back({steps, energy});
    span.recent_steps += steps;
    span.steps_before += steps;
    // A block that ends in the next file holds at least one sub-block of it.
    constexpr std::int64_t needed = short_term_window_steps - sub_block_steps;
    while (!span.recent.empty() && span.recent_steps - span.recent.front().steps >= needed) {
        span.recent_steps -= span.recent.front().steps;
        span.recent.pop_front();
    }
}

// The next file: the blocks that end on its first sub-blocks and reach back into the files
// before it, then its end joins what came before.
void add_file_edges(spanning_blocks& span, const block_edges& edges) {
    double lead_sum = 0.0;
    for (std::size_t j = 1; j <= edges.head.size(); ++j) {
        lead_sum += edges.head[j - 1] * static_cast<double>(sub_block_steps);
        const std::int64_t lead_steps = static_cast<std::int64_t>(j) * sub_block_steps;
        for (const auto& [window, histogram, maximum] :
             {std::tuple{momentary_window_steps, &span.blocks.momentary, &span.max_momentary_lufs},
              std::tuple{short_term_window_steps, &span.blocks.short_term,
                         &span.max_short_term_lufs}}) {
            // A block wholly inside the file is in its own histograms; one that would begin
            // before the album does not exist.
            const std::int64_t before = window - lead_steps;
            if (before <= 0 || before > span.steps_before) {
                continue;
            }
            const double energy =
                (lead_sum + sum_recent_energy(span, before)) / static_cast<double>(window);
            const double lufs =
                energy > 0.0 ? 10.0 * std::log10(energy) - 0.691 : negative_infinity;
            add_block_to_histogram(*histogram, lufs, energy);
            *maximum = std::max(*maximum, lufs);
        }
    }
    for (const double energy : edges.tail) {
        add_recent_piece(span, sub_block_steps, energy);
    }
    // A file longer than its two ends: what lies between them is longer than any block.
    const std::uint64_t inner = edges.sub_blocks - edges.tail.size();
    span.steps_before += static_cast<std::int64_t>(inner) * sub_block_steps;
    if (edges.partial_steps > 0) {
        add_recent_piece(span, edges.partial_steps, edges.partial_energy);
    }
}

album_report make_album_report(const std::string& folder,
                               const std::vector<const file_report*>& files) {
    album_report album;
    album.folder = folder;
    album_figures figures{.integrated_lufs = negative_infinity,
                          .true_peak_dbtp = negative_infinity,
                          .sample_peak_dbfs = negative_infinity,
                          .max_momentary_lufs = negative_infinity,
                          .max_short_term_lufs = negative_infinity};
    block_loudness blocks;
    spanning_blocks spanning;
    std::vector<const file_report*> measured;
    for (const file_report* file : files) {
        album.files.push_back(file->file);
        if (!file->result || !file->profile) {
            album.missing.push_back(file->file);
            continue;
        }
        measured.push_back(file);
        const loudness_profile& profile = *file->profile;
        figures.true_peak_dbtp = std::max(figures.true_peak_dbtp, file->result->true_peak_db);
        figures.sample_peak_dbfs = std::max(figures.sample_peak_dbfs, profile.sample_peak_dbfs);
        figures.max_momentary_lufs =
            std::max(figures.max_momentary_lufs, profile.max_momentary_lufs);
        figures.max_short_term_lufs =
            std::max(figures.max_short_term_lufs, profile.max_short_term_lufs);
        figures.duration_seconds += profile.duration_seconds;
        // A file read back without channel figures has no peak: nor then has its album.
        const double peak = calculate_replaygain_peak(*file->result);
        figures.replaygain_peak = std::isnan(peak) || std::isnan(figures.replaygain_peak)
                                      ? std::numeric_limits<double>::quiet_NaN()
                                      : std::max(figures.replaygain_peak, peak);
        add_histogram(blocks.momentary, profile.blocks.momentary);
        add_histogram(blocks.short_term, profile.blocks.short_term);
        add_file_edges(spanning, profile.blocks.edges);
    }
    if (!measured.empty()) {
        add_histogram(blocks.momentary, spanning.blocks.momentary);
        add_histogram(blocks.short_term, spanning.blocks.short_term);
        figures.max_momentary_lufs =
            std::max(figures.max_momentary_lufs, spanning.max_momentary_lufs);
        figures.max_short_term_lufs =
            std::max(figures.max_short_term_lufs, spanning.max_short_term_lufs);
    }
    bool gated = false;
    if (measured.size() == 1 && files.size() == 1) {
        // One file is its own programme: its album reads as FFmpeg read the file, not as the
        // 0.1 LU bins of its blocks come out.
        const AnalysisResult& result = *measured.front()->result;
        figures.integrated_lufs = result.lufs;
        figures.loudness_range_lu = result.lra;
        gated = !result.below_absolute_gate && !is_shorter_than(result, gating_block_seconds);
    } else if (!measured.empty()) {
        figures.integrated_lufs = calculate_gated_loudness(blocks.momentary);
        figures.loudness_range_lu = calculate_loudness_range(blocks.short_term);
        gated = count_histogram_blocks(blocks.momentary) > 0;
    }
    figures.replaygain_gain_db = gated ? calculate_replaygain_gain_db(figures.integrated_lufs)
                                       : std::numeric_limits<double>::quiet_NaN();
    if (!measured.empty()) {
        figures.duration_seconds = std::round(figures.duration_seconds * 1000.0) / 1000.0;
        album.figures = figures;
    }
    return album;
}

// The album's figures in the fields of a file's records that hold figures of their kind.
void spread_album_figures(const album_figures& figures, AnalysisResult& result,
                          loudness_profile& profile) {
    for (const figure_row* figure : get_album_figure_rows()) {
        const double value = figures.*figure->album_member;
        if (figure->derive != nullptr) {
            continue;  // worked out from the others, kept in neither record
        }
        if (figure->result_member != nullptr) {
            result.*figure->result_member = value;
        } else {
            profile.*figure->profile_member = value;
        }
    }
}

target_verdict judge_album(const delivery_target& target, const album_figures& figures) {
    AnalysisResult as_result;
    loudness_profile as_profile;
    spread_album_figures(figures, as_result, as_profile);
    // The RMS, sample-peak and noise-floor rules judge each file (as an audiobook store judges
    // each chapter); an album has no such figures of its own.
    delivery_target album_target = target;
    album_target.levels = {};
    album_target.mp3 = {};
    return evaluate_target(album_target, as_result, as_profile);
}

std::string describe_album_figures(const album_figures& figures) {
    std::vector<std::string> labelled;
    for (const figure_row* figure : get_album_figure_rows()) {
        if (figure->label.empty()) {
            continue;  // a figure for the exports alone (ReplayGain's)
        }
        labelled.push_back(fmt::format("{}:{}", figure->label,
                                       format_figure(*figure, figures.*figure->album_member)));
    }
    return fmt::format("{}", fmt::join(labelled, " "));
}

std::string make_album_line(const album_report& album) {
    std::string line = get_album_name(album) + ": " + describe_album_files(album);
    if (album.figures) {
        line += fmt::format(", {} - {}", format_album_duration(album.figures->duration_seconds),
                            describe_album_figures(*album.figures));
    } else {
        line += " - not measured";
    }
    if (!album.missing.empty()) {
        line += fmt::format(" (missing: {})", fmt::join(album.missing, ", "));
    }
    return line;
}

std::string make_album_verdict_line(const album_report& album) {
    const std::string name = get_album_name(album);
    const std::string reason = describe_album_failure(album);
    return reason.empty() ? "PASS " + name : fmt::format("FAIL {}: {}", name, reason);
}

// The files of each folder, in the order of their paths.
std::map<std::string, std::vector<const file_report*>> group_by_folder(
    const std::vector<file_report>& files) {
    std::vector<const file_report*> ordered;
    for (const file_report& file : files) {
        ordered.push_back(&file);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const file_report* a, const file_report* b) { return a->path < b->path; });
    std::map<std::string, std::vector<const file_report*>> folders;
    for (const file_report* file : ordered) {
        folders[get_album_folder(*file)].push_back(file);
    }
    return folders;
}

}  // namespace

std::string get_album_folder(const file_report& file) {
    return file.album_folder.value_or(get_directory_part(file.path));
}

bool album_meets_target(const album_report& album) {
    return album.verdict && album.verdict->met && album.missing.empty();
}

std::vector<album_report> make_album_reports(const std::vector<file_report>& files,
                                             const std::optional<delivery_target>& target) {
    std::vector<album_report> albums;
    for (const auto& [folder, members] : group_by_folder(files)) {
        album_report album = make_album_report(folder, members);
        if (target && album.figures) {
            album.verdict = judge_album(*target, *album.figures);
        }
        albums.push_back(std::move(album));
    }
    return albums;
}

std::string get_album_name(const album_report& album) {
    return album.folder.empty() ? "." : album.folder;
}

std::vector<std::string> format_album_section(const std::vector<album_report>& albums,
                                              bool with_target) {
    std::vector<std::string> lines{"Albums:"};
    std::size_t met = 0;
    for (const album_report& album : albums) {
        lines.push_back(make_album_line(album));
        if (with_target) {
            lines.push_back(make_album_verdict_line(album));
            met += album_meets_target(album) ? 1 : 0;
        }
    }
    if (with_target) {
        lines.push_back(fmt::format("{} of {} albums meet the target.", met, albums.size()));
    }
    return lines;
}

std::string describe_album_files(const album_report& album) {
    const std::size_t total = album.files.size();
    const std::size_t measured = total - album.missing.size();
    return album.missing.empty() ? fmt::format("{} {}", total, total == 1 ? "file" : "files")
                                 : fmt::format("{} of {} files", measured, total);
}

std::string describe_album_failure(const album_report& album) {
    std::vector<std::string> reasons;
    if (album.verdict && !album.verdict->met) {
        reasons.push_back(describe_target_failure(*album.verdict));
    }
    if (!album.figures) {
        reasons.emplace_back("not measured");
    } else if (!album.missing.empty()) {
        reasons.push_back(fmt::format("missing {}", fmt::join(album.missing, ", ")));
    }
    return fmt::format("{}", fmt::join(reasons, ", "));
}

std::optional<album_timeline> join_album_files(const album_report& album,
                                               const std::vector<file_report>& files) {
    const auto folders = group_by_folder(files);
    const auto members = folders.find(album.folder);
    if (!album.figures || members == folders.end()) {
        return std::nullopt;
    }
    const album_figures& figures = *album.figures;
    album_timeline timeline;
    file_report& joined = timeline.joined;
    joined.path = album.folder;
    joined.file = get_album_name(album);
    AnalysisResult& result = joined.result.emplace();
    loudness_profile& profile = joined.profile.emplace();
    spread_album_figures(figures, result, profile);
    result.duration_seconds = figures.duration_seconds;
    // The loudest short-term moment is found again on the joined timeline, to know when it is.
    profile.max_short_term_lufs = negative_infinity;
    profile.duration_seconds = figures.duration_seconds;
    joined.verdict = album.verdict;
    double start = 0.0;
    for (const file_report* file : members->second) {
        if (!file->result || !file->profile) {
            continue;
        }
        const loudness_profile& part = *file->profile;
        timeline.parts.push_back({file->file, start});
        // The curve stops where a file ends rather than run on into the next one's first window.
        if (!profile.short_term_history.empty()) {
            profile.short_term_history.push_back({start, negative_infinity});
        }
        for (const loudness_point& point : part.short_term_history) {
            profile.short_term_history.push_back({start + point.seconds, point.lufs});
        }
        // The earliest of equal maxima, as within a file.
        if (std::isfinite(part.max_short_term_lufs) &&
            part.max_short_term_lufs > profile.max_short_term_lufs) {
            profile.max_short_term_lufs = part.max_short_term_lufs;
            profile.max_short_term_at_seconds = start + part.max_short_term_at_seconds;
            timeline.loudest_file = file->file;
            timeline.loudest_in_file_seconds = part.max_short_term_at_seconds;
        }
        start += part.duration_seconds;
    }
    return timeline;
}

std::string format_album_duration(double seconds) {
    return format_duration(seconds);
}

}  // namespace sonquill
