#include "run/single_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>

#include "measure/analyze.h"
#include "os/interrupt.h"
#include "run/file_completion.h"
#include "run/live_status.h"
#include "run/worker_role.h"

namespace sonquill {

namespace {

// The first file after `task` that is to be measured (not taken unchanged); the file count when
// there is none.
std::size_t find_next_measured(const std::vector<batch_entry>& entries, std::size_t task) {
    std::size_t next = task + 1;
    while (next < entries.size() && entries[next].unchanged) {
        ++next;
    }
    return next;
}

// How far the file measured ahead has got, as its thread last told: frames done of the total.
struct ahead_progress {
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> total{0};
};

// The entries measured together from `task` on: a run of short files that share one FFmpeg scan
// (analyze_files), or the one file. `short_files` says which entries may join a group.
struct measured_unit {
    std::size_t task = 0;
    std::size_t end = 0;  // one past its last entry
};

measured_unit find_unit(const std::vector<batch_entry>& entries,
                        const std::vector<bool>& short_files, std::size_t task) {
    measured_unit unit{task, task + 1};
    if (!short_files[task]) {
        return unit;
    }
    while (unit.end < entries.size() && unit.end - task < shared_scan_group_files &&
           !entries[unit.end].unchanged && short_files[unit.end]) {
        ++unit.end;
    }
    return unit;
}

// The paths of a unit's entries.
std::vector<std::string> list_unit_paths(const std::vector<batch_entry>& entries,
                                         const measured_unit& unit) {
    std::vector<std::string> paths;
    for (std::size_t task = unit.task; task < unit.end; ++task) {
        paths.push_back(entries[task].file.path);
    }
    return paths;
}

// Measures a unit: its one file as analyze_file does, a group with analyze_files, whose progress
// is the group's as a whole.
std::vector<file_outcome> measure_unit(const std::vector<batch_entry>& entries,
                                       const measured_unit& unit,
                                       const measurement_settings& settings,
                                       const progress_callback& progress) {
    if (unit.end == unit.task + 1) {
        std::vector<file_outcome> outcomes;
        outcomes.push_back(analyze_file(entries[unit.task].file.path, settings, progress,
                                        entries[unit.task].streams.numbers));
        return outcomes;
    }
    const auto files = static_cast<std::int64_t>(unit.end - unit.task);
    group_progress_callback group_progress;
    if (progress) {
        group_progress = [&progress, files](std::size_t file, std::int64_t done,
                                            std::int64_t total) {
            constexpr std::int64_t steps = 1000;
            const std::int64_t part = total > 0 ? std::min(done, total) * steps / total : 0;
            progress(static_cast<std::int64_t>(file) * steps + part, files * steps);
        };
    }
    return analyze_files(list_unit_paths(entries, unit), settings, group_progress);
}

// One unit measured ahead on a thread of its own while the one before it is measured: its first
// pass, its scan's start-up and its scan overlap the other's, so that FFmpeg's scans of
// neighbouring files share the machine's cores rather than waiting for each other. It writes
// nothing anywhere; its outcomes, with their error reports, wait for their turn. Going away waits
// for the thread (an interrupt stops the measurement between blocks, ends its FFmpeg and deletes
// its files).
struct measured_ahead {
    measured_unit unit;
    std::unique_ptr<ahead_progress> progress;  // declared first, so that it outlives the thread
    std::future<std::vector<file_outcome>> measurement;
};

// Starts measuring the unit ahead; nothing when no thread can be started, and the unit is then
// measured in its turn.
std::optional<measured_ahead> measure_ahead(const std::vector<batch_entry>& entries,
                                            const measured_unit& unit,
                                            const measurement_settings& settings) {
    if (unit.task >= entries.size()) {
        return std::nullopt;
    }
    auto progress = std::make_unique<ahead_progress>();
    const progress_callback report = [&shared = *progress](std::int64_t done, std::int64_t total) {
        shared.total.store(total);
        shared.done.store(done);
    };
    try {
        auto measurement = std::async(std::launch::async, [&entries, unit, settings, report] {
            return measure_unit(entries, unit, settings, report);
        });
        return measured_ahead{unit, std::move(progress), std::move(measurement)};
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// The outcomes of the unit measured ahead, its progress shown as it goes while it is waited for.
std::vector<file_outcome> wait_for_measured_ahead(measured_ahead& ahead,
                                                  const progress_callback& progress) {
    constexpr std::chrono::milliseconds poll{100};
    while (ahead.measurement.wait_for(poll) != std::future_status::ready) {
        throw_if_interrupted();
        const std::int64_t total = ahead.progress->total.load();
        if (total > 0) {
            progress(ahead.progress->done.load(), total);
        }
    }
    return ahead.measurement.get();
}

}  // namespace

batch_outcome process_files_in_order(run_output& output, const std::vector<batch_entry>& entries,
                                     const measurement_settings& settings) {
    log_and_print(output, "Starting single-thread processing...");
    log_and_print(output, "");
    std::vector<file_report> reports;
    const std::size_t count = entries.size();
    std::vector<bool> short_files(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        short_files[i] = !entries[i].unchanged &&
                         is_short_file_entry(entries[i].file.path, entries[i].streams.numbers);
    }
    std::optional<measured_ahead> ahead;
    for (std::size_t i = 0; i < count;) {
        if (interrupt_requested()) {
            return {std::move(reports), interrupted{get_interrupt_exit_status()}};
        }
        const batch_entry& entry = entries[i];
        file_place place{i, i + 1, count};
        place.streams = entry.streams;
        if (entry.unchanged) {
            reports.push_back(complete_unchanged_file(output, place, entry.file, *entry.unchanged));
            ++i;
            continue;
        }
        const measured_unit unit = find_unit(entries, short_files, i);
        // One file at a time: its progress line says which one is being measured. The files of a
        // group that follow it get theirs as each one's result comes.
        announce_file(output, place, entry.file.path);
        const std::string& file_name = entry.file.name;
        std::chrono::steady_clock::time_point last_shown;
        std::vector<file_outcome> outcomes;
        const progress_callback progress = [&](std::int64_t done, std::int64_t total) {
            if (!is_progress_due(last_shown, done, total)) {
                return;
            }
            // The whole stream is in FFmpeg: what follows is its verdict or a report.
            if (done >= total) {
                end_file_progress(output.status, i);
            } else {
                show_file_progress(output.status, i, file_name, get_percent(done, total));
            }
        };
        try {
            std::optional<measured_ahead> current;
            if (ahead && ahead->unit.task == i) {
                current.swap(ahead);
            }
            const std::size_t next = find_next_measured(entries, unit.end - 1);
            ahead = next < count
                        ? measure_ahead(entries, find_unit(entries, short_files, next), settings)
                        : std::nullopt;
            outcomes = current ? wait_for_measured_ahead(*current, progress)
                               : measure_unit(entries, unit, settings, progress);
        } catch (const interrupted& stop) {
            // The measurement has ended its FFmpeg and deleted its files on the way here; the unit
            // measured ahead does the same before this returns.
            return {std::move(reports), stop};
        }
        for (std::size_t task = unit.task; task < unit.end; ++task) {
            file_place member{task, task + 1, count};
            member.streams = entries[task].streams;
            if (task == unit.task) {
                member = place;
            } else {
                announce_file(output, member, entries[task].file.path);
            }
            reports.push_back(complete_file(output, member, entries[task].file,
                                            std::move(outcomes[task - unit.task])));
        }
        i = unit.end;
    }
    return {std::move(reports), std::nullopt};
}

}  // namespace sonquill
