#include "run/single_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "measure/analyze.h"
#include "os/file_system.h"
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
    std::atomic<std::size_t> file{0};  // of the unit, from its first
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> total{0};
};

// The entries measured together from `task` on: a run of short files that share one FFmpeg scan
// (analyze_files), or the one file. `scan_keys` says which entries may join a group, and whose.
struct measured_unit {
    std::size_t task = 0;
    std::size_t end = 0;  // one past its last entry
};

measured_unit find_unit(const std::vector<batch_entry>& entries,
                        const std::vector<std::optional<shared_scan_key>>& scan_keys,
                        std::size_t task) {
    measured_unit unit{task, task + 1};
    if (!scan_keys[task]) {
        return unit;
    }
    const std::size_t most =
        get_shared_scan_group_files(scan_keys[task]->channels, scan_keys[task]->sample_rate);
    while (unit.end < entries.size() && unit.end - task < most && !entries[unit.end].unchanged &&
           scan_keys[unit.end] == scan_keys[task]) {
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

// The outcomes of a unit measured ahead, each put here by its thread as soon as it is known.
struct unit_outcomes {
    std::mutex guard;
    std::vector<std::optional<file_outcome>> outcomes;
};

// Measures a unit: its one file as analyze_file does, a group with analyze_files, each file's
// progress its own. Each outcome goes to `tell` as soon as it is known, in the unit's order.
void measure_unit(const std::vector<batch_entry>& entries, const measured_unit& unit,
                  const measurement_settings& settings, const group_progress_callback& progress,
                  const outcome_callback& tell) {
    if (unit.end == unit.task + 1) {
        progress_callback alone;
        if (progress) {
            alone = [&progress](std::int64_t done, std::int64_t total) {
                progress(0, done, total);
            };
        }
        tell(0, analyze_file(entries[unit.task].file.path, settings, alone,
                             entries[unit.task].streams.numbers));
        return;
    }
    analyze_files(list_unit_paths(entries, unit), settings, progress, tell);
}

// One unit measured ahead on a thread of its own while the one before it is measured: its first
// pass, its scan's start-up and its scan overlap the other's, so that FFmpeg's scans of
// neighbouring files share the machine's cores rather than waiting for each other. It writes
// nothing anywhere; its outcomes, with their error reports, wait for their turn. Going away waits
// for the thread (an interrupt stops the measurement between blocks, ends its FFmpeg and deletes
// its files).
struct measured_ahead {
    measured_unit unit;
    // Declared first, so that they outlive the thread.
    std::unique_ptr<ahead_progress> progress;
    std::unique_ptr<unit_outcomes> outcomes;
    std::future<void> measurement;
};

// Starts measuring the unit; nothing when no thread can be started, and the unit is then
// measured in its turn.
std::optional<measured_ahead> measure_ahead(const std::vector<batch_entry>& entries,
                                            const measured_unit& unit,
                                            const measurement_settings& settings) {
    if (unit.task >= entries.size()) {
        return std::nullopt;
    }
    auto progress = std::make_unique<ahead_progress>();
    auto outcomes = std::make_unique<unit_outcomes>();
    outcomes->outcomes.resize(unit.end - unit.task);
    const group_progress_callback report =
        [&shared = *progress](std::size_t file, std::int64_t done, std::int64_t total) {
            shared.file.store(file);
            shared.total.store(total);
            shared.done.store(done);
        };
    try {
        auto measurement =
            std::async(std::launch::async, [&entries, unit, settings, report, &done = *outcomes] {
                measure_unit(entries, unit, settings, report,
                             [&done](std::size_t file, const file_outcome& outcome) {
                                 const std::lock_guard lock(done.guard);
                                 done.outcomes[file] = outcome;
                             });
            });
        return measured_ahead{unit, std::move(progress), std::move(outcomes),
                              std::move(measurement)};
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// The outcome of the unit's file at `file` (from its first), its progress shown as it goes
// while it is waited for. An interrupt that ended the unit comes out here.
file_outcome wait_for_outcome(measured_ahead& ahead, std::size_t file,
                              const group_progress_callback& progress) {
    constexpr std::chrono::milliseconds poll{100};
    for (;;) {
        {
            const std::lock_guard lock(ahead.outcomes->guard);
            if (std::optional<file_outcome>& outcome = ahead.outcomes->outcomes[file]) {
                return std::move(*outcome);
            }
        }
        if (ahead.measurement.wait_for(poll) == std::future_status::ready) {
            const std::lock_guard lock(ahead.outcomes->guard);
            if (!ahead.outcomes->outcomes[file]) {
                // The measurement ended without it: what it threw.
                ahead.measurement.get();
                throw std::logic_error("a unit's measurement ended without its outcomes");
            }
            continue;
        }
        throw_if_interrupted();
        // Progress of a file already ended is no longer shown.
        const std::size_t measured = ahead.progress->file.load();
        const std::int64_t total = ahead.progress->total.load();
        if (total > 0 && measured >= file) {
            progress(measured, ahead.progress->done.load(), total);
        }
    }
}

}  // namespace

batch_outcome process_files_in_order(run_output& output, const std::vector<batch_entry>& entries,
                                     const measurement_settings& settings) {
    log_and_print(output, "Starting single-thread processing...");
    log_and_print(output, "");
    std::vector<file_report> reports;
    const std::size_t count = entries.size();
    std::vector<std::optional<shared_scan_key>> scan_keys(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<file_facts> facts =
            entries[i].unchanged ? std::nullopt : get_file_facts(entries[i].file.path);
        if (facts) {
            scan_keys[i] = find_shared_scan_key(entries[i].file.path, entries[i].streams.numbers,
                                                facts->size_bytes);
        }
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
        const measured_unit unit = find_unit(entries, scan_keys, i);
        // One file at a time: its progress line says which one is being measured. The files of a
        // group that follow it get theirs as each one's result comes.
        announce_file(output, place, entry.file.path);
        std::chrono::steady_clock::time_point last_shown;
        const group_progress_callback progress = [&](std::size_t file, std::int64_t done,
                                                     std::int64_t total) {
            if (!is_progress_due(last_shown, done, total)) {
                return;
            }
            const std::size_t task = unit.task + file;
            // The whole stream is in FFmpeg: what follows is its verdict or a report.
            if (done >= total) {
                end_file_progress(output.status, task);
            } else {
                show_file_progress(output.status, task, entries[task].file.name,
                                   get_percent(done, total));
            }
        };
        try {
            std::optional<measured_ahead> current;
            if (ahead && ahead->unit.task == i) {
                current.swap(ahead);
            }
            const std::size_t next = find_next_measured(entries, unit.end - 1);
            ahead = next < count
                        ? measure_ahead(entries, find_unit(entries, scan_keys, next), settings)
                        : std::nullopt;
            // Each file of the unit in turn: its progress line (the first's went out above), then
            // its end.
            const auto complete_member = [&](std::size_t file, file_outcome outcome) {
                const std::size_t task = unit.task + file;
                file_place member = place;
                if (task != unit.task) {
                    member = file_place{task, task + 1, count};
                    member.streams = entries[task].streams;
                    announce_file(output, member, entries[task].file.path);
                }
                reports.push_back(
                    complete_file(output, member, entries[task].file, std::move(outcome)));
            };
            if (current) {
                for (std::size_t file = 0; file < unit.end - unit.task; ++file) {
                    complete_member(file, wait_for_outcome(*current, file, progress));
                }
            } else {
                // Measured here, in its turn: each file ends as soon as its outcome is known.
                measure_unit(entries, unit, settings, progress,
                             [&](std::size_t file, const file_outcome& outcome) {
                                 complete_member(file, outcome);
                             });
            }
        } catch (const interrupted& stop) {
            // The measurement has ended its FFmpeg and deleted its files on the way here; the unit
            // measured ahead does the same before this returns.
            return {std::move(reports), stop};
        }
        i = unit.end;
    }
    return {std::move(reports), std::nullopt};
}

}  // namespace sonquill
