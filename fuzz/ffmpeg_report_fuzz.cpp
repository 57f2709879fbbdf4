// libFuzzer target: the parser of FFmpeg's loudness report, fed arbitrary text.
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
    return 0;
}
