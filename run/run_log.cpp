#include "run/run_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "util/paths.h"

namespace sonquill {

std::string make_log_file_name() {
    return fmt::format("audio_analysis_log_{:%Y%m%d_%H%M%S}.txt",
                       fmt::localtime(std::time(nullptr)));
}

expected<run_log, std::string> setup_logging(const std::string& output_dir) {
    run_log log;
    log.path = join_path(output_dir, make_log_file_name());
    log.file = open_file_for_appending(log.path);
    if (!log.file) {
        // Something already under the log's name that is no regular file was put there by
        // someone: the log is never written through it.
        const char* reason = errno == ELOOP    ? "it is a symbolic link"
                             : errno == EINVAL ? "it is not a regular file"
                                               : std::strerror(errno);
        return unexpected(fmt::format("Cannot open the log file {}: {}", log.path, reason));
    }
    return log;
}

}  // namespace sonquill
