#include "run/worker_role.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "measure/ffmpeg_report.h"
#include "os/console.h"
#include "os/file_system.h"
#include "os/interrupt.h"
#include "os/worker_process.h"
#include "run/live_status.h"
#include "run/worker_protocol.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace sonquill {

file_outcome analyze_file(const std::string& file_path, const measurement_settings& settings,
                          const progress_callback& progress, const std::vector<int>& streams) {
    file_outcome outcome = analyze_audio_file(file_path, progress, settings, streams);
    if (!outcome.result) {
        outcome.error = make_one_line_error(outcome.error);
    }
    return outcome;
}

std::vector<file_outcome> analyze_files(const std::vector<std::string>& file_paths,
                                        const measurement_settings& settings,
                                        const group_progress_callback& progress,
                                        const outcome_callback& on_outcome) {
    const auto one_line = [](file_outcome outcome) {
        if (!outcome.result) {
            outcome.error = make_one_line_error(outcome.error);
        }
        return outcome;
    };
    outcome_callback tell;
    if (on_outcome) {
        tell = [&](std::size_t file, const file_outcome& outcome) {
            on_outcome(file, one_line(outcome));
        };
    }
    std::vector<file_outcome> outcomes = analyze_audio_files(file_paths, progress, settings, tell);
    for (file_outcome& outcome : outcomes) {
        outcome = one_line(std::move(outcome));
    }
    return outcomes;
}

std::optional<shared_scan_key> find_shared_scan_key(const std::string& path,
                                                    const std::vector<int>& streams,
                                                    std::int64_t size_bytes) {
    if (!streams.empty() || size_bytes > short_file_bytes) {
        return std::nullopt;
    }
    return examine_for_shared_scan(path);
}

bool is_worker_invocation(const std::vector<std::string>& args) {
    return args.size() == 2 + worker_endpoint_argument_count && args[1] == worker_role_marker;
}

namespace {

// A group's files measured together and their outcomes sent in order, each as soon as it and those
// before it are known; the progress sent is that of the first file whose outcome is still to come.
void serve_group(worker_endpoint& endpoint, const std::vector<worker_task>& group,
                 const progress_callback& send_progress) {
    std::vector<std::string> paths;
    for (const worker_task& task : group) {
        paths.push_back(task.path);
    }
    // The coordinator shows progress as its first file whose outcome it awaits.
    std::size_t sent = 0;
    const group_progress_callback progress = [&](std::size_t file, std::int64_t done,
                                                 std::int64_t total) {
        if (file == sent) {
            send_progress(done, total);
        }
    };
    analyze_files(paths, group.front().settings, progress,
                  [&](std::size_t, const file_outcome& outcome) {
                      write_outcome(endpoint, encode_outcome(outcome));
                      ++sent;
                  });
}

}  // namespace

int serve_worker_tasks(const std::vector<std::string>& args) {
    try {
        // Ctrl+C reaches the workers too, and the coordinator stops a busy worker with SIGTERM:
        // either way the measurement unwinds, killing its FFmpeg and deleting its files.
        install_interrupt_handlers();
        std::optional<worker_endpoint> endpoint =
            adopt_worker_endpoint(std::vector<std::string>(args.begin() + 2, args.end()));
        if (!endpoint) {
            write_and_flush(stderr,
                            "sonquill: the worker role needs the pipes it was started with\n");
            return 2;
        }
        std::string received;
        std::vector<worker_task> group;  // the tasks of a group received so far
        char buffer[65536];
        for (;;) {
            while (auto payload = take_message(received)) {
                worker_task task = decode_task(*payload);
                const bool grouped_with_next = task.grouped_with_next;
                group.push_back(std::move(task));
                if (grouped_with_next) {
                    continue;
                }
                std::chrono::steady_clock::time_point last_sent;
                const auto send_progress = [&](std::int64_t done, std::int64_t total) {
                    if (!is_progress_due(last_sent, done, total)) {
                        return;
                    }
                    try {
                        write_outcome(*endpoint, encode_progress(get_percent(done, total)));
                    } catch (const std::system_error&) {
                        // Not this file's failure: the outcome's own write meets it too.
                    }
                };
                if (group.size() == 1) {
                    write_outcome(*endpoint, encode_outcome(analyze_file(
                                                 group.front().path, group.front().settings,
                                                 send_progress, group.front().streams)));
                } else {
                    serve_group(*endpoint, group, send_progress);
                }
                group.clear();
            }
            const std::size_t n = read_tasks(*endpoint, buffer, sizeof buffer);
            if (n == 0) {
                if (!received.empty() || !group.empty()) {
                    throw std::runtime_error("the task pipe closed inside a message");
                }
                return 0;
            }
            received.append(buffer, n);
        }
    } catch (const interrupted& stop) {
        return stop.exit_status;
    } catch (const std::system_error& error) {
        // The coordinator has gone while this file was measured: nobody waits for the outcome.
        if (error.code() == std::errc::broken_pipe) {
            return 0;
        }
        write_and_flush(
            stderr,
            escape_control_characters(fmt::format("sonquill worker: {}", error.what())) + "\n");
        return 1;
    } catch (const std::exception& error) {
        write_and_flush(
            stderr,
            escape_control_characters(fmt::format("sonquill worker: {}", error.what())) + "\n");
        return 1;
    }
}

}  // namespace sonquill
