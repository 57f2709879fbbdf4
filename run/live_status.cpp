#include "run/live_status.h"

#include <algorithm>

#include <fmt/format.h>

#include "os/console.h"
#include "util/utf8.h"

namespace sonquill {

namespace {

constexpr auto progress_interval = std::chrono::milliseconds(250);

// Columns of a UTF-8 text, counting every character outside ASCII as two, so that a line never
// reaches the terminal's edge (where it would wrap and no longer be rewritten in place).
std::size_t count_columns(const std::string& text) {
    std::size_t columns = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            ++columns;
        } else if (byte >= 0xC0) {
            columns += 2;
        }
    }
    return columns;
}

// The longest start of `text` that fits in `columns`, cut between characters.
std::string fit_columns(const std::string& text, std::size_t columns) {
    std::size_t used = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        const auto byte = static_cast<unsigned char>(text[end]);
        std::size_t length = 1;
        while (end + length < text.size() &&
               (static_cast<unsigned char>(text[end + length]) & 0xC0) == 0x80) {
            ++length;
        }
        const std::size_t width = byte < 0x80 ? 1 : 2;
        if (used + width > columns) {
            break;
        }
        used += width;
        end += length;
    }
    return text.substr(0, end);
}

}  // namespace

live_status make_live_status() {
    live_status status;
    if (const auto width = get_terminal_width()) {
        status.enabled = true;
        status.width = *width;
    }
    return status;
}

void show_file_progress(live_status& status, std::size_t task, const std::string& file_name,
                        int percent) {
    if (!status.enabled) {
        return;
    }
    status.files[task] = fmt::format("{} {}%", sanitize_utf8(file_name), percent);
    draw_live_status(status);
}

void end_file_progress(live_status& status, std::size_t task) {
    if (status.enabled && status.files.erase(task) > 0) {
        erase_live_status(status);
    }
}

void erase_live_status(live_status& status) {
    if (status.shown_columns == 0) {
        return;
    }
    std::string blank(status.shown_columns + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    write_and_flush(stdout, blank);
    status.shown_columns = 0;
}

void draw_live_status(live_status& status) {
    if (!status.enabled || status.files.empty()) {
        return;
    }
    std::string text = "Measuring:";
    const char* separator = " ";
    for (const auto& [task, file] : status.files) {
        text += separator;
        text += file;
        separator = "  ";
    }
    // One column stays free: a line that fills the last one wraps on some terminals.
    text = fit_columns(text, static_cast<std::size_t>(std::max(1, status.width - 1)));
    const std::size_t columns = count_columns(text);
    // Blanks cover what a longer line before left; the line's extent is then the longer one's.
    const std::size_t blank = status.shown_columns > columns ? status.shown_columns - columns : 0;
    std::string line(1, '\r');
    line += text;
    line.append(blank, ' ');
    write_and_flush(stdout, line);
    status.shown_columns = columns + blank;
}

int get_percent(std::int64_t done, std::int64_t total) {
    if (total <= 0) {
        return 100;
    }
    return static_cast<int>(std::clamp<std::int64_t>(done * 100 / total, 0, 100));
}

bool is_progress_due(std::chrono::steady_clock::time_point& last, std::int64_t done,
                     std::int64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (done < total && now - last < progress_interval) {
        return false;
    }
    last = now;
    return true;
}

}  // namespace sonquill
