#include "results/targets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "results/values.h"
#include "util/rounding.h"

namespace sonquill {

namespace {

// Figures carry one decimal, and their differences are a binary hair off a tenth: a file exactly
// at the edge of the tolerance or at the ceiling must count as on it.
constexpr double edge_allowance = 1e-6;

double round_amount(double value) {
    if (!std::isfinite(value)) {
        return value;
    }
    return round_to_tenth(value) + 0.0;  // + 0.0 turns -0.0 into 0.0
}

// A limit as the user gave it: at least one decimal, more when it has them.
std::string format_limit(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// ", RMS -23.0 to -18.0 dB, sample peak at most -3.0 dBFS, noise floor at most -60.0 dB", each
// part only when its limit is set.
std::string describe_level_limits(const delivery_target& target) {
    std::string text;
    if (target.levels.min_rms_db && target.levels.max_rms_db) {
        text += fmt::format(", RMS {} to {} dB", format_limit(*target.levels.min_rms_db),
                            format_limit(*target.levels.max_rms_db));
    }
    if (target.levels.max_sample_peak_dbfs) {
        text += fmt::format(", sample peak at most {} dBFS",
                            format_limit(*target.levels.max_sample_peak_dbfs));
    }
    if (target.levels.max_noise_floor_db) {
        text += fmt::format(", noise floor at most {} dB",
                            format_limit(*target.levels.max_noise_floor_db));
    }
    return text;
}

// ", MP3 files: bit rate at least 192 kbit/s, constant bit rate, 44100 Hz, mono", the rules
// the target sets.
std::string describe_mp3_rules(const mp3_rules& rules) {
    std::vector<std::string> parts;
    if (rules.min_bit_rate_kbps) {
        parts.push_back(fmt::format("bit rate at least {} kbit/s", *rules.min_bit_rate_kbps));
    }
    if (rules.constant_bit_rate) {
        parts.emplace_back("constant bit rate");
    }
    if (rules.sample_rate_hz) {
        parts.push_back(fmt::format("{} Hz", *rules.sample_rate_hz));
    }
    if (rules.mono) {
        parts.emplace_back("mono");
    }
    return parts.empty() ? std::string() : fmt::format(", MP3 files: {}", fmt::join(parts, ", "));
}

// The MP3 rules, each failing one named with the file's fact: an MP3 file alone is held to them,
// and a fact it does not state fails its rule as "not known".
std::vector<std::string> judge_mp3_rules(const mp3_rules& rules, const AnalysisResult& result) {
    std::vector<std::string> failed;
    if (result.format != "mp3") {
        return failed;
    }
    if (rules.min_bit_rate_kbps) {
        if (!result.bit_rate_bps) {
            failed.emplace_back("bit rate not known");
        } else if (*result.bit_rate_bps < std::int64_t{*rules.min_bit_rate_kbps} * 1000) {
            // Rounded down, so that 191.6 kbit/s never reads as the 192 it lacks.
            failed.push_back(fmt::format("bit rate {} kbit/s below {}", *result.bit_rate_bps / 1000,
                                         *rules.min_bit_rate_kbps));
        }
    }
    if (rules.constant_bit_rate) {
        if (!result.constant_bit_rate) {
            failed.emplace_back("constant bit rate not known");
        } else if (!*result.constant_bit_rate) {
            failed.emplace_back("variable bit rate");
        }
    }
    if (rules.sample_rate_hz && result.sample_rate_hz != *rules.sample_rate_hz) {
        failed.push_back(
            fmt::format("sample rate {} Hz, not {}", result.sample_rate_hz, *rules.sample_rate_hz));
    }
    if (rules.mono && result.channels != 1) {
        failed.push_back(fmt::format("{} channels, not mono", result.channels));
    }
    return failed;
}

// The loudest channel's sample peak; negative infinity for digital silence or no channels.
double find_sample_peak(const AnalysisResult& result) {
    double peak = -std::numeric_limits<double>::infinity();
    for (const channel_figures& channel : result.per_channel.channels) {
        peak = std::max(peak, channel.sample_peak_dbfs);
    }
    return peak;
}

// The RMS range, the sample-peak and the noise-floor rules the target sets, each failing one
// named with its figure and limit. A figure that is not a number (no noise-floor window, an entry
// without channel figures) cannot be judged, and what cannot be judged fails.
std::vector<std::string> judge_level_rules(const delivery_target& target,
                                           const AnalysisResult& result) {
    std::vector<std::string> failed;
    if (target.levels.min_rms_db && target.levels.max_rms_db) {
        const double rms = round_amount(result.rms_db);
        if (!(rms >= *target.levels.min_rms_db - edge_allowance)) {
            failed.push_back(fmt::format("RMS {} dB below {}", format_measured_value(rms),
                                         fmt::format("{}", *target.levels.min_rms_db)));
        } else if (rms > *target.levels.max_rms_db + edge_allowance) {
            failed.push_back(fmt::format("RMS {} dB above {}", format_measured_value(rms),
                                         fmt::format("{}", *target.levels.max_rms_db)));
        }
    }
    if (target.levels.max_sample_peak_dbfs) {
        const double peak = round_amount(find_sample_peak(result));
        if (result.per_channel.channels.empty()) {
            failed.emplace_back("sample peak not measured");
        } else if (peak > *target.levels.max_sample_peak_dbfs + edge_allowance) {
            failed.push_back(fmt::format("sample peak {} dBFS above {}",
                                         format_measured_value(peak),
                                         fmt::format("{}", *target.levels.max_sample_peak_dbfs)));
        }
    }
    if (target.levels.max_noise_floor_db) {
        const double floor = round_amount(result.per_channel.noise_floor_db);
        if (std::isnan(floor) || result.per_channel.channels.empty()) {
            failed.emplace_back("noise floor not measured");
        } else if (floor > *target.levels.max_noise_floor_db + edge_allowance) {
            failed.push_back(fmt::format("noise floor {} dB above {}", format_measured_value(floor),
                                         fmt::format("{}", *target.levels.max_noise_floor_db)));
        }
    }
    return failed;
}

}  // namespace

std::string format_short_length(double seconds) {
    if (seconds < 0.1 - 1e-9) {
        return fmt::format("{:.2f} s", std::floor(seconds * 100.0 + 1e-9) / 100.0);
    }
    return fmt::format("{:.1f} s", std::floor(seconds * 10.0 + 1e-9) / 10.0);
}

std::string describe_target_failure(const target_verdict& verdict) {
    std::vector<std::string> reasons;
    if (!verdict.loudness_measurable && verdict.below_absolute_gate) {
        reasons.emplace_back(below_absolute_gate_text);
    } else if (!verdict.loudness_measurable) {
        reasons.push_back(fmt::format(
            "too short to measure ({}; integrated loudness needs at least {} s)",
            format_short_length(verdict.duration_seconds), format_limit(gating_block_seconds)));
    } else if (!verdict.loudness_within_tolerance) {
        reasons.push_back(fmt::format("too {} by {} LU", verdict.too_loud ? "loud" : "quiet",
                                      format_measured_value(std::fabs(verdict.gain_to_target_db))));
    }
    if (!verdict.true_peak_within_limit) {
        reasons.push_back(fmt::format("true peak over the limit by {} dB",
                                      format_measured_value(verdict.true_peak_over_limit_db)));
    }
    if (!verdict.short_term_judged && verdict.loudness_measurable) {
        reasons.push_back(
            fmt::format("short-term limit not judged ({}; short-term loudness needs at least {} s)",
                        format_short_length(verdict.duration_seconds),
                        fmt::format("{}", short_term_window_seconds)));
    }
    if (!verdict.short_term_within_limit) {
        reasons.push_back(fmt::format("short-term loudness over the limit by {} LU",
                                      format_measured_value(verdict.short_term_over_limit_lu)));
    }
    reasons.insert(reasons.end(), verdict.failed_rules.begin(), verdict.failed_rules.end());
    return fmt::format("{}", fmt::join(reasons, ", "));
}

const std::vector<delivery_target>& get_target_presets() {
    // Sources: docs/targets.md.
    static const std::vector<delivery_target> presets{
        {"ebu-r128", -23.0, 0.5, -1.0, {}, {}},
        {"atsc-a85", -24.0, 2.0, -2.0, {}, {}},
        {"streaming", -14.0, 1.0, -1.0, {}, {}},
        {"podcast", -16.0, 1.0, -1.0, {}, {}},
        {"ebu-r128-s1", -23.0, 0.5, -1.0, -18.0, {}},
        {"ebu-r128-production", -23.0, 1.0, -1.0, {}, {}},
        {"aes-td1008-speech", -18.0, 2.0, -1.0, {}, {}},
        {"acx", std::nullopt, default_tolerance_lu, std::nullopt, std::nullopt,
         level_limits{-23.0, -18.0, -3.0, -60.0}, mp3_rules{192, true, 44100, true}},
    };
    return presets;
}

std::optional<delivery_target> find_target_preset(std::string_view name) {
    for (const delivery_target& preset : get_target_presets()) {
        if (preset.name == name) {
            return preset;
        }
    }
    return std::nullopt;
}

std::string describe_target_limits(const delivery_target& target) {
    const std::string loudness =
        target.integrated_lufs
            ? fmt::format("{} LUFS +/- {} LU", format_limit(*target.integrated_lufs),
                          format_limit(target.tolerance_lu))
            : std::string("loudness not judged");
    return fmt::format(
        "{}, {}{}{}{}", loudness,
        target.max_true_peak_dbtp
            ? "true peak at most " + format_limit(*target.max_true_peak_dbtp) + " dBTP"
            : std::string("no true-peak limit"),
        target.max_short_term_lufs
            ? ", short-term loudness at most " + format_limit(*target.max_short_term_lufs) + " LUFS"
            : std::string(),
        describe_level_limits(target), describe_mp3_rules(target.mp3));
}

std::string describe_target(const delivery_target& target) {
    return fmt::format("{} ({})", target.name, describe_target_limits(target));
}

target_verdict evaluate_target(const delivery_target& target, const AnalysisResult& result,
                               const std::optional<loudness_profile>& profile) {
    target_verdict verdict;
    constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
    // Without a level there is no loudness to judge, nor a gain to bring the file onto it.
    verdict.loudness_within_tolerance = true;
    verdict.gain_to_target_db = not_a_number;
    verdict.true_peak_after_gain_dbtp = not_a_number;
    if (target.integrated_lufs) {
        verdict.gain_to_target_db = round_amount(*target.integrated_lufs - result.lufs);
        verdict.true_peak_after_gain_dbtp =
            round_amount(result.true_peak_db + verdict.gain_to_target_db);
        const double deviation = result.lufs - *target.integrated_lufs;
        verdict.too_loud = deviation > 0.0;
        verdict.loudness_within_tolerance =
            std::fabs(deviation) <= target.tolerance_lu + edge_allowance;
    }
    verdict.true_peak_within_limit = true;
    if (target.max_true_peak_dbtp) {
        const double over = result.true_peak_db - *target.max_true_peak_dbtp;
        verdict.true_peak_within_limit = over <= edge_allowance;
        if (!verdict.true_peak_within_limit) {
            verdict.true_peak_over_limit_db = round_amount(over);
        }
    }
    if (target.max_short_term_lufs && profile) {
        const double over = profile->max_short_term_lufs - *target.max_short_term_lufs;
        verdict.short_term_within_limit = !(over > edge_allowance);  // -inf: never over
        if (!verdict.short_term_within_limit) {
            verdict.short_term_over_limit_lu = round_amount(over);
        }
    }
    verdict.duration_seconds = result.duration_seconds;
    const bool too_short = is_shorter_than(result, gating_block_seconds);
    if (target.integrated_lufs && (too_short || result.below_absolute_gate)) {
        // FFmpeg prints its floor (-70 LUFS) where no block was measured: no loudness to judge.
        verdict.below_absolute_gate = !too_short;
        verdict.loudness_measurable = false;
        verdict.loudness_within_tolerance = false;
        verdict.too_loud = false;
        verdict.gain_to_target_db = not_a_number;
        verdict.true_peak_after_gain_dbtp = not_a_number;
    }
    if (target.max_short_term_lufs && is_shorter_than(result, short_term_window_seconds)) {
        verdict.short_term_judged = false;
    }
    verdict.failed_rules = judge_level_rules(target, result);
    for (std::string& rule : judge_mp3_rules(target.mp3, result)) {
        verdict.failed_rules.push_back(std::move(rule));
    }
    verdict.met = verdict.loudness_measurable && verdict.short_term_judged &&
                  verdict.loudness_within_tolerance && verdict.true_peak_within_limit &&
                  verdict.short_term_within_limit && verdict.failed_rules.empty();
    return verdict;
}

std::string describe_target_outcome(const file_report& file) {
    if (!file.verdict) {
        return "not measured";
    }
    return file.verdict->met ? std::string() : describe_target_failure(*file.verdict);
}

std::vector<std::string> format_target_section(const delivery_target& target,
                                               const std::vector<file_report>& files) {
    std::vector<std::string> lines{"Target: " + describe_target(target)};
    for (const file_report& report : files) {
        const std::string reason = describe_target_outcome(report);
        const std::string streams =
            report.streams.named ? describe_streams(report.streams, report.result) : "";
        const std::string name =
            streams.empty() ? report.file : fmt::format("{} ({})", report.file, streams);
        lines.push_back(reason.empty() ? "PASS " + name : fmt::format("FAIL {}: {}", name, reason));
    }
    lines.push_back(fmt::format("{} of {} files meet the target.", count_files(files).met_target,
                                files.size()));
    return lines;
}

}  // namespace sonquill
