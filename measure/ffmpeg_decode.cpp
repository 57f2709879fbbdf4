#include "measure/ffmpeg_decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "measure/analyze.h"
#include "measure/audio_source.h"
#include "measure/ffmpeg_report.h"
#include "util/little_endian.h"
#include "util/time_text.h"

namespace sonquill {

namespace {

// The demuxers FFmpeg may read a source with: audio files and containers of sound and picture.
constexpr std::string_view source_demuxers =
    "wav,w64,aiff,caf,flac,mp3,aac,loas,ac3,eac3,dts,dtshd,truehd,mlp,ogg,wv,ape,tta,asf,mov,"
    "matroska,mxf,avi";

constexpr const char* not_audio_message = "Not an audio file FFmpeg can read";

// The source's first audio stream, whatever else the container holds (a film's picture, cover
// art), as it is: no resampling, no remixing, floats so that nothing is clipped. FFmpeg's stats
// lines are left out: the decode's own output shows its progress.
// FFmpeg picks the audio stream itself: the one marked as the default, else the first with the
// most channels. Pictures (cover art), subtitles and data streams are left out.
// FFmpeg reads the one file it is given and nothing that file names (make_source_input_arguments):
// never a playlist (HLS), a concatenation list, an image sequence or a filter graph, which would
// measure other files.
// Streams asked for by number are mapped by their place among the audio streams; several are
// joined by amerge into one programme, their channels in the order given (two mono tracks make
// stereo, six make 5.1), the layout FFmpeg's default for the channel count when the streams'
// layouts overlap.
// A loudness filter goes last in the graph, on the programme as it leaves for the pipe: it hands
// its input on unchanged (no resampling, the same layout, floats that survive its doubles).
std::vector<std::string> make_decode_arguments(const std::string& source_path,
                                               const std::vector<int>& streams,
                                               const std::string& loudness_filter) {
    std::vector<std::string> arguments{"-nostats"};
    const std::vector<std::string> input = make_source_input_arguments(source_path);
    arguments.insert(arguments.end(), input.begin(), input.end());
    if (streams.size() == 1) {
        arguments.insert(arguments.end(), {"-map", fmt::format("0:a:{}", streams.front() - 1)});
    } else if (streams.size() > 1) {
        std::string graph;
        for (const int stream : streams) {
            graph += fmt::format("[0:a:{}]", stream - 1);
        }
        graph += fmt::format("amerge=inputs={}", streams.size());
        if (!loudness_filter.empty()) {
            graph += "," + loudness_filter;
        }
        graph += "[joined]";
        arguments.insert(arguments.end(), {"-filter_complex", graph, "-map", "[joined]"});
    }
    if (streams.size() <= 1 && !loudness_filter.empty()) {
        arguments.insert(arguments.end(), {"-af", loudness_filter});
    }
    arguments.insert(arguments.end(),
                     {"-vn", "-sn", "-dn", "-c:a", "pcm_f32le", "-f", "wav", "pipe:1"});
    return arguments;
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
        if (const auto present = check_streams_present(count, streams); !present) {
            throw missing_stream(present.error());
        }
    }
    // What FFmpeg's probe took the file for is none of the demuxers allowed.
    if (result.stderr_text.find("Format not on whitelist") != std::string::npos) {
        throw std::runtime_error(not_audio_message);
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

// The input's declared length from FFmpeg's listing ("Duration: 00:03:20.00"), when it is one a
// decode can be held to: not estimated from the bit rate. A film's length is its longest
// stream's, which may be its picture's.
struct declared_length {
    double seconds = 0.0;
    bool film = false;
};

std::optional<declared_length> find_declared_length(std::string_view listing) {
    listing = listing.substr(0, listing.find("\nOutput #"));
    if (listing.find("Estimating duration from bitrate") != std::string_view::npos) {
        return std::nullopt;
    }
    declared_length length;
    for (std::size_t at = listing.find(": Video: "); at != std::string_view::npos;
         at = listing.find(": Video: ", at + 1)) {
        const std::string_view line = listing.substr(at, listing.find('\n', at) - at);
        if (line.find("(attached pic)") == std::string_view::npos) {
            length.film = true;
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
    length.seconds = parts[0] * 3600.0 + parts[1] * 60.0 + parts[2];
    return length;
}

// How far short of the declared length a whole file's sound may end: containers round their
// durations and AAC's frames are about 23 ms; a film's sound may start a little after its picture
// or end a little before it.
double get_length_tolerance(const declared_length& length) {
    return length.film ? std::max(2.0, length.seconds * 0.02) : 0.5;
}

// What FFmpeg says when a file is cut short or damaged, wherever it is: demuxers that find the data
// ending inside a packet or an element, packets it could not read whole, decoders that meet
// garbage. A whole file gives none of these.
constexpr std::string_view damage_words[] = {
    "partial file",
    "File ended prematurely",
    "Packet corrupt",
    "corrupt input packet",
    "corrupt decoded frame",
    "Truncating packet",
    "Error while decoding",
    "Decoding error",
    "Invalid data found when processing input",
    // The decoded sound's timeline going back: the decoder skipped garbage and resynchronised
    // (FLAC's parser does so without a word of its own).
    "Non-monotonous DTS",
};

// The first line of FFmpeg's report that tells of damage, without the "[flac @ 0x55...] " of the
// component that wrote it: the reason. A decoding error, which says what the decoder found
// ("Error while decoding stream #0:0: Invalid data found when processing input"), is preferred to
// the demuxer's account of the same place and is given without the stream it names.
std::optional<std::string> find_damage(std::string_view text) {
    std::optional<std::string> first;
    std::size_t start = 0;
    bool after_wav_read_to_end = false;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const bool damage = std::any_of(
            std::begin(damage_words), std::end(damage_words),
            [&](std::string_view words) { return line.find(words) != std::string_view::npos; });
        if (!damage) {
            continue;
        }
        // A WAV whose data size is a writer's placeholder is read to the end of the file, and
        // the read that meets the end is a short packet: no damage. A WAV cut short is told by
        // its declared length instead.
        if (line.starts_with("[wav @") && line.find("Packet corrupt") != std::string_view::npos) {
            after_wav_read_to_end = true;
            continue;
        }
        if (after_wav_read_to_end && line.find("corrupt input packet") != std::string_view::npos) {
            after_wav_read_to_end = false;
            continue;
        }
        if (line.find("Non-monotonous DTS") != std::string_view::npos) {
            line = "the decoder skipped data it could not read";
        } else if (line.starts_with("[")) {
            const std::size_t close = line.find("] ");
            line = close == std::string_view::npos ? line : line.substr(close + 2);
        }
        const std::string_view label = "Error while decoding stream #";
        if (line.starts_with(label)) {
            const std::size_t reason = line.find(": ", label.size());
            return std::string(reason == std::string_view::npos ? line : line.substr(reason + 2));
        }
        if (!first) {
            first = std::string(line);
        }
    }
    return first;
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

}  // namespace

std::string describe_decode_stop(double position_seconds, double length_seconds,
                                 const std::string& reason) {
    if (length_seconds < 0.0) {
        return fmt::format("Decoding stopped at {}: {}",
                           format_duration(position_seconds, time_precision::tenths), reason);
    }
    const bool whole = std::abs(length_seconds - std::round(length_seconds)) < 0.05;
    return fmt::format(
        "Decoding stopped at {} of {}: {}",
        format_duration(position_seconds, time_precision::tenths),
        format_duration(length_seconds, whole ? time_precision::seconds : time_precision::tenths),
        reason);
}

std::string describe_damage(double position_seconds, double length_seconds,
                            const std::string& reason) {
    const bool whole = std::abs(length_seconds - std::round(length_seconds)) < 0.05;
    return fmt::format(
        "Damaged data at {} of {}: {}", format_duration(position_seconds, time_precision::tenths),
        format_duration(length_seconds, whole ? time_precision::seconds : time_precision::tenths),
        reason);
}

expected<void, std::string> judge_ffmpeg_decode(const ToolResult& result, std::int64_t frames,
                                                int sample_rate) {
    const double position = static_cast<double>(frames) / sample_rate;
    const std::optional<declared_length> length = find_declared_length(result.stderr_text);
    const auto stop = [&](const std::string& reason) {
        return unexpected(describe_decode_stop(position, length ? length->seconds : -1.0, reason));
    };
    if (result.exit_status != 0) {
        return stop(find_last_line(result.stderr_text));
    }
    if (const std::optional<std::string> damage = find_damage(result.stderr_text)) {
        return stop(*damage);
    }
    if (length && frames > 0 && position < length->seconds - get_length_tolerance(*length)) {
        return stop("the file holds fewer samples than it declares");
    }
    return {};
}

void start_ffmpeg_decode(audio_reader& audio) {
    ffmpeg_decode& decode = audio.source->decode;
    decode.pending.clear();
    decode.frames = 0;
    decode.process = start_streaming_ffmpeg(
        make_decode_arguments(decode.source_path, decode.streams, decode.loudness_filter),
        decode.limit);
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
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Failed to load audio with FFmpeg: ") + error.what());
    }
}

ToolResult finish_decode(ffmpeg_decode& decode) {
    try {
        ToolResult result = finish_fed_ffmpeg(decode.process);
        decode.process = {};
        return result;
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Failed to load audio with FFmpeg: ") + error.what());
    }
}

}  // namespace

namespace {

// Where the decode met its first damage: FFmpeg decodes the file again, told to stop at its
// first error, and the frames it delivered up to there are counted and dropped; the reason is its
// first word of damage, if it has one. Nothing when that
// decode cannot be run or read; the damage is then told as where decoding stopped.
struct first_damage {
    std::int64_t frames = 0;
    std::string reason;
};

std::optional<first_damage> locate_first_damage(const ffmpeg_decode& decode) {
    std::vector<std::string> arguments =
        make_decode_arguments(decode.source_path, decode.streams, {});
    arguments.insert(arguments.begin(), "-xerror");
    try {
        fed_process process = start_streaming_ffmpeg(arguments, decode.limit);
        std::string bytes;
        const stream_format format = read_stream_header(process, bytes, decode.streams);
        const std::size_t frame_bytes = sizeof(float) * static_cast<std::size_t>(format.channels);
        std::uint64_t total = bytes.size();
        for (bytes.clear(); read_process_output(process, bytes); bytes.clear()) {
            total += bytes.size();
        }
        const ToolResult result = finish_fed_ffmpeg(process);
        first_damage found;
        found.frames = static_cast<std::int64_t>(total / frame_bytes);
        found.reason = find_damage(result.stderr_text).value_or("");
        return found;
    } catch (const std::exception&) {  // an interrupt is no std::exception: it passes
        return std::nullopt;
    }
}

// The decode has ended short or with damage: damage well before the end of what decoded is told
// as damage at its place, anything else as where decoding stopped.
[[noreturn]] void throw_decode_failure(const ffmpeg_decode& decode, const ToolResult& result,
                                       int sample_rate, const std::string& stop) {
    if (decode.frames > 0) {
        const std::optional<declared_length> length = find_declared_length(result.stderr_text);
        const double tolerance = length ? get_length_tolerance(*length) : 0.5;
        const std::optional<first_damage> damage = locate_first_damage(decode);
        const double decoded = static_cast<double>(decode.frames) / sample_rate;
        if (damage) {
            const double at = static_cast<double>(damage->frames) / sample_rate;
            if (at < decoded - tolerance) {
                // Where FFmpeg stopped on something it does not call damage (a timestamp that
                // jumps back over skipped data, say), the first decode's reason tells it better.
                const std::string reason =
                    damage->reason.empty() ? stop.substr(stop.find(": ") + 2) : damage->reason;
                throw std::runtime_error(describe_damage(
                    at, length ? std::max(length->seconds, decoded) : decoded, reason));
            }
        }
    }
    throw std::runtime_error(stop);
}

}  // namespace

std::int64_t read_decoded_block(audio_reader& audio, double* block, std::int64_t frames) {
    ffmpeg_decode& decode = audio.source->decode;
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
        // The loudness filter's summary is no part of the decode's account of itself.
        ToolResult result = finish_decode(decode);
        loudness_summary_split split = split_loudness_summary(result.stderr_text);
        decode.report = std::move(result.stderr_text);
        result.stderr_text = std::move(split.decode_text);
        if (const auto judged = judge_ffmpeg_decode(result, decode.frames, audio.sample_rate);
            !judged) {
            throw_decode_failure(decode, result, audio.sample_rate, judged.error());
        }
        // Name the source's codec and the stream FFmpeg chose, not the floats it handed over.
        const std::vector<std::string> codecs = list_input_audio_codecs(result.stderr_text);
        if (!codecs.empty()) {
            audio.audio_streams = static_cast<int>(codecs.size());
        }
        // The decoded streams by their place among the audio streams, from 0.
        std::vector<std::size_t> decoded;
        if (!decode.streams.empty()) {
            // Joined streams are named by the first one's codec.
            const auto first = static_cast<std::size_t>(decode.streams.front() - 1);
            if (first < codecs.size()) {
                audio.codec = codecs[first];
            }
            audio.stream = name_streams(decode.streams);
            for (const int stream : decode.streams) {
                decoded.push_back(static_cast<std::size_t>(stream - 1));
            }
        } else if (const auto source = extract_input_stream_from_ffmpeg(result.stderr_text)) {
            audio.codec = source->codec;
            audio.stream = source->stream;
            constexpr std::string_view input_audio = "0:a:";
            std::size_t index = 0;
            const std::string_view place = source->stream;
            if (place.starts_with(input_audio)) {
                const char* digits = place.data() + input_audio.size();
                const auto [end, error] =
                    std::from_chars(digits, place.data() + place.size(), index);
                if (error == std::errc{} && end == place.data() + place.size() && end != digits) {
                    decoded.push_back(index);
                }
            }
        }
        // The integers' width, when every decoded stream's decoder gives the same.
        const std::vector<int> widths = list_input_audio_integer_bits(result.stderr_text);
        audio.decoded_integer_bits = 0;
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            const int bits = decoded[i] < widths.size() ? widths[decoded[i]] : 0;
            audio.decoded_integer_bits = i == 0 || bits == audio.decoded_integer_bits ? bits : 0;
            if (audio.decoded_integer_bits == 0) {
                break;
            }
        }
        audio.stated_bit_rate_bps = find_stated_bit_rate_ffmpeg(result.stderr_text, audio.stream);
    }
    return got;
}

std::vector<std::string> make_source_input_arguments(const std::string& source_path) {
    return {"-protocol_whitelist",        "file,pipe", "-format_whitelist",
            std::string(source_demuxers), "-i",        make_ffmpeg_file_argument(source_path)};
}

}  // namespace sonquill
