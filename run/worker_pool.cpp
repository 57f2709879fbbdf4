#include "run/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "os/file_system.h"
#include "os/interrupt.h"
#include "os/worker_process.h"
#include "run/file_completion.h"
#include "run/worker_protocol.h"
#include "run/worker_role.h"
#include "util/paths.h"

namespace sonquill {

namespace {

// A worker that does not end within this time after its task pipe closed is killed.
constexpr std::chrono::milliseconds worker_stop_limit{10'000};

// One slot of the pool: a worker process and the task it is measuring, if any.
struct pool_worker {
    worker_process process;
    // Positions in the file list of the tasks it is measuring, in the order their outcomes come:
    // one file, or a group of short files measured together.
    std::deque<std::size_t> tasks;
    std::string received;  // outcome bytes not yet making a whole message
    bool broken = false;
    bool served = false;                          // has taken a task before
    std::chrono::steady_clock::time_point heard;  // when it took its task or last sent bytes
};

struct pool_run {
    run_output& output;
    const std::vector<batch_entry>& entries;
    measurement_settings settings;
    std::chrono::milliseconds stall_limit{0};
    std::size_t pool_size = 0;
    std::deque<std::size_t> pending;  // submitted, not yet handed to a worker
    std::vector<pool_worker> workers;
    std::size_t completed = 0;
    std::vector<file_report> reports;  // in order of completion
    // By position: the key under which a file may be handed out in a group, if it may.
    std::vector<std::optional<shared_scan_key>> scan_keys;
    bool told_short = false;  // that fewer workers than asked for could be started
};

// The file's place among those ended so far, counting it.
file_place count_file(pool_run& run, std::size_t task) {
    file_place place{task, ++run.completed, run.entries.size()};
    place.streams = run.entries[task].streams;
    return place;
}

void complete_with_outcome(pool_run& run, std::size_t task, file_outcome outcome) {
    run.reports.push_back(complete_file(run.output, count_file(run, task), run.entries[task].file,
                                        std::move(outcome)));
}

void complete_with_error(pool_run& run, std::size_t task, const std::string& reason) {
    run.reports.push_back(complete_file_with_error(run.output, count_file(run, task),
                                                   run.entries[task].file, reason));
}

// Says once that the pool has fewer workers than it was to have (no processes or descriptors
// left), and how the run goes on.
void tell_short_of_workers(pool_run& run, const std::string& reason, std::ptrdiff_t live) {
    if (run.told_short) {
        return;
    }
    run.told_short = true;
    report_on_stderr(
        run.output,
        live > 0 ? fmt::format("Cannot start another worker process ({}): the run "
                               "goes on with {}\n",
                               reason, live == 1 ? "1 worker" : fmt::format("{} workers", live))
                 : fmt::format("Cannot start a worker process ({}): the files are "
                               "measured in this process\n",
                               reason));
}

// A worker that died, closed its pipe or sent garbage: its task (if any) fails with the reason; the
// files of a group are measured again one by one.
void retire_worker(pool_run& run, pool_worker& worker, const std::string& what_happened) {
    // Ctrl+C reaches the workers too: one that has gone since is no failure of its file, which
    // the run's exports list as interrupted instead.
    throw_if_interrupted();
    std::string reason = end_broken_worker(worker.process);
    if (!what_happened.empty()) {
        reason = what_happened + "; " + reason;
    }
    worker.broken = true;
    if (worker.tasks.size() > 1) {
        // Which file of the group ended the worker is not known: each goes back to the queue, to
        // be measured alone, so that only the one at fault fails.
        for (auto task = worker.tasks.rbegin(); task != worker.tasks.rend(); ++task) {
            run.scan_keys[*task].reset();
            run.pending.push_front(*task);
        }
    } else if (!worker.tasks.empty()) {
        complete_with_error(run, worker.tasks.front(), reason);
    }
    worker.tasks.clear();
}

// The tasks handed out next: the front of the queue and, when it is a short file, the short files
// of its format after it, as many as share the work left of that format evenly among the workers
// (each scan started costs as much as scanning several dozen short files).
std::vector<std::size_t> take_next_tasks(pool_run& run) {
    std::vector<std::size_t> taken{run.pending.front()};
    run.pending.pop_front();
    const std::optional<shared_scan_key>& key = run.scan_keys[taken.front()];
    if (!key) {
        return taken;
    }
    const auto alike = [&](std::size_t task) { return run.scan_keys[task] == key; };
    const auto waiting =
        static_cast<std::size_t>(std::count_if(run.pending.begin(), run.pending.end(), alike));
    // The last few, and a batch of a few, go out one by one, so that every worker has its share.
    const std::size_t left = waiting + 1;
    const std::size_t wanted =
        left <= 2 * run.pool_size
            ? 1
            : std::min<std::size_t>(get_shared_scan_group_files(key->channels, key->sample_rate),
                                    (left + run.pool_size - 1) / run.pool_size);
    for (auto at = run.pending.begin(); taken.size() < wanted && at != run.pending.end();) {
        if (alike(*at)) {
            taken.push_back(*at);
            at = run.pending.erase(at);
        } else {
            ++at;
        }
    }
    return taken;
}

// Hands pending tasks to idle workers, starting workers up to the pool's size. Every task taken
// from the queue reaches a worker, completes with an error, or goes back once for each worker that
// has died idle, so this always ends.
void dispatch_tasks(pool_run& run) {
    while (!run.pending.empty()) {
        auto idle = std::find_if(run.workers.begin(), run.workers.end(),
                                 [](const pool_worker& w) { return !w.broken && w.tasks.empty(); });
        if (idle == run.workers.end()) {
            const auto live = std::count_if(run.workers.begin(), run.workers.end(),
                                            [](const pool_worker& w) { return !w.broken; });
            if (static_cast<std::size_t>(live) >= run.pool_size) {
                return;
            }
            const std::size_t task = run.pending.front();
            try {
                run.workers.push_back(
                    pool_worker{start_worker_process(std::string(worker_role_marker)),
                                {},
                                {},
                                false,
                                false,
                                {}});
            } catch (const std::exception& error) {
                tell_short_of_workers(run, error.what(), live);
                if (live > 0) {
                    // The workers that run take the file in their turn, and the pool stays at
                    // their number: a system short of processes is not the file's failure.
                    run.pool_size = static_cast<std::size_t>(live);
                    return;
                }
                // Not one worker: this process measures the file itself, as with one core.
                run.pending.pop_front();
                complete_with_outcome(
                    run, task,
                    analyze_file(
                        run.entries[task].file.path, run.settings,
                        [](std::int64_t, std::int64_t) {}, run.entries[task].streams.numbers));
                continue;
            }
            idle = run.workers.end() - 1;
        }
        const std::vector<std::size_t> tasks = take_next_tasks(run);
        try {
            std::string messages;
            for (std::size_t k = 0; k < tasks.size(); ++k) {
                const batch_entry& entry = run.entries[tasks[k]];
                messages += encode_task(
                    {entry.file.path, run.settings, entry.streams.numbers, k + 1 < tasks.size()});
            }
            send_to_worker(idle->process, messages);
            idle->tasks.assign(tasks.begin(), tasks.end());
            idle->served = true;
            idle->heard = std::chrono::steady_clock::now();
        } catch (const std::exception& error) {
            // A worker that has served and died since, while idle, costs the tasks nothing: they
            // go back to the queue for the worker that replaces this one. A fresh worker that
            // cannot take its first tasks failed to start, and they fail with it (so that a
            // program that cannot run workers does not start them for ever).
            if (idle->served) {
                run.pending.insert(run.pending.begin(), tasks.begin(), tasks.end());
            } else {
                idle->tasks.assign(tasks.begin(), tasks.end());
            }
            retire_worker(run, *idle, error.what());
        }
    }
}

void take_outcomes(pool_run& run, pool_worker& worker) {
    std::string bytes;
    try {
        bytes = receive_from_worker(worker.process);
    } catch (const std::exception& error) {
        retire_worker(run, worker, error.what());
        return;
    }
    if (bytes.empty()) {
        retire_worker(run, worker, "");
        return;
    }
    worker.heard = std::chrono::steady_clock::now();
    worker.received += bytes;
    try {
        while (auto payload = take_message(worker.received)) {
            if (worker.tasks.empty()) {
                throw std::runtime_error("outcome from a worker process without a task");
            }
            if (const auto percent = decode_progress(*payload)) {
                show_file_progress(run.output.status, worker.tasks.front(),
                                   run.entries[worker.tasks.front()].file.name, *percent);
                continue;
            }
            file_outcome outcome = decode_outcome(*payload);
            const std::size_t task = worker.tasks.front();
            worker.tasks.pop_front();
            // The rest of a group is measured: the next file's progress goes on from here.
            worker.heard = std::chrono::steady_clock::now();
            complete_with_outcome(run, task, std::move(outcome));
        }
    } catch (const std::exception& error) {
        retire_worker(run, worker, error.what());
    }
}

// Puts the largest files first, in the order of the list among equals: a long file that sorts last
// would otherwise start last and keep the whole batch waiting for it alone. The size stands in for
// the length, which only opening the file would tell; a file that cannot be examined goes last.
void order_longest_first(pool_run& run) {
    std::vector<std::int64_t> sizes(run.entries.size(), -1);
    run.scan_keys.assign(run.entries.size(), std::nullopt);
    for (const std::size_t task : run.pending) {
        if (const auto facts = get_file_facts(run.entries[task].file.path)) {
            sizes[task] = facts->size_bytes;
            run.scan_keys[task] = find_shared_scan_key(
                run.entries[task].file.path, run.entries[task].streams.numbers, facts->size_bytes);
        }
    }
    std::stable_sort(run.pending.begin(), run.pending.end(),
                     [&sizes](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
}

// How long the pool may wait before the busy worker heard from least recently has stalled; none
// while no worker is busy.
std::optional<std::chrono::milliseconds> get_time_to_next_stall(const pool_run& run) {
    std::optional<std::chrono::milliseconds> soonest;
    const auto now = std::chrono::steady_clock::now();
    for (const pool_worker& worker : run.workers) {
        if (!worker.tasks.empty() && !worker.broken) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(worker.heard + run.stall_limit - now);
            soonest =
                std::max(std::chrono::milliseconds(0), std::min(soonest.value_or(left), left));
        }
    }
    return soonest;
}

// Fails the file of every busy worker that has been silent for the stall limit. The worker is
// dropped with the others that broke, which ends it as an interrupt would (its FFmpeg killed, its
// temporary files deleted), or kills it when even that does not end it.
void retire_stalled_workers(pool_run& run) {
    const auto now = std::chrono::steady_clock::now();
    for (pool_worker& worker : run.workers) {
        if (!worker.tasks.empty() && !worker.broken && now - worker.heard >= run.stall_limit) {
            worker.broken = true;
            for (const std::size_t task : worker.tasks) {
                complete_with_error(run, task, make_stall_message(run.stall_limit));
            }
            worker.tasks.clear();
        }
    }
}

void drop_broken_workers(pool_run& run) {
    std::erase_if(run.workers, [](const pool_worker& w) { return w.broken; });
}

// Hands out and collects every task; throws `interrupted` with the workers still running.
void run_tasks(pool_run& run);

}  // namespace

std::string make_stall_message(std::chrono::milliseconds stall_limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count();
    const bool in_minutes = seconds >= 60 && seconds % 60 == 0;
    const long long count = in_minutes ? seconds / 60 : seconds;
    return fmt::format("Measurement stalled: no progress for {} {}{}", count,
                       in_minutes ? "minute" : "second", count == 1 ? "" : "s");
}

batch_outcome process_files_in_parallel(run_output& output, const std::vector<batch_entry>& entries,
                                        int cores_to_use, const measurement_settings& settings,
                                        std::chrono::milliseconds stall_limit) {
    log_and_print(output,
                  fmt::format("Starting parallel processing with {} cores...", cores_to_use));
    log_and_print(output, "");

    pool_run run{output, entries, settings, stall_limit, 0, {}, {}, 0, {}, {}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].unchanged) {
            run.reports.push_back(complete_unchanged_file(output, count_file(run, i),
                                                          entries[i].file, *entries[i].unchanged));
        } else {
            run.pending.push_back(i);
        }
    }
    order_longest_first(run);
    run.pool_size =
        std::min(static_cast<std::size_t>(std::max(cores_to_use, 1)), run.pending.size());

    std::optional<interrupted> stop;
    try {
        run_tasks(run);
    } catch (const interrupted& request) {
        // Dropping the workers stops each measurement under way, its FFmpeg with it, before the
        // caller writes anything from what was completed.
        run.workers.clear();
        stop = request;
    }
    if (!stop) {
        for (pool_worker& worker : run.workers) {
            stop_worker_process(worker.process, worker_stop_limit);
        }
        run.workers.clear();
    }

    return {std::move(run.reports), stop};
}

namespace {

void run_tasks(pool_run& run) {
    while (run.completed < run.entries.size()) {
        dispatch_tasks(run);
        drop_broken_workers(run);
        std::vector<worker_process*> busy;
        std::vector<pool_worker*> owners;
        for (pool_worker& worker : run.workers) {
            busy.push_back(&worker.process);
            owners.push_back(&worker);
        }
        if (busy.empty()) {
            continue;  // every dispatched task failed at once; the queue decides what is left
        }
        for (std::size_t position : wait_for_worker_output(busy, get_time_to_next_stall(run))) {
            take_outcomes(run, *owners[position]);
        }
        retire_stalled_workers(run);
        drop_broken_workers(run);
    }
}

}  // namespace

}  // namespace sonquill
