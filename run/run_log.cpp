#include "run/run_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "os/console.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace sonquill {

std::string make_log_file_name() {
    return fmt::format("audio_analysis_log_{:%Y%m%d_%H%M%S}.txt",
                       fmt::localtime(std::time(nullptr)));
}

run_log setup_logging(const std::string& output_dir) {
    run_log log;
    log.path = join_path(output_dir, make_log_file_name());
    log.file = open_file_for_appending(log.path);
    if (!log.file) {
        throw std::runtime_error(
            fmt::format("Cannot open the log file {}: {}", log.path, std::strerror(errno)));
    }
    return log;
}

void print_line(const std::string& message) {
    write_and_flush(stdout, sanitize_utf8(message) + "\n");
}

void report_on_stderr(run_log& log, const std::string& text) {
    erase_live_status(log.status);
    write_and_flush(stderr, text);
    draw_live_status(log.status);
}

void log_and_print(run_log& log, const std::string& message) {
    const std::string line = sanitize_utf8(message) + "\n";
    erase_live_status(log.status);
    write_and_flush(stdout, line);
    if (log.file) {
        write_and_flush(log.file.get(), line);
    }
    draw_live_status(log.status);
}

}  // namespace sonquill
