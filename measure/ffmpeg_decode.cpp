#include "measure/ffmpeg_decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "measure/ffmpeg_report.h"
#include "os/interrupt.h"
#include "util/little_endian.h"

namespace sonquill {

namespace {

// The source's first audio stream, whatever else the container holds (a film's picture, cover
// art), as it is: no resampling, no remixing, floats so that nothing is clipped. FFmpeg's stats
// lines are left out: the decode's own output shows its progress.
// FFmpeg picks the audio stream itself: the one marked as the default, else the first with the
// most channels. Pictures (cover art), subtitles and data streams are left out.
// Streams asked for by number are mapped by their place among the audio streams; several are
// joined by amerge into one programme, their channels in the order given (two mono tracks make
// stereo, six make 5.1), the layout FFmpeg's default for the channel count when the streams'
// layouts overlap.
std::vector<std::string> make_decode_arguments(const std::string& source_path,
                                               const std::vector<int>& streams) {
    std::vector<std::string> arguments{"-nostats", "-i", make_ffmpeg_file_argument(source_path)};
    if (streams.size() == 1) {
        arguments.insert(arguments.end(), {"-map", fmt::format("0:a:{}", streams.front() - 1)});
    } else if (streams.size() > 1) {
        std::string graph;
        for (const int stream : streams) {
            graph += fmt::format("[0:a:{}]", stream - 1);
        }
        graph += fmt::format("amerge=inputs={}[joined]", streams.size());
        arguments.insert(arguments.end(), {"-filter_complex", graph, "-map", "[joined]"});
    }
    arguments.insert(arguments.end(),
                     {"-vn", "-sn", "-dn", "-c:a", "pcm_f32le", "-f", "wav", "pipe:1"});
    return arguments;
}

// The streams asked for as specifiers, joined by "+": "0:a:0+0:a:1".
std::string name_streams(const std::vector<int>& streams) {
    std::string names;
    for (const int stream : streams) {
        names += fmt::format("{}0:a:{}", names.empty() ? "" : "+", stream - 1);
    }
    return names;
}

// The decoded stream's WAV header ends where the data chunk begins; FFmpeg's headers are a few
// hundred bytes, so anything far longer is not one.
constexpr std::size_t header_limit = 1 << 20;

struct stream_format {
    int channels = 0;
    int sample_rate = 0;
    std::uint32_t channel_mask = 0;
};

[[noreturn]] void throw_no_stream(fed_process& process, const char* why,
                                  const std::vector<int>& streams) {
    const ToolResult result = finish_fed_ffmpeg(process);
    // A stream the file lacks: FFmpeg has listed the input before it refused the mapping.
    if (!streams.empty() && result.stderr_text.find("Input #0") != std::string::npos) {
        const auto count = static_cast<int>(list_input_audio_codecs(result.stderr_text).size());
        if (const std::optional<std::string> missing = find_missing_stream(count, streams)) {
            throw missing_stream(*missing);
        }
    }
    if (result.exit_status != 0) {
        throw std::runtime_error("FFmpeg conversion failed: " + result.stderr_text);
    }
    throw std::runtime_error(
        fmt::format("FFmpeg conversion failed: {}: {}", why, result.stderr_text));
}

// Parses the RIFF header at the front of `bytes` and leaves there what follows it: the samples.
stream_format read_stream_header(fed_process& process, std::string& bytes,
                                 const std::vector<int>& streams) {
    const auto need = [&](std::size_t size) {
        while (bytes.size() < size) {
            if (size > header_limit || !read_process_output(process, bytes)) {
                throw_no_stream(process, "no WAV stream", streams);
            }
        }
    };
    need(12);
    if (bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        throw_no_stream(process, "no WAV stream", streams);
    }
    std::optional<stream_format> format;
    std::size_t at = 12;
    for (;;) {
        need(at + 8);
        const std::string_view id(bytes.data() + at, 4);
        const std::uint32_t size = read_le32(bytes.data() + at + 4);
        at += 8;
        if (id == "data") {
            if (!format) {
                throw_no_stream(process, "no format before the samples", streams);
            }
            bytes.erase(0, at);
            return *format;
        }
        need(at + size + (size & 1));
        if (id == "fmt " && size >= 16) {
            const char* fmt_chunk = bytes.data() + at;
            std::uint16_t tag = read_le16(fmt_chunk);
            stream_format found;
            found.channels = read_le16(fmt_chunk + 2);
            found.sample_rate = static_cast<int>(read_le32(fmt_chunk + 4));
            const unsigned bits = read_le16(fmt_chunk + 14);
            if (tag == 0xFFFE && size >= 40) {
                found.channel_mask = read_le32(fmt_chunk + 20);
                tag = read_le16(fmt_chunk + 24);
            }
            if (tag != 3 || bits != 32 || found.channels < 1 || found.sample_rate < 1) {
                throw_no_stream(process, "not a stream of 32-bit floats", streams);
            }
            format = found;
        }
        at += size + (size & 1);
    }
}

// "1:05.3", "1:02:05.3", or without the tenths "3:20".
std::string format_time(double seconds, bool with_tenths) {
    const auto tenths = static_cast<long long>(std::llround(std::max(0.0, seconds) * 10.0));
    const long long whole = tenths / 10;
    std::string text =
        whole >= 3600 ? fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60)
                      : fmt::format("{}:{:02}", whole / 60, whole % 60);
    if (with_tenths) {
        text += fmt::format(".{}", tenths % 10);
    }
    return text;
}

// The input's declared length in seconds from FFmpeg's listing ("Duration: 00:03:20.00"), when it
// is one a decode can be held to: not estimated from the bit rate, and not a film, whose picture
// may run longer than its sound.
std::optional<double> find_declared_length(std::string_view listing) {
    listing = listing.substr(0, listing.find("\nOutput #"));
    if (listing.find("Estimating duration from bitrate") != std::string_view::npos) {
        return std::nullopt;
    }
    for (std::size_t at = listing.find(": Video: "); at != std::string_view::npos;
         at = listing.find(": Video: ", at + 1)) {
        const std::string_view line = listing.substr(at, listing.find('\n', at) - at);
        if (line.find("(attached pic)") == std::string_view::npos) {
            return std::nullopt;
        }
    }
    const std::size_t label = listing.find("Duration: ");
    if (label == std::string_view::npos) {
        return std::nullopt;
    }
    // "HH:MM:SS.ss", read whatever the locale's decimal point.
    const std::string_view text = listing.substr(label + 10, 11);
    double parts[3] = {};
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (double& part : parts) {
        const auto [next, error] = std::from_chars(at, end, part);
        if (error != std::errc()) {
            return std::nullopt;
        }
        at = next < end && *next == ':' ? next + 1 : next;
    }
    return parts[0] * 3600.0 + parts[1] * 60.0 + parts[2];
}

// The reason of FFmpeg's last decoding error ("Error while decoding stream #0:0: Invalid data
// found when processing input"), if it had one.
std::optional<std::string> find_decoding_error(std::string_view text) {
    const std::string_view label = "Error while decoding stream #";
    const std::size_t at = text.rfind(label);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view line = text.substr(at, text.find('\n', at) - at);
    const std::size_t reason = line.find(": ", label.size());
    return std::string(reason == std::string_view::npos ? line : line.substr(reason + 2));
}

// The last line FFmpeg wrote that is not one of its closing statistics.
std::string find_last_line(std::string_view text) {
    std::string_view last;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t") != std::string_view::npos && !line.starts_with("size=") &&
            !line.starts_with("video:")) {
            last = line;
        }
        start = end + 1;
    }
    return std::string(last);
}

// A decode is held to the declared length within this: containers round their durations, and
// AAC's frames are about 23 ms.
constexpr double length_tolerance_seconds = 0.5;

}  // namespace

std::string describe_decode_stop(double position_seconds, double length_seconds,
                                 const std::string& reason) {
    if (length_seconds < 0.0) {
        return fmt::format("Decoding stopped at {}: {}", format_time(position_seconds, true),
                           reason);
    }
    const bool whole = std::abs(length_seconds - std::round(length_seconds)) < 0.05;
    return fmt::format("Decoding stopped at {} of {}: {}", format_time(position_seconds, true),
                       format_time(length_seconds, !whole), reason);
}

std::optional<std::string> judge_ffmpeg_decode(const ToolResult& result, std::int64_t frames,
                                               int sample_rate) {
    const double position = static_cast<double>(frames) / sample_rate;
    const std::optional<double> length = find_declared_length(result.stderr_text);
    const auto stop = [&](const std::string& reason) {
        return describe_decode_stop(position, length.value_or(-1.0), reason);
    };
    if (result.exit_status != 0) {
        return stop(find_last_line(result.stderr_text));
    }
    if (const std::optional<std::string> error = find_decoding_error(result.stderr_text)) {
        return stop(*error);
    }
    if (length && frames > 0 && position < *length - length_tolerance_seconds) {
        return stop("the file holds fewer samples than it declares");
    }
    return std::nullopt;
}

void start_ffmpeg_decode(audio_reader& audio) {
    ffmpeg_decode& decode = audio.decode;
    decode.pending.clear();
    decode.frames = 0;
    decode.process = start_streaming_ffmpeg(
        make_decode_arguments(decode.source_path, decode.streams), decode.limit);
    const stream_format format = read_stream_header(decode.process, decode.pending, decode.streams);
    if (audio.channels != 0 &&
        (format.channels != audio.channels || format.sample_rate != audio.sample_rate)) {
        throw std::runtime_error("FFmpeg decoded the file differently the second time");
    }
    audio.channels = format.channels;
    audio.sample_rate = format.sample_rate;
    audio.channel_mask = format.channel_mask;
}

namespace {

// Reads the decode's output until `wanted` bytes are pending or the stream ends; false at its end.
// A stall or a failed read is the decode's failure, told as such.
bool fill_pending(ffmpeg_decode& decode, std::size_t wanted) {
    try {
        while (decode.pending.size() < wanted) {
            if (!read_process_output(decode.process, decode.pending)) {
                return false;
            }
        }
        return true;
    } catch (const interrupted&) {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Failed to load audio with FFmpeg: ") + error.what());
    }
}

ToolResult finish_decode(ffmpeg_decode& decode) {
    try {
        ToolResult result = finish_fed_ffmpeg(decode.process);
        decode.process = {};
        return result;
    } catch (const interrupted&) {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Failed to load audio with FFmpeg: ") + error.what());
    }
}

}  // namespace

std::int64_t read_decoded_block(audio_reader& audio, double* block, std::int64_t frames) {
    ffmpeg_decode& decode = audio.decode;
    if (!decode.process.state) {
        return 0;
    }
    const std::size_t frame_bytes = sizeof(float) * static_cast<std::size_t>(audio.channels);
    const std::size_t wanted = frame_bytes * static_cast<std::size_t>(frames);
    const bool ended = !fill_pending(decode, wanted);
    const std::size_t whole = std::min(wanted, decode.pending.size() / frame_bytes * frame_bytes);
    const std::size_t samples = whole / sizeof(float);
    for (std::size_t i = 0; i < samples; ++i) {
        // The stream is little-endian, as is every machine this runs on.
        float sample = 0.0F;
        std::memcpy(&sample, decode.pending.data() + i * sizeof(float), sizeof sample);
        block[i] = sample;
    }
    decode.pending.erase(0, whole);
    const auto got = static_cast<std::int64_t>(whole / frame_bytes);
    decode.frames += got;
    if (got == 0 && ended) {
        const ToolResult result = finish_decode(decode);
        if (const std::optional<std::string> stop =
                judge_ffmpeg_decode(result, decode.frames, audio.sample_rate)) {
            throw std::runtime_error(*stop);
        }
        // Name the source's codec and the stream FFmpeg chose, not the floats it handed over.
        const std::vector<std::string> codecs = list_input_audio_codecs(result.stderr_text);
        if (!codecs.empty()) {
            audio.audio_streams = static_cast<int>(codecs.size());
        }
        if (!decode.streams.empty()) {
            // Joined streams are named by the first one's codec.
            const auto first = static_cast<std::size_t>(decode.streams.front() - 1);
            if (first < codecs.size()) {
                audio.codec = codecs[first];
            }
            audio.stream = name_streams(decode.streams);
        } else if (const auto source = extract_input_stream_from_ffmpeg(result.stderr_text)) {
            audio.codec = source->codec;
            audio.stream = source->stream;
        }
    }
    return got;
}

}  // namespace sonquill
