// libFuzzer target: the parser of FFmpeg's loudness report and of its input listing's bit rates,
// fed arbitrary text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "measure/ffmpeg_report.h"

namespace {

double parse_or_nan(double (*extract)(std::string_view), std::string_view text) {
    try {
        return extract(text);
    } catch (const std::runtime_error&) {
        return std::nan("");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    parse_or_nan(sonquill::extract_lufs_from_ffmpeg, text);
    parse_or_nan(sonquill::extract_true_peak_from_ffmpeg, text);
    const double lra = parse_or_nan(sonquill::extract_lra_from_ffmpeg, text);
    // The loudness range is never negative, not even negative zero.
    if (!std::isnan(lra) && (lra < 0.0 || std::signbit(lra))) {
        std::abort();
    }
    // A stated bit rate is a whole number of kbit/s, never negative.
    for (const std::string_view stream : {"0:a:0", "0:a:1"}) {
        const std::int64_t rate = sonquill::find_stated_bit_rate_ffmpeg(text, stream);
        if (rate < 0 || rate % 1000 != 0) {
            std::abort();
        }
    }
    for (const double peak : sonquill::extract_channel_true_peaks_from_ffmpeg(text)) {
        if (std::isnan(peak)) {
            std::abort();
        }
    }
    // Thinning the frame lines keeps every other line, whole or cut in two pieces.
    std::string whole(text);
    std::size_t scanned = 0;
    sonquill::thin_frame_lines(whole, scanned);
    std::string pieces(text.substr(0, size / 2));
    scanned = 0;
    sonquill::thin_frame_lines(pieces, scanned);
    pieces += text.substr(size / 2);
    sonquill::thin_frame_lines(pieces, scanned);
    if (pieces != whole || whole.size() > size) {
        std::abort();
    }
    return 0;
}
