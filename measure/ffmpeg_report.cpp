#include "measure/ffmpeg_report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/text_lines.h"

namespace sonquill {

namespace {

struct report_pattern {
    std::string_view label;
    std::string_view unit;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the white-space character at `pos`, 0 when there is none. Besides ASCII white space
// this knows the Unicode spaces, as FFmpeg's text is decoded UTF-8.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F)) {
        return 1;
    }
    if (c < 0xC2) {
        return 0;
    }
    static constexpr std::string_view wide_spaces[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
        "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
        "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    const std::string_view rest = text.substr(pos);
    for (const std::string_view space : wide_spaces) {
        if (rest.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const std::size_t length = white_space_at(text, pos);
        if (length == 0) {
            break;
        }
        pos += length;
    }
    return pos;
}

// Tries the pattern's tail (after the label) at `pos`. On success returns the number and sets
// `end` just past the unit.
std::optional<double> match_number_and_unit(std::string_view text, std::size_t pos,
                                            std::string_view unit, std::size_t& end) {
    pos = skip_white_space(text, pos);
    const std::size_t number_start = pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        ++pos;
    }
    const std::size_t digits_start = pos;
    while (pos < text.size() && is_digit(text[pos])) {
        ++pos;
    }
    if (pos == digits_start) {
        return std::nullopt;
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && is_digit(text[pos])) {
            ++pos;
        }
    }
    const std::size_t number_end = pos;
    pos = skip_white_space(text, pos);
    if (text.substr(pos, unit.size()) != unit) {
        return std::nullopt;
    }
    end = pos + unit.size();

    std::string_view number = text.substr(number_start, number_end - number_start);
    const bool negative = number.front() == '-';
    if (number.front() == '+' || negative) {
        number.remove_prefix(1);
    }
    double value = 0.0;
    const auto [ptr, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Only hundreds of digits get here: too large for a double, or too small to be non-zero.
        const std::string_view whole = number.substr(0, number.find('.'));
        const bool too_large = whole.find_first_not_of('0') != std::string_view::npos;
        value = too_large ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -value : value;
}

// The number of the last of the non-overlapping matches, scanning left to right.
std::optional<double> find_last_match(std::string_view text, const report_pattern& pattern) {
    std::optional<double> last;
    std::size_t pos = 0;
    while ((pos = text.find(pattern.label, pos)) != std::string_view::npos) {
        std::size_t end = 0;
        if (auto value =
                match_number_and_unit(text, pos + pattern.label.size(), pattern.unit, end)) {
            last = value;
            pos = end;
        } else {
            ++pos;
        }
    }
    return last;
}

// The number of the first match.
std::optional<double> find_first_match(std::string_view text, const report_pattern& pattern) {
    for (std::size_t pos = 0; (pos = text.find(pattern.label, pos)) != std::string_view::npos;
         ++pos) {
        std::size_t end = 0;
        if (auto value =
                match_number_and_unit(text, pos + pattern.label.size(), pattern.unit, end)) {
            return value;
        }
    }
    return std::nullopt;
}

double extract_value(std::string_view output, std::initializer_list<report_pattern> patterns,
                     const char* failure_message) {
    for (const report_pattern& pattern : patterns) {
        if (auto value = find_last_match(output, pattern)) {
            return *value;
        }
    }
    throw std::runtime_error(failure_message);
}

}  // namespace

namespace {

// The decimal number at the front of `text`, which it removes; nothing when there is none.
std::optional<int> take_index(std::string_view& text) {
    int value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && digits < 6 && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + (text[digits] - '0');
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    text.remove_prefix(digits);
    return value;
}

// "Stream #0:2..." at the start of a trimmed line: the input's number and the stream's.
std::optional<std::pair<int, int>> parse_stream_label(std::string_view line) {
    constexpr std::string_view label = "Stream #";
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos || line.substr(start, label.size()) != label) {
        return std::nullopt;
    }
    line.remove_prefix(start + label.size());
    const auto input = take_index(line);
    if (!input || line.empty() || line.front() != ':') {
        return std::nullopt;
    }
    line.remove_prefix(1);
    const auto stream = take_index(line);
    if (!stream) {
        return std::nullopt;
    }
    return std::pair{*input, *stream};
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        lines.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

std::string_view take_word(std::string_view text) {
    return text.substr(0, std::min(text.find_first_of(" ,()"), text.size()));
}

}  // namespace

std::optional<ffmpeg_input_stream> extract_input_stream_from_ffmpeg(std::string_view output) {
    const std::size_t mapping = output.find("\nStream mapping:");
    if (mapping == std::string_view::npos) {
        return std::nullopt;
    }
    // The input's listing: each audio stream with its codec and its place among audio streams.
    struct audio_stream {
        std::pair<int, int> label;
        std::string codec;
        int audio_index = 0;
    };
    constexpr std::string_view audio_label = ": Audio: ";
    std::vector<audio_stream> audio_streams;
    std::vector<std::string_view> lines = split_lines(output.substr(0, mapping));
    for (const std::string_view line : lines) {
        const auto label = parse_stream_label(line);
        const std::size_t audio = line.find(audio_label);
        if (!label || audio == std::string_view::npos) {
            continue;
        }
        const int audio_index = static_cast<int>(std::count_if(
            audio_streams.begin(), audio_streams.end(),
            [&](const audio_stream& other) { return other.label.first == label->first; }));
        audio_streams.push_back(
            {*label, std::string(take_word(line.substr(audio + audio_label.size()))), audio_index});
    }
    // The mapping lists the video stream too when the output takes one: the audio one counts.
    lines = split_lines(output.substr(mapping + 1));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto label = parse_stream_label(lines[i]);
        if (!label) {
            break;
        }
        for (const audio_stream& stream : audio_streams) {
            if (stream.label == *label) {
                return ffmpeg_input_stream{
                    stream.codec, fmt::format("{}:a:{}", label->first, stream.audio_index)};
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> list_input_audio_codecs(std::string_view output) {
    // The listing of the input ends where the output's or the mapping begins.
    output =
        output.substr(0, std::min(output.find("\nOutput #"), output.find("\nStream mapping:")));
    constexpr std::string_view audio_label = ": Audio: ";
    std::vector<std::string> codecs;
    for (const std::string_view line : split_lines(output)) {
        const auto label = parse_stream_label(line);
        const std::size_t audio = line.find(audio_label);
        if (label && label->first == 0 && audio != std::string_view::npos) {
            codecs.emplace_back(take_word(line.substr(audio + audio_label.size())));
        }
    }
    return codecs;
}

namespace {

// The number before the first " kb/s" after `after` in the line, in bits per second; 0 for none.
std::int64_t read_kilobits(std::string_view line, std::string_view after) {
    const std::size_t from = line.find(after);
    if (from == std::string_view::npos) {
        return 0;
    }
    line.remove_prefix(from + after.size());
    const std::size_t unit = line.find(" kb/s");
    if (unit == std::string_view::npos) {
        return 0;
    }
    std::size_t digits = unit;
    while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9') {
        --digits;
    }
    std::int64_t kilobits = 0;
    const auto [end, error] = std::from_chars(line.data() + digits, line.data() + unit, kilobits);
    if (error != std::errc{} || end == line.data() + digits || kilobits > 100'000'000) {
        return 0;
    }
    return kilobits * 1000;
}

}  // namespace

std::int64_t find_stated_bit_rate_ffmpeg(std::string_view output, std::string_view stream) {
    constexpr std::string_view prefix = "0:a:";
    if (!stream.starts_with(prefix) || stream.find('+') != std::string_view::npos) {
        return 0;
    }
    std::string_view number = stream.substr(prefix.size());
    const std::optional<int> wanted = take_index(number);
    if (!wanted || !number.empty()) {
        return 0;
    }
    output =
        output.substr(0, std::min(output.find("\nOutput #"), output.find("\nStream mapping:")));
    constexpr std::string_view audio_label = ": Audio: ";
    int audio_index = 0;
    int streams = 0;
    std::int64_t stated = 0;
    std::int64_t container = 0;
    for (const std::string_view line : split_lines(output)) {
        if (line.find("Duration: ") != std::string_view::npos && streams == 0) {
            container = read_kilobits(line, "bitrate: ");
        }
        const auto label = parse_stream_label(line);
        if (!label || label->first != 0) {
            continue;
        }
        ++streams;
        const std::size_t audio = line.find(audio_label);
        if (audio != std::string_view::npos && audio_index++ == *wanted) {
            stated = read_kilobits(line, audio_label);
        }
    }
    if (stated == 0 && streams == 1 && *wanted == 0) {
        return container;
    }
    return stated;
}

std::vector<int> list_input_audio_integer_bits(std::string_view output) {
    output =
        output.substr(0, std::min(output.find("\nOutput #"), output.find("\nStream mapping:")));
    constexpr std::string_view audio_label = ": Audio: ";
    struct sample_format {
        std::string_view name;
        int bits;
    };
    constexpr std::array<sample_format, 6> integer_formats{
        {{"u8", 8}, {"s16", 16}, {"s32", 32}, {"s64", 64}, {"flt", 0}, {"dbl", 0}}};
    std::vector<int> widths;
    for (const std::string_view line : split_lines(output)) {
        const auto label = parse_stream_label(line);
        const std::size_t audio = line.find(audio_label);
        if (!label || label->first != 0 || audio == std::string_view::npos) {
            continue;
        }
        int bits = 0;
        // "pcm_s24le, 44100 Hz, 5.1, s32 (24 bit), 6350 kb/s": the part that is a sample format.
        std::string_view rest = line.substr(audio + audio_label.size());
        while (!rest.empty()) {
            const std::size_t comma = std::min(rest.find(", "), rest.size());
            std::string_view part = rest.substr(0, comma);
            rest.remove_prefix(std::min(comma + 2, rest.size()));
            const std::string_view name = part.substr(0, std::min(part.find(' '), part.size()));
            const auto format = std::find_if(
                integer_formats.begin(), integer_formats.end(), [&](const sample_format& f) {
                    return name == f.name || (name.size() == f.name.size() + 1 &&
                                              name.starts_with(f.name) && name.back() == 'p');
                });
            if (format == integer_formats.end()) {
                continue;
            }
            bits = format->bits;
            // "(24 bit)": the decoder's integers carry fewer bits than their type.
            if (const std::size_t open = part.find(" (");
                bits > 0 && open != std::string_view::npos) {
                std::string_view width = part.substr(open + 2);
                if (const auto raw = take_index(width);
                    raw && width.starts_with(" bit)") && *raw > 0 && *raw < bits) {
                    bits = *raw;
                }
            }
            break;
        }
        widths.push_back(bits);
    }
    return widths;
}

double extract_lufs_from_ffmpeg(std::string_view output) {
    return extract_value(output, {{"I:", "LUFS"}, {"Integrated loudness:", "LUFS"}},
                         "LUFS value not found in FFmpeg output");
}

double extract_true_peak_from_ffmpeg(std::string_view output) {
    return extract_value(output, {{"Peak:", "dBFS"}, {"True peak:", "dBTP"}, {"TPK:", "dBFS"}},
                         "True Peak value not found in FFmpeg output");
}

double extract_lra_from_ffmpeg(std::string_view output) {
    const double lra = extract_value(output, {{"LRA:", "LU"}, {"Loudness range:", "LU"}},
                                     "LRA value not found in FFmpeg output");
    return std::max(0.0, lra);
}

bool is_ebur128_frame_line(std::string_view line, std::string_view* instance) {
    if (!line.starts_with('[')) {
        return false;
    }
    const std::size_t close = line.find("] t: ");
    const std::size_t at = line.find(" @ ");
    if (close == std::string_view::npos || at == std::string_view::npos || at > close ||
        line.substr(0, at).find("ebur128") == std::string_view::npos) {
        return false;
    }
    if (instance != nullptr) {
        *instance = line.substr(0, close + 1);
    }
    return true;
}

void thin_frame_lines(std::string& text, std::size_t& scanned) {
    std::size_t start = std::min(scanned, text.size());
    for (std::size_t end = 0; (end = text.find('\n', start)) != std::string::npos;) {
        std::string_view instance;
        if (is_ebur128_frame_line(std::string_view(text).substr(start, end - start), &instance)) {
            // The instance's earlier line, if any, is the one kept before: it goes.
            const std::string key = std::string(instance) + " t: ";
            for (std::size_t before = start; before > 0;) {
                const std::size_t found = text.rfind(key, before - 1);
                if (found == std::string::npos) {
                    break;
                }
                if (found == 0 || text[found - 1] == '\n') {
                    const std::size_t length = text.find('\n', found) + 1 - found;
                    text.erase(found, length);
                    start -= length;
                    end -= length;
                    break;
                }
                before = found;
            }
        }
        start = end + 1;
    }
    scanned = start;
}

std::vector<double> extract_channel_true_peaks_from_ffmpeg(std::string_view output) {
    constexpr std::string_view label = " TPK:";
    constexpr std::string_view unit = "dBFS";
    for (std::size_t end = output.size(); end > 0;) {
        const std::size_t newline = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        std::string_view line = output.substr(start, end - start);
        end = newline == std::string_view::npos ? 0 : newline;
        if (!is_ebur128_frame_line(line)) {
            continue;
        }
        const std::size_t at = line.rfind(label);
        if (at == std::string_view::npos) {
            return {};
        }
        line.remove_prefix(at + label.size());
        std::vector<double> peaks;
        for (;;) {
            const std::size_t word_start = line.find_first_not_of(" \t\r");
            if (word_start == std::string_view::npos) {
                return {};
            }
            line.remove_prefix(word_start);
            const std::string_view word =
                line.substr(0, std::min(line.find_first_of(" \t\r"), line.size()));
            if (word == unit) {
                return peaks;
            }
            double value = 0.0;
            const auto [ptr, error] =
                std::from_chars(word.data(), word.data() + word.size(), value);
            if (error != std::errc{} || ptr != word.data() + word.size() || std::isnan(value)) {
                return {};
            }
            peaks.push_back(value);
            line.remove_prefix(word.size());
        }
    }
    return {};
}

bool has_no_gated_block_ffmpeg(std::string_view output) {
    const std::size_t summary = output.rfind("Integrated loudness:");
    if (summary == std::string_view::npos) {
        return false;
    }
    const std::string_view rest = output.substr(summary);
    const std::optional<double> threshold = find_first_match(rest, {"Threshold:", "LUFS"});
    const std::optional<double> integrated = find_first_match(rest, {"I:", "LUFS"});
    return threshold == 0.0 && integrated == -70.0;
}

std::string_view select_ffmpeg_cause(const std::vector<std::string_view>& lines) {
    // What FFmpeg prints around its error: banner and build, the streams it found, the mapping,
    // progress and closing words. None of it says why a file failed.
    constexpr std::array<std::string_view, 13> noise_starts{
        "ffmpeg version ",
        "Input #",
        "Output #",
        "Stream mapping:",
        "Press [q]",
        "size=",
        "frame=",
        "video:",
        "Conversion failed!",
        "Exiting normally",
        "Consider increasing",
        "Guessed Channel Layout",
        "[out#",
    };
    // Words of FFmpeg's error lines (never of its informational ones).
    constexpr std::array<std::string_view, 12> error_words{
        "could not", "invalid",  "error",  "failed", "unsupported", "no such",
        "not found", "does not", "unable", "cannot", "denied",      "corrupt",
    };
    const auto is_noise = [&](std::string_view line) {
        if (line.front() == ' ' || line.front() == '\t') {
            return true;  // details under a heading: configuration, libraries, streams, metadata
        }
        if (is_ebur128_frame_line(line)) {
            return true;
        }
        return std::any_of(noise_starts.begin(), noise_starts.end(),
                           [&](std::string_view start) { return line.starts_with(start); });
    };
    const auto is_error = [&](std::string_view line) {
        std::string lower(line);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return std::any_of(error_words.begin(), error_words.end(), [&](std::string_view word) {
            return lower.find(word) != std::string::npos;
        });
    };
    std::string_view chosen;
    for (const std::string_view line : lines) {
        if (is_noise(line)) {
            continue;
        }
        if (is_error(line)) {
            chosen = line;
            break;
        }
        chosen = line;  // the last line that is not noise, failing an error line
    }
    if (chosen.empty()) {
        return lines.empty() ? std::string_view() : lines.back();
    }
    // "[flac @ 0x55d0c8a1e2c0] Could not ...": the component and its address mean nothing to a
    // reader of the message.
    if (chosen.front() == '[') {
        const std::size_t close = chosen.find("] ");
        if (close != std::string_view::npos &&
            chosen.substr(0, close).find(" @ ") != std::string_view::npos) {
            chosen.remove_prefix(close + 2);
        }
    }
    return chosen;
}

std::string make_one_line_error(std::string_view message) {
    std::vector<std::string_view> lines = split_nonblank_lines(message);
    if (lines.empty()) {
        return "";
    }
    const std::string_view first = lines.front();
    const std::size_t banner = first.find("ffmpeg version ");
    if (banner == std::string_view::npos || lines.size() == 1) {
        return std::string(first);
    }
    lines.front() = first.substr(banner);
    return std::string(first.substr(0, banner)) + std::string(select_ffmpeg_cause(lines));
}

failure_message read_failure_message(std::string_view error) {
    std::string_view whole = error;
    // A whole error report: what follows "Error: Failed to process <path> - ".
    constexpr std::string_view report_start = "Error: Failed to process ";
    if (const std::size_t dash = whole.find(" - ");
        whole.starts_with(report_start) && dash != std::string_view::npos) {
        whole.remove_prefix(dash + 3);
    }
    // Its lines that say something: not the trace, which is indented.
    failure_message message;
    for (const std::string_view line : split_nonblank_lines(whole)) {
        if (line.front() != ' ' && line.front() != '\t') {
            message.lines.push_back(line);
        }
    }
    std::string_view& detail = message.detail;
    detail = message.lines.empty() ? std::string_view() : message.lines.front();
    // The words each layer put in front on its way out: which of them is there tells what failed.
    constexpr std::array<std::string_view, 4> layers{
        "FFmpeg measurement failed: ",
        "Failed to load audio with FFmpeg: ",
        "FFmpeg conversion failed: ",
        "FFmpeg execution failed: ",
    };
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string_view layer : layers) {
            if (detail.starts_with(layer)) {
                message.decoding = message.decoding || layer == layers[1] || layer == layers[2];
                message.scanning = message.scanning || layer == layers[3];
                detail.remove_prefix(layer.size());
                stripped = true;
            }
        }
    }
    return message;
}

loudness_summary_split split_loudness_summary(std::string_view whole) {
    // The filter's frame lines are the filter's, not the decode's.
    std::string frame_lines;
    std::string others;
    for (std::size_t at = 0; at < whole.size();) {
        const std::size_t end = std::min(whole.find('\n', at), whole.size());
        const std::string_view line = whole.substr(at, std::min(end + 1, whole.size()) - at);
        (is_ebur128_frame_line(line) ? frame_lines : others) += line;
        at = end + 1;
    }
    const std::string_view output = others;
    // The last summary line: the filter writes it once, at the very end, and no line of a file's
    // metadata starts so (FFmpeg indents the listing).
    std::size_t start = std::string_view::npos;
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = std::min(output.find('\n', at), output.size());
        const std::string_view line = output.substr(at, end - at);
        if (line.starts_with("[Parsed_ebur128_") && line.ends_with("] Summary:")) {
            start = at;
        }
        at = end + 1;
    }
    loudness_summary_split split;
    if (start == std::string_view::npos) {
        split.decode_text = std::string(output);
        return split;
    }
    std::size_t stop = std::min(output.find('\n', start), output.size());
    while (stop < output.size()) {
        const std::size_t next = std::min(output.find('\n', stop + 1), output.size());
        const std::string_view line = output.substr(stop + 1, next - stop - 1);
        if (!line.empty() && line.front() != ' ') {
            break;
        }
        stop = next;
    }
    const std::size_t after = std::min(stop + 1, output.size());
    split.summary = frame_lines + std::string(output.substr(start, after - start));
    split.decode_text = std::string(output.substr(0, start)) + std::string(output.substr(after));
    return split;
}

std::vector<std::string> split_instance_reports(std::string_view output, std::size_t count) {
    std::vector<std::string> frames(count);
    std::vector<std::string> summaries(count);
    // The summary whose indented lines are being taken, if any.
    std::optional<std::size_t> in_summary;
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = std::min(output.find('\n', at), output.size());
        const std::string_view line = output.substr(at, end - at);
        at = end + 1;
        if (in_summary && (line.empty() || line.front() == ' ')) {
            summaries[*in_summary].append(line).push_back('\n');
            continue;
        }
        in_summary.reset();
        constexpr std::string_view prefix = "[ebur128@f";
        if (!line.starts_with(prefix)) {
            continue;
        }
        const char* digits = line.data() + prefix.size();
        std::size_t instance = 0;
        const auto [rest, error] = std::from_chars(digits, line.data() + line.size(), instance);
        if (error != std::errc{} || rest == digits || instance >= count ||
            !std::string_view(rest, static_cast<std::size_t>(line.data() + line.size() - rest))
                 .starts_with(" @ ")) {
            continue;
        }
        if (line.ends_with("] Summary:")) {
            summaries[instance] = std::string(line) + "\n";
            in_summary = instance;
        } else {
            frames[instance].append(line).push_back('\n');
        }
    }
    std::vector<std::string> reports(count);
    for (std::size_t instance = 0; instance < count; ++instance) {
        if (!summaries[instance].empty()) {
            reports[instance] = frames[instance] + summaries[instance];
        }
    }
    return reports;
}

std::string name_streams(const std::vector<int>& streams) {
    std::vector<std::string> names;
    for (const int stream : streams) {
        names.push_back(fmt::format("0:a:{}", stream - 1));
    }
    return fmt::format("{}", fmt::join(names, "+"));
}

}  // namespace sonquill
