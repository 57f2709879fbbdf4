#include "measure/channel_layout.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "os/file.h"
#include "util/little_endian.h"

namespace sonquill {

namespace {

// Speaker positions, one bit each, in FFmpeg's numbering (the first 18 are WAVE's).
enum speaker : int {
    front_left = 0,
    front_right = 1,
    front_center = 2,
    low_frequency = 3,
    back_left = 4,
    back_right = 5,
    front_left_of_center = 6,
    front_right_of_center = 7,
    back_center = 8,
    side_left = 9,
    side_right = 10,
    top_center = 11,
    top_front_left = 12,
    top_front_center = 13,
    top_front_right = 14,
    top_back_left = 15,
    top_back_center = 16,
    top_back_right = 17,
    wide_left = 31,
    wide_right = 32,
    surround_direct_left = 33,
    surround_direct_right = 34,
    low_frequency_2 = 35,
    top_side_left = 36,
    top_side_right = 37,
    bottom_front_center = 38,
    bottom_front_left = 39,
    bottom_front_right = 40,
};

// The positions that do not count once, as FFmpeg's ebur128 filter weighs them; every other
// position counts once.
constexpr std::array<std::pair<speaker, double>, 12> speaker_weights{{
    {low_frequency, 0.0},
    {low_frequency_2, 0.0},
    {back_left, 1.41},
    {back_right, 1.41},
    {back_center, 1.41},
    {side_left, 1.41},
    {side_right, 1.41},
    {top_back_left, 1.41},
    {top_back_center, 1.41},
    {top_back_right, 1.41},
    {surround_direct_left, 1.41},
    {surround_direct_right, 1.41},
}};

constexpr std::uint64_t bit(speaker position) {
    return std::uint64_t{1} << position;
}

template <typename... Positions>
constexpr std::uint64_t make_layout(Positions... positions) {
    return (bit(positions) | ...);
}

constexpr std::uint64_t stereo = make_layout(front_left, front_right);
constexpr std::uint64_t surround = stereo | bit(front_center);
constexpr std::uint64_t five_point_zero_back = surround | make_layout(back_left, back_right);
constexpr std::uint64_t five_point_one_back = five_point_zero_back | bit(low_frequency);
constexpr std::uint64_t five_point_zero_side = surround | make_layout(side_left, side_right);
constexpr std::uint64_t five_point_one_side = five_point_zero_side | bit(low_frequency);
constexpr std::uint64_t six_point_one = five_point_one_side | bit(back_center);
constexpr std::uint64_t seven_point_one = five_point_one_side | make_layout(back_left, back_right);
constexpr std::uint64_t all_wave_positions = 0x3FFFF;

// WAVE positions by libsndfile's channel map entries, for the entries that have one.
constexpr std::array<std::pair<int, speaker>, 21> sndfile_positions{{
    {SF_CHANNEL_MAP_MONO, front_center},
    {SF_CHANNEL_MAP_LEFT, front_left},
    {SF_CHANNEL_MAP_RIGHT, front_right},
    {SF_CHANNEL_MAP_CENTER, front_center},
    {SF_CHANNEL_MAP_FRONT_LEFT, front_left},
    {SF_CHANNEL_MAP_FRONT_RIGHT, front_right},
    {SF_CHANNEL_MAP_FRONT_CENTER, front_center},
    {SF_CHANNEL_MAP_REAR_CENTER, back_center},
    {SF_CHANNEL_MAP_REAR_LEFT, back_left},
    {SF_CHANNEL_MAP_REAR_RIGHT, back_right},
    {SF_CHANNEL_MAP_LFE, low_frequency},
    {SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, front_left_of_center},
    {SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, front_right_of_center},
    {SF_CHANNEL_MAP_SIDE_LEFT, side_left},
    {SF_CHANNEL_MAP_SIDE_RIGHT, side_right},
    {SF_CHANNEL_MAP_TOP_CENTER, top_center},
    {SF_CHANNEL_MAP_TOP_FRONT_LEFT, top_front_left},
    {SF_CHANNEL_MAP_TOP_FRONT_RIGHT, top_front_right},
    {SF_CHANNEL_MAP_TOP_FRONT_CENTER, top_front_center},
    {SF_CHANNEL_MAP_TOP_REAR_LEFT, top_back_left},
    {SF_CHANNEL_MAP_TOP_REAR_RIGHT, top_back_right},
}};

double get_speaker_weight(int position) {
    for (const auto& [weighted, weight] : speaker_weights) {
        if (weighted == position) {
            return weight;
        }
    }
    return 1.0;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The mask a FLAC channel-mask tag's value gives, as FFmpeg reads it: a number in C's notation,
// not 0, naming WAVE positions only.
std::uint32_t parse_channel_mask_value(std::string_view value) {
    const std::string text(value);
    char* end = nullptr;
    const unsigned long long mask = std::strtoull(text.c_str(), &end, 0);
    if (end == text.c_str() || mask == 0 || (mask & ~all_wave_positions) != 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(mask);
}

// The channel-mask tag among the comments of one VORBIS_COMMENT block.
std::uint32_t find_tag_in_comments(std::string_view block) {
    constexpr std::string_view name = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK";
    if (block.size() < 8) {
        return 0;
    }
    std::size_t at = 4 + std::size_t{read_le32(block.data())};  // past the vendor string
    if (at + 4 > block.size()) {
        return 0;
    }
    const std::uint32_t count = read_le32(block.data() + at);
    at += 4;
    for (std::uint32_t i = 0; i < count && at + 4 <= block.size(); ++i) {
        const std::size_t length = read_le32(block.data() + at);
        at += 4;
        if (length > block.size() - at) {
            return 0;
        }
        const std::string_view comment = block.substr(at, length);
        at += length;
        const std::size_t equals = comment.find('=');
        if (equals != std::string_view::npos &&
            equals_ignoring_case(comment.substr(0, equals), name)) {
            return parse_channel_mask_value(comment.substr(equals + 1));
        }
    }
    return 0;
}

// Reads and drops `count` bytes; false when the file ends first.
bool skip_bytes(const std::function<std::size_t(char*, std::size_t)>& read, std::size_t count) {
    std::array<char, 4096> buffer{};
    while (count > 0) {
        const std::size_t take = std::min(count, buffer.size());
        if (read(buffer.data(), take) != take) {
            return false;
        }
        count -= take;
    }
    return true;
}

}  // namespace

std::uint64_t get_ffmpeg_default_layout(int channels) {
    switch (channels) {
        case 1:
            return bit(front_center);
        case 2:
            return stereo;
        case 3:
            return stereo | bit(low_frequency);
        case 4:
            return surround | bit(back_center);
        case 5:
            return five_point_zero_back;
        case 6:
            return five_point_one_back;
        case 7:
            return six_point_one;
        case 8:
            return seven_point_one;
        case 16:
            return five_point_zero_back |
                   make_layout(back_center, side_left, side_right, top_front_left, top_front_center,
                               top_front_right, top_back_left, top_back_center, top_back_right,
                               wide_left, wide_right);
        case 24:
            return all_wave_positions | make_layout(low_frequency_2, top_side_left, top_side_right,
                                                    bottom_front_center, bottom_front_left,
                                                    bottom_front_right);
        default:
            return 0;
    }
}

std::uint32_t get_flac_default_channel_mask(int channels) {
    constexpr std::array<std::uint64_t, 8> layouts{bit(front_center),
                                                   stereo,
                                                   surround,
                                                   stereo | make_layout(back_left, back_right),
                                                   five_point_zero_side,
                                                   five_point_one_side,
                                                   six_point_one,
                                                   seven_point_one};
    if (channels < 1 || channels > static_cast<int>(layouts.size())) {
        return 0;
    }
    return static_cast<std::uint32_t>(layouts[static_cast<std::size_t>(channels - 1)]);
}

bool names_each_channel(std::uint64_t mask, int channels) {
    return mask != 0 && std::popcount(mask) == channels;
}

std::vector<double> get_loudness_channel_weights(int channels, std::uint64_t channel_mask) {
    std::vector<double> weights(static_cast<std::size_t>(std::max(channels, 0)), 1.0);
    const std::uint64_t layout = names_each_channel(channel_mask, channels)
                                     ? channel_mask
                                     : get_ffmpeg_default_layout(channels);
    if (!names_each_channel(layout, channels)) {
        return weights;
    }
    std::size_t channel = 0;
    for (int position = 0; position < 64; ++position) {
        if ((layout >> position) & 1) {
            weights[channel++] = get_speaker_weight(position);
        }
    }
    return weights;
}

std::uint32_t get_channel_mask_from_map(const std::vector<int>& map) {
    std::uint64_t mask = 0;
    int previous = -1;
    for (const int entry : map) {
        const auto found =
            std::find_if(sndfile_positions.begin(), sndfile_positions.end(),
                         [entry](const auto& known) { return known.first == entry; });
        if (found == sndfile_positions.end() || found->second <= previous) {
            return 0;
        }
        previous = found->second;
        mask |= bit(found->second);
    }
    return static_cast<std::uint32_t>(mask);
}

std::uint32_t find_flac_channel_mask_tag(
    const std::function<std::size_t(char* buffer, std::size_t count)>& read) {
    std::array<char, 10> head{};
    if (read(head.data(), 4) != 4) {
        return 0;
    }
    if (std::string_view(head.data(), 3) == "ID3") {
        // An ID3v2 tag before the stream: its size is in four 7-bit bytes.
        if (read(head.data() + 4, 6) != 6) {
            return 0;
        }
        std::size_t size = 0;
        for (std::size_t i = 6; i < 10; ++i) {
            size = (size << 7) | (static_cast<unsigned char>(head[i]) & 0x7F);
        }
        if (!skip_bytes(read, size) || read(head.data(), 4) != 4) {
            return 0;
        }
    }
    if (std::string_view(head.data(), 4) != "fLaC") {
        return 0;
    }
    constexpr int vorbis_comment = 4;
    bool last = false;
    while (!last) {
        if (read(head.data(), 4) != 4) {
            return 0;
        }
        const auto type = static_cast<unsigned char>(head[0]);
        last = (type & 0x80) != 0;
        const std::size_t length = (std::size_t{static_cast<unsigned char>(head[1])} << 16) |
                                   (std::size_t{static_cast<unsigned char>(head[2])} << 8) |
                                   static_cast<unsigned char>(head[3]);
        if ((type & 0x7F) != vorbis_comment) {
            if (!skip_bytes(read, length)) {
                return 0;
            }
            continue;
        }
        std::string block(length, '\0');
        return read(block.data(), length) == length ? find_tag_in_comments(block) : 0;
    }
    return 0;
}

std::uint32_t read_source_channel_mask(SNDFILE* file, const std::string& path) {
    SF_INFO info{};
    sf_command(file, SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) {
        const unique_file stream = open_binary_file(path, false);
        std::uint32_t tagged = 0;
        if (stream) {
            tagged = find_flac_channel_mask_tag([&](char* buffer, std::size_t count) {
                return std::fread(buffer, 1, count, stream.get());
            });
        }
        return names_each_channel(tagged, info.channels)
                   ? tagged
                   : get_flac_default_channel_mask(info.channels);
    }
    std::vector<int> map(static_cast<std::size_t>(std::max(info.channels, 0)));
    if (map.empty() || sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                                  static_cast<int>(map.size() * sizeof(int))) != SF_TRUE) {
        return 0;
    }
    return get_channel_mask_from_map(map);
}

}  // namespace sonquill
