#include "run/coordinator.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "measure/ffmpeg_tool.h"
#include "measure/measure.h"
#include "os/console.h"
#include "os/interrupt.h"
#include "report/results_table.h"
#include "report/values.h"
#include "run/command_line.h"
#include "run/discovery.h"
#include "run/folder_selection.h"
#include "run/run_log.h"
#include "run/worker_pool.h"
#include "util/paths.h"

namespace sonquill {

namespace {

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_no_ffmpeg = 1;
constexpr int exit_usage = 2;
constexpr int exit_environment = 3;  // log file or FFmpeg present but unusable

constexpr int default_core_limit = 4;

const std::string rule(87, '=');

void wait_for_enter() {
    write_and_flush(stdout, "Press Enter to exit...");
    read_and_discard_line();
    throw_if_interrupted();  // Ctrl+C instead of Enter
}

int get_available_cores() {
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int choose_cores(const std::optional<std::int64_t>& requested, int available_cores) {
    if (!requested) {
        return std::min(available_cores, default_core_limit);
    }
    return static_cast<int>(std::clamp<std::int64_t>(*requested, 1, available_cores));
}

std::vector<AnalysisResult> process_files_in_order(run_log& log,
                                                   const std::vector<std::string>& audio_files) {
    log_and_print(log, "Starting single-thread processing...");
    log_and_print(log, "");
    std::vector<AnalysisResult> results;
    const std::size_t count = audio_files.size();
    for (std::size_t i = 0; i < count; ++i) {
        throw_if_interrupted();
        const std::string& file_path = audio_files[i];
        log_and_print(
            log, fmt::format("Processing... ({}/{}) {}", i + 1, count, get_base_name(file_path)));
        if (auto result = analyze_audio_file(file_path)) {
            log_and_print(log, make_result_line(*result));
            results.push_back(std::move(*result));
        }
    }
    return results;
}

int run_batch(const command_line& settings) {
    print_line(rule);
    print_line("Sonquill - WAV/FLAC/M4A (FFmpeg EBU R128)");
    print_line(rule);
    print_line("");

    try {
        if (check_ffmpeg_availability() == ffmpeg_availability::unavailable) {
            print_line("ERROR: FFmpeg is required for EBU R128 compliant measurements.");
            print_line("Please install FFmpeg from: https://ffmpeg.org/download.html");
            print_line(
                "This tool requires FFmpeg for accurate LUFS, True Peak, and LRA measurement.");
            return exit_no_ffmpeg;
        }
    } catch (const std::exception& error) {
        write_and_flush(stderr, fmt::format("ERROR: FFmpeg was found but cannot be started: {}\n",
                                            error.what()));
        return exit_environment;
    }
    print_line("OK: FFmpeg found.");
    print_line("");

    const auto start = std::chrono::steady_clock::now();
    const int cores_to_use = choose_cores(settings.cores, get_available_cores());

    const std::vector<std::string> audio_files = get_audio_files(settings.paths);
    if (audio_files.empty()) {
        print_line("No audio files found (WAV/FLAC/M4A).");
        wait_for_enter();
        return exit_ok;
    }

    const std::string output_dir = get_directory_part(audio_files.front());
    run_log log;
    try {
        log = setup_logging(output_dir);
    } catch (const std::exception& error) {
        write_and_flush(stderr, fmt::format("ERROR: {}\n", error.what()));
        return exit_environment;
    }

    log_and_print(log, fmt::format("Analysis started at: {:%Y-%m-%d %H:%M:%S}",
                                   fmt::localtime(std::time(nullptr))));
    log_and_print(log, fmt::format("{} audio files found.", audio_files.size()));
    log_and_print(log, "");

    const std::vector<AnalysisResult> results =
        cores_to_use == 1 ? process_files_in_order(log, audio_files)
                          : process_files_in_parallel(log, audio_files, cores_to_use);

    log_and_print(log, "");
    print_results_table(results, [&log](const std::string& line) { log_and_print(log, line); });
    log_and_print(log, "");
    log_and_print(log, "Log file saved: " + log.path);
    log_and_print(log, "");

    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double seconds = elapsed.count();
    const std::size_t measured = results.size();
    const double per_file = measured > 0 ? seconds / static_cast<double>(measured) : 0.0;
    log_and_print(log, fmt::format("Analysis complete! (Used {} CPU cores)", cores_to_use));
    log_and_print(
        log, fmt::format("Processing time: {:.0f} seconds ({:.2f} sec/file)", seconds, per_file));
    log_and_print(log, fmt::format("Total files processed: {}", measured));
    log_and_print(log, "");

    wait_for_enter();
    return exit_ok;
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
    prepare_console();
    // A pool worker runs nothing of the coordinator's sequence: no title, no command line.
    if (is_worker_invocation(args)) {
        return serve_worker_tasks(args);
    }
    set_console_title("Sonquill (WAV/FLAC/M4A - EBU R128)");

    const parse_outcome parsed = parse_command_line(
        std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    if (parsed.error) {
        write_and_flush(stderr,
                        fmt::format("{}\nsonquill: error: {}\n", get_usage_line(), *parsed.error));
        return exit_usage;
    }
    if (parsed.settings.show_help) {
        write_and_flush(stdout, get_help_text());
        return exit_ok;
    }
    command_line settings = parsed.settings;
    if (settings.paths.empty()) {
        const folder_dialog_result picked = select_folder(folder_dialog_title);
        if (picked.status != folder_dialog_status::chosen) {
            for (const std::string& line : get_folder_dialog_messages(picked)) {
                print_line(line);
            }
            wait_for_enter();
            return exit_ok;
        }
        settings.paths = {picked.path};
    }
    try {
        install_interrupt_handlers();
        return run_batch(settings);
    } catch (const interrupted& stop) {
        // Reached after unwinding: temporary files are deleted, children reaped, and the run log
        // (every line flushed as written) closed.
        return stop.exit_status;
    } catch (const std::exception& error) {
        // Nothing a single file does gets here; this is the machine failing us (no descriptors,
        // no memory, a worker pool that cannot wait).
        write_and_flush(stderr, fmt::format("ERROR: {}\n", error.what()));
        return exit_environment;
    }
}

}  // namespace sonquill
