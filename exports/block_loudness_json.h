// The JSON form of a file's block histograms (block_loudness in measure/records.h), which a JSON
// export keeps so that a file can count in its album without being measured again:
//   {"momentary": H, "short_term": H}, with each H
//   {"first_bin": 376, "counts": [3, 0, 12, ...], "energy_sum": 0.00123}
// where bin i holds the blocks from -70 + i/10 LUFS up to the next bin, and the file's ends,
//   "edges": {"sub_blocks": 52, "head": [...], "tail": [...], "partial_steps": 3,
//             "partial_energy": 0.0012}
// as block_edges (measure/records.h) holds them.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "measure/records.h"

namespace sonquill {

nlohmann::ordered_json make_block_loudness_json(const block_loudness& blocks);

// Nothing when `value` is not of that form (edges, when there, included) (a bin out of range, a
// count that is not a whole number of at least 0, an energy sum that is not a finite number of at
// least 0).
std::optional<block_loudness> parse_block_loudness_json(const nlohmann::json& value);

}  // namespace sonquill
