// The one description of a measured file's records (AnalysisResult, loudness_profile): a row for
// each member, saying what it is and what the JSON file calls it. The worker pipes, the JSON
// export and the JSON import walk these rows, so a new member travels from a worker and reaches
// the JSON file and back without a line of its own there; and a member without a row fails to
// compile (the static_asserts below), as does one of a type that a walker cannot carry.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "measure/records.h"

namespace sonquill {

namespace record_detail {

// Converts to any member's type, to count an aggregate's members by how many it takes.
struct any_member {
    // Named in unevaluated operands only, but defined: a member's constructor that takes any
    // value it converts to (std::optional's) has the conversion instantiated.
    template <typename T>
    constexpr operator T() const {
        return T{};
    }
};

template <std::size_t>
using any_member_at = any_member;

template <typename T, std::size_t... index>
constexpr bool takes_members(std::index_sequence<index...> /*members*/) {
    return requires {
        T{any_member_at<index>{}...};
    };
}

}  // namespace record_detail

// How many members the aggregate T has (with none of them a C array).
template <typename T, std::size_t counted = 0>
constexpr std::size_t count_members() {
    if constexpr (record_detail::takes_members<T>(std::make_index_sequence<counted + 1>{})) {
        return count_members<T, counted + 1>();
    } else {
        return counted;
    }
}

// What a member is to the writers.
enum class field_role {
    name,       // the measured file's name: the exports write the entry's own name instead
    figure,     // a figure: its row of the table of figures (results/figures.cpp) writes it
    fact,       // a fact of the signal, written and read back under its key
    selection,  // a fact that an entry not measured also has, from the streams asked for
    copy,       // the profile's copy of a fact of the result, which the JSON holds once
    series,     // the profile's series (history, block loudness), under its key
    derived,    // worked out from the figures when read back: the JSON holds no key of its own
};

// How the JSON file writes a fact and reads it back.
struct field_options {
    // Each number rounded to this many decimals in the JSON file; -1 for all its digits.
    int json_decimals = -1;
    // An export without it was written before it existed: the file is measured again rather than
    // shown without it. A member not needed keeps its default.
    bool needed = false;
    // Written right after the figures, before the profile's series, as the length of the signal
    // always was; the other facts follow the target's members.
    bool beside_figures = false;
};

// A row: the role is part of its type, so that a walker compiles only what each role needs.
template <field_role row_role, typename Record, typename Value>
struct record_field {
    using record_type = Record;
    using value_type = Value;
    static constexpr field_role role = row_role;

    Value Record::*member;
    std::string_view key;  // the JSON member; for a copy, the result's it copies; "" for the others
    field_options options;
};

template <field_role role, typename Record, typename Value>
constexpr record_field<role, Record, Value> describe_field(Value Record::*member,
                                                           std::string_view key = {},
                                                           field_options options = {}) {
    return {member, key, options};
}

// The role of a row passed to a walker's visit, for `if constexpr`.
template <typename Field>
inline constexpr field_role role_of = std::remove_cvref_t<Field>::role;

// A result's members, in the order the JSON file gives them (the pipes keep the same order).
inline constexpr std::tuple result_fields{
    describe_field<field_role::name>(&AnalysisResult::file),
    describe_field<field_role::figure>(&AnalysisResult::rms_db),
    describe_field<field_role::figure>(&AnalysisResult::lufs),
    describe_field<field_role::figure>(&AnalysisResult::true_peak_db),
    describe_field<field_role::figure>(&AnalysisResult::lra),
    describe_field<field_role::fact>(&AnalysisResult::duration_seconds, "duration_seconds",
                                     {.json_decimals = 3, .needed = true, .beside_figures = true}),
    describe_field<field_role::fact>(&AnalysisResult::channels, "channels", {.needed = true}),
    describe_field<field_role::fact>(&AnalysisResult::sample_rate_hz, "sample_rate_hz",
                                     {.needed = true}),
    describe_field<field_role::fact>(&AnalysisResult::format, "format", {.needed = true}),
    describe_field<field_role::fact>(&AnalysisResult::dc_offset, "dc_offset", {.json_decimals = 6}),
    describe_field<field_role::selection>(&AnalysisResult::stream, "stream", {.needed = true}),
    describe_field<field_role::selection>(&AnalysisResult::audio_streams, "audio_streams"),
    describe_field<field_role::derived>(&AnalysisResult::below_absolute_gate),
    describe_field<field_role::figure>(&AnalysisResult::ungated_lufs),
    describe_field<field_role::fact>(&AnalysisResult::per_channel, "channel_statistics"),
    describe_field<field_role::fact>(&AnalysisResult::bit_depth, "bit_depth", {.needed = true}),
    describe_field<field_role::fact>(&AnalysisResult::bext_description, "bext_description",
                                     {.needed = true}),
    describe_field<field_role::fact>(&AnalysisResult::bext_originator, "bext_originator",
                                     {.needed = true}),
    describe_field<field_role::fact>(&AnalysisResult::bext_origination_date,
                                     "bext_origination_date", {.needed = true}),
    // Not needed: an export from before them is read back without them (not known), as its
    // files were, so that a re-run keeps its files unchanged.
    describe_field<field_role::fact>(&AnalysisResult::bit_rate_bps, "bit_rate_bps"),
    describe_field<field_role::fact>(&AnalysisResult::constant_bit_rate, "constant_bit_rate"),
};

// A loudness profile's members, the history first: the JSON import takes a file whose history is
// stored as null for one measured without a profile, whatever else its entry holds.
inline constexpr std::tuple profile_fields{
    describe_field<field_role::series>(&loudness_profile::short_term_history, "short_term_history"),
    describe_field<field_role::figure>(&loudness_profile::max_momentary_lufs),
    describe_field<field_role::figure>(&loudness_profile::max_momentary_at_seconds),
    describe_field<field_role::figure>(&loudness_profile::max_short_term_lufs),
    describe_field<field_role::figure>(&loudness_profile::max_short_term_at_seconds),
    describe_field<field_role::figure>(&loudness_profile::sample_peak_dbfs),
    describe_field<field_role::copy>(&loudness_profile::duration_seconds, "duration_seconds"),
    describe_field<field_role::copy>(&loudness_profile::channels, "channels"),
    describe_field<field_role::copy>(&loudness_profile::sample_rate_hz, "sample_rate_hz"),
    describe_field<field_role::series>(&loudness_profile::blocks, "block_loudness"),
};

// Calls visit(field) for each row of `fields`, in order.
template <typename Fields, typename Visit>
constexpr void for_each_field(const Fields& fields, Visit&& visit) {
    std::apply([&visit](const auto&... field) { (visit(field), ...); }, fields);
}

namespace record_detail {

// Every row names a member of its record, no two the same one.
template <typename Fields>
constexpr bool are_members_distinct(const Fields& fields) {
    bool distinct = true;
    std::size_t i = 0;
    for_each_field(fields, [&](const auto& a) {
        std::size_t j = 0;
        for_each_field(fields, [&](const auto& b) {
            if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>) {
                distinct = distinct && (i == j || a.member != b.member);
            }
            ++j;
        });
        ++i;
    });
    return distinct;
}

}  // namespace record_detail

static_assert(std::tuple_size_v<decltype(result_fields)> == count_members<AnalysisResult>(),
              "every member of AnalysisResult needs its row in result_fields");
static_assert(record_detail::are_members_distinct(result_fields));
static_assert(std::tuple_size_v<decltype(profile_fields)> == count_members<loudness_profile>(),
              "every member of loudness_profile needs its row in profile_fields");
static_assert(record_detail::are_members_distinct(profile_fields));

// The parts of a profile's series, and of the channel figures, are written member by member where
// they are carried (the worker pipes, exports/block_loudness_json.cpp); these counts are the ones
// those writers know, so a new member stops the build until they carry it.
inline constexpr std::size_t loudness_point_members = 2;
inline constexpr std::size_t loudness_histogram_members = 3;
inline constexpr std::size_t block_edges_members = 5;
inline constexpr std::size_t block_loudness_members = 3;
static_assert(count_members<loudness_point>() == loudness_point_members);
static_assert(count_members<loudness_histogram>() == loudness_histogram_members);
static_assert(count_members<block_edges>() == block_edges_members);
static_assert(count_members<block_loudness>() == block_loudness_members);
inline constexpr std::size_t sample_depth_members = 2;
static_assert(count_members<sample_depth>() == sample_depth_members);
inline constexpr std::size_t channel_statistics_members = 11;
inline constexpr std::size_t channel_figures_members = 8;
inline constexpr std::size_t channel_pair_figures_members = 3;
static_assert(count_members<channel_statistics>() == channel_statistics_members);
static_assert(count_members<channel_figures>() == channel_figures_members);
static_assert(count_members<channel_pair_figures>() == channel_pair_figures_members);

}  // namespace sonquill
