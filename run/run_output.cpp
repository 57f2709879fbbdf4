#include "run/run_output.h"

#include "os/console.h"
#include "util/utf8.h"

namespace sonquill {

void print_line(const std::string& message) {
    write_and_flush(stdout, sanitize_utf8(message) + "\n");
}

void report_on_stderr(run_output& output, const std::string& text) {
    erase_live_status(output.status);
    write_and_flush(stderr, text);
    draw_live_status(output.status);
}

void log_and_print(run_output& output, const std::string& message) {
    const std::string line = sanitize_utf8(message) + "\n";
    erase_live_status(output.status);
    write_and_flush(stdout, line);
    if (output.log.file) {
        write_and_flush(output.log.file.get(), line);
    }
    draw_live_status(output.status);
}

}  // namespace sonquill
