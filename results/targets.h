// Delivery targets: the presets, the verdict on one file, and the section of the run's output
// that lists the verdicts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/records.h"
#include "results/figures.h"
#include "results/run_report.h"

namespace sonquill {

// The presets in the order the help lists them: ebu-r128, atsc-a85, streaming, podcast,
// ebu-r128-s1, ebu-r128-production, aes-td1008-speech, acx (which judges no loudness: an
// audiobook store's levels and MP3 rules).
const std::vector<delivery_target>& get_target_presets();

// The preset of that name (exact, lower case), or nothing.
std::optional<delivery_target> find_target_preset(std::string_view name);

// "-23.0 LUFS +/- 0.5 LU, true peak at most -1.0 dBTP".
std::string describe_target_limits(const delivery_target& target);

// "ebu-r128 (-23.0 LUFS +/- 0.5 LU, true peak at most -1.0 dBTP)".
std::string describe_target(const delivery_target& target);

// Judges a measured file's rounded figures. Loudness meets the target when it lies within the
// tolerance of it (always, for a target with no level: its gain is then not a number), the true
// peak and the loudest short-term loudness when they are not above their ceilings; both edges
// count as met. An MP3 file is also held to the target's MP3 rules. A short-term ceiling is judged
// from `profile`, which a run with such a target always measures.
target_verdict evaluate_target(const delivery_target& target, const AnalysisResult& result,
                               const std::optional<loudness_profile>& profile = std::nullopt);

// Why a file misses the target: "too loud by 3.2 LU, true peak over the limit by 0.4 dB", with
// "short-term loudness over the limit by 1.5 LU" when that ceiling is passed.
std::string describe_target_failure(const target_verdict& verdict);

// A length that may fall short of a window, as the verdicts and the report write it: to the tenth
// below it, so that 0.38 s never reads as the 0.4 s it lacks ("0.3 s"), and to the hundredth
// below a tenth ("0.05 s").
std::string format_short_length(double seconds);

// How a file stands against the target in the words of the target section: empty when it meets
// it, "not measured" when it was not measured, else why it misses it.
std::string describe_target_outcome(const file_report& file);

// The section shown after the results table: a heading, "PASS <file>" or "FAIL <file>: <reason>"
// per file in the order given, and "N of M files meet the target.".
std::vector<std::string> format_target_section(const delivery_target& target,
                                               const std::vector<file_report>& files);

}  // namespace sonquill
