#include "measure/ffmpeg_tool.h"

#include <functional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "measure/ffmpeg_report.h"
#include "util/utf8.h"

namespace sonquill {

namespace {

std::vector<std::string> make_ffmpeg_command(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back("ffmpeg");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A loudness scan writes a frame line every 100 ms of signal: its standard error keeps the last.
std::function<void(std::string&)> make_frame_line_thinner() {
    return
        [scanned = std::size_t{0}](std::string& text) mutable { thin_frame_lines(text, scanned); };
}

ToolResult make_tool_result(const process_output& output) {
    return ToolResult{output.exit_status, normalise_tool_text(output.standard_output),
                      normalise_tool_text(output.standard_error)};
}

}  // namespace

ToolResult run_ffmpeg(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    return make_tool_result(run_process(make_ffmpeg_command(args), limit));
}

fed_process start_fed_ffmpeg(const std::vector<std::string>& args,
                             std::chrono::milliseconds limit) {
    return start_process(
        make_ffmpeg_command(args), limit,
        process_streams{
            .input_fed = true, .output_streamed = false, .thin_error = make_frame_line_thinner()});
}

fed_process start_streaming_ffmpeg(const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
    return start_process(
        make_ffmpeg_command(args), limit,
        process_streams{
            .input_fed = false, .output_streamed = true, .thin_error = make_frame_line_thinner()});
}

ToolResult finish_fed_ffmpeg(fed_process& process) {
    return make_tool_result(finish_fed_process(process));
}

std::string make_ffmpeg_file_argument(const std::string& path) {
    return "file:" + path;
}

std::string normalise_tool_text(std::string_view raw) {
    std::string unix_lines;
    unix_lines.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r') {
            unix_lines += raw[i];
            continue;
        }
        unix_lines += '\n';
        if (i + 1 < raw.size() && raw[i + 1] == '\n') {
            ++i;
        }
    }
    return sanitize_utf8(unix_lines);
}

ffmpeg_availability check_ffmpeg_availability(std::chrono::milliseconds limit,
                                              std::string* version_line) {
    ToolResult result;
    try {
        result = run_ffmpeg({"-version"}, limit);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return ffmpeg_availability::unavailable;
        }
        throw;
    } catch (const std::runtime_error&) {  // the probe outlived its limit and was killed
        return ffmpeg_availability::unavailable;
    }
    // Found and started, but ended by the dynamic loader (127) or by a signal: FFmpeg is there
    // and could not load (its libraries, the memory limit), which installing it does not mend.
    if (result.exit_status == 127 || result.exit_status < 0) {
        const std::string& text = result.stderr_text;
        throw std::runtime_error(fmt::format(
            "it could not load ({})", text.empty() ? fmt::format("status {}", result.exit_status)
                                                   : text.substr(0, text.find('\n'))));
    }
    if (result.exit_status != 0) {
        return ffmpeg_availability::unavailable;
    }
    if (version_line != nullptr) {
        *version_line = result.stdout_text.substr(0, result.stdout_text.find('\n'));
    }
    return ffmpeg_availability::available;
}

}  // namespace sonquill
