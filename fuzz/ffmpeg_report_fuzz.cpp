// libFuzzer target: the parser of FFmpeg's loudness report and of its input listing's bit rates,
// fed arbitrary text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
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
    return 0;
}
