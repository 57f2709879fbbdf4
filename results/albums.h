// Albums: the files of one folder measured as one programme. An album's integrated loudness and
// loudness range come from its files' block histograms gated together, so they are what a scan of
// the files joined end to end would give, less the blocks that would straddle two files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "measure/records.h"
#include "results/run_report.h"

namespace sonquill {

// The figures of an album's measured files taken together.
struct album_figures {
    double integrated_lufs = 0.0;  // gated over all the files' momentary blocks
    double loudness_range_lu = 0.0;
    double true_peak_dbtp = 0.0;  // the highest of the files'
    double sample_peak_dbfs = 0.0;
    double max_momentary_lufs = 0.0;
    double max_short_term_lufs = 0.0;
    double duration_seconds = 0.0;  // the files' durations added up
    // ReplayGain's album gain, from the album's integrated loudness (not a number when none of its
    // blocks was gated), and its album peak, the highest of its files' peaks.
    double replaygain_gain_db = 0.0;
    double replaygain_peak = 0.0;
};

struct album_report {
    std::string folder;                     // the files' directory, as their paths give it
    std::vector<std::string> files;         // base names, in the order of their paths
    std::vector<std::string> missing;       // those of them that were not measured
    std::optional<album_figures> figures;   // when at least one file was measured
    std::optional<target_verdict> verdict;  // with a target, for an album with figures
};

// One album per folder among `files` (records of a run with the loudness profile), in the order
// of the folders' paths. With a target, each album with figures gets its verdict; an album with
// a missing file never meets it.
std::vector<album_report> make_album_reports(const std::vector<file_report>& files,
                                             const std::optional<delivery_target>& target);

// The folder of the album a file counts in: the one the exports name it by, else its path's.
std::string get_album_folder(const file_report& file);

// Whether the album meets the target: it has a verdict that is met and no missing file.
bool album_meets_target(const album_report& album);

// The folder as the album's line names it: "." for the current directory.
std::string get_album_name(const album_report& album);

// The section shown after the results table and the target section: "Albums:", then per album
// "<folder>: 3 files, 4:05 - LUFS:-16.2 TP:-1.0 LRA:6.3 SPK:-1.2 MMAX:-12.0 SMAX:-14.1", with
// "2 of 3 files" and " (missing: a.wav, b.wav)" when files failed, and with a target a line
// "PASS <folder>" or "FAIL <folder>: <reason>" after each, and "N of M albums meet the target.".
std::vector<std::string> format_album_section(const std::vector<album_report>& albums,
                                              bool with_target);

// "3 files", or "2 of 3 files" when some were not measured, as the album's line counts them.
std::string describe_album_files(const album_report& album);

// Why the album misses the target, in the words of its "FAIL" line: empty when it meets it.
std::string describe_album_failure(const album_report& album);

// An album's measured files joined end to end, as one file's record for drawing: its result and
// profile carry the album's figures, with the loudest short-term moment's time and the
// short-term history on the joined timeline, each file's history shifted by the durations of the
// measured files before it and broken where one file ends. Files not measured are left out.
struct album_timeline {
    file_report joined;
    struct part {
        std::string file;  // base name
        double start_seconds = 0.0;
    };
    std::vector<part> parts;               // the measured files, in order
    std::string loudest_file;              // the file holding the loudest short-term moment
    double loudest_in_file_seconds = 0.0;  // and when, within that file
};

// The timeline of `album`, one of make_album_reports(files, ...); nothing for an album without
// figures.
std::optional<album_timeline> join_album_files(const album_report& album,
                                               const std::vector<file_report>& files);

// "4:05", or "1:02:03" from one hour on; whole seconds.
std::string format_album_duration(double seconds);

}  // namespace sonquill
