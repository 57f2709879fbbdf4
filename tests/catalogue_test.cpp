#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sndfile.h>
#include <nlohmann/json.hpp>

#include "os/process.h"
#include "test_support.h"

namespace sonquill {
namespace {

// The built program runs end to end on Linux only (the Windows build runs it through
// windows_end_to_end.sh instead).
#ifndef _WIN32

using testing::scoped_temp_dir;

// A second of a 1 kHz sine at -20 dBFS in one channel, as 48 kHz samples.
std::vector<double> make_second_of_sine() {
    std::vector<double> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            0.1 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0);
    }
    return samples;
}

template <std::size_t size>
void copy_field(char (&field)[size], const std::string& text) {
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// A 24-bit broadcast-wave file whose `bext` chunk libsndfile writes.
void write_broadcast_wave(const std::string& path, const std::string& description,
                          const std::string& originator, const std::string& date) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    SF_BROADCAST_INFO bext{};
    copy_field(bext.description, description);
    copy_field(bext.originator, originator);
    copy_field(bext.origination_date, date);
    copy_field(bext.origination_time, "09:37:47");
    EXPECT_EQ(sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof bext), SF_TRUE);
    const std::vector<double> samples = make_second_of_sine();
    EXPECT_EQ(sf_write_double(file, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// How ffprobe reports the stream's sample depth: "float" for floating-point samples, else the bits
// of the source's integers, or null when it states none (a lossy codec).
nlohmann::json probe_bit_depth(const std::string& path) {
    const nlohmann::json stream = testing::probe_with_ffprobe(
        path, "stream=sample_fmt,bits_per_sample,bits_per_raw_sample")["streams"][0];
    const std::string sample_format = stream.value("sample_fmt", "");
    if (sample_format.starts_with("flt") || sample_format.starts_with("dbl")) {
        return "float";
    }
    for (const char* key : {"bits_per_raw_sample", "bits_per_sample"}) {
        if (stream.contains(key)) {
            const nlohmann::json& value = stream[key];
            const int bits =
                value.is_string() ? std::stoi(value.get<std::string>()) : value.get<int>();
            if (bits > 0) {
                return bits;
            }
        }
    }
    return nullptr;
}

// The `bext` chunk's texts as libsndfile reads them back, each up to its NUL.
std::vector<std::string> read_bext_with_libsndfile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    SF_BROADCAST_INFO bext{};
    const bool held =
        file != nullptr && sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE;
    if (file != nullptr) {
        sf_close(file);
    }
    if (!held) {
        return {"", "", ""};
    }
    const auto text = [](const char* field, std::size_t size) {
        return std::string(field, std::find(field, field + size, '\0'));
    };
    return {text(bext.description, sizeof bext.description),
            text(bext.originator, sizeof bext.originator),
            text(bext.origination_date, sizeof bext.origination_date)};
}

// A librarian's files: each one's sample depth as ffprobe reports it, a broadcast-wave file's
// texts as libsndfile reads them (one a spreadsheet would run, with a comma and a quote), the same
// from one worker and from two, and in the CSV as text cells.
TEST(Catalogue, EachFileStatesItsDepthAndItsBroadcastTexts) {
    scoped_temp_dir folder;
    const std::vector<double> samples = make_second_of_sine();
    struct made_file {
        std::string name;
        int format;  // 0 for the broadcast-wave file
    };
    const std::vector<made_file> files{
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"flac24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"bwf.wav", 0},
    };
    const std::string description = "=cue, \"take 2\"";
    std::vector<std::string> args{"--no-pause"};
    for (const made_file& file : files) {
        if (file.format == 0) {
            write_broadcast_wave(folder / file.name, description, "Field recorder", "2026-12-15");
        } else {
            testing::write_interleaved_audio(folder / file.name, samples, 1, 48000, file.format);
        }
        args.push_back(folder / file.name);
    }
    std::vector<nlohmann::json> exports;
    for (const std::string cores : {"1", "2"}) {
        SCOPED_TRACE("--cores " + cores);
        const std::string out = folder / ("out" + cores + ".json");
        std::vector<std::string> run_args{"--cores", cores,        "--json",   out,
                                          "--csv",   out + ".csv", "--report", out + ".html"};
        run_args.insert(run_args.end(), args.begin(), args.end());
        const process_output run = testing::run_sonquill(run_args);
        ASSERT_EQ(run.exit_status, 0) << run.standard_error;
        nlohmann::json json = nlohmann::json::parse(testing::read_text_file(out));
        const std::string csv = testing::read_text_file(out + ".csv");
        const std::string page = testing::read_text_file(out + ".html");
        ASSERT_EQ(json["files"].size(), files.size());
        for (const nlohmann::json& entry : json["files"]) {
            const std::string path = entry["path"].get<std::string>();
            SCOPED_TRACE(path);
            EXPECT_EQ(entry["bit_depth"], probe_bit_depth(path));
            const std::vector<std::string> bext = read_bext_with_libsndfile(path);
            EXPECT_EQ(entry["bext_description"], bext[0]);
            EXPECT_EQ(entry["bext_originator"], bext[1]);
            EXPECT_EQ(entry["bext_origination_date"], bext[2]);
            // The report shows them under the file's name: the depth, the size and the minute of
            // the last change as the JSON gives them.
            const std::string modified = entry["modified"].get<std::string>();
            const std::int64_t size = entry["size_bytes"].get<std::int64_t>();
            EXPECT_NE(
                page.find(fmt::format("{} · {:.1f} kB · modified {} {} UTC</span>",
                                      entry["bit_depth"].is_string()
                                          ? std::string("float")
                                          : fmt::format("{}-bit", entry["bit_depth"].get<int>()),
                                      static_cast<double>(size) / 1000.0, modified.substr(0, 10),
                                      modified.substr(11, 5))),
                std::string::npos)
                << path;
        }
        EXPECT_NE(page.find("<span class=\"facts bext\">bext: “=cue, &quot;take 2&quot;” · Field "
                            "recorder · 2026-12-15</span>"),
                  std::string::npos);
        EXPECT_EQ(page.find("facts bext"), page.rfind("facts bext"));  // the one file with a chunk
        // The description written is the one read back, and the CSV shows it as text.
        EXPECT_EQ(read_bext_with_libsndfile(folder / "bwf.wav")[0], description);
        EXPECT_NE(csv.find(",24,"), std::string::npos) << csv;
        EXPECT_NE(csv.find(",float,"), std::string::npos) << csv;
        EXPECT_NE(csv.find(",\"'=cue, \"\"take 2\"\"\",Field recorder,2026-12-15,"),
                  std::string::npos)
            << csv;
        for (const char* key : {"started", "stamped_at", "elapsed_seconds", "cores"}) {
            json.erase(key);
        }
        exports.push_back(std::move(json));
    }
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_EQ(exports[0], exports[1]);
}

// The stream's bit rate as ffprobe reports it, or else the container's (FLAC states only the
// file's average), as bits per second; null when it states neither.
nlohmann::json probe_bit_rate(const std::string& path) {
    const nlohmann::json probed =
        testing::probe_with_ffprobe(path, "stream=bit_rate:format=bit_rate");
    for (const nlohmann::json& holder : {probed["streams"][0], probed["format"]}) {
        if (holder.contains("bit_rate")) {
            return std::stoll(holder["bit_rate"].get<std::string>());
        }
    }
    return nullptr;
}

// A cataloguer's codecs, each made by FFmpeg from the same second of speech-like noise: MP3 at a
// constant 128 and 192 kbit/s (LAME's Info tag), the same without any tag (the frames' headers
// alone), at a variable rate (LAME's Xing tag), an M4A, a WAV and a FLAC. Each rate is
// ffprobe's (an M4A's to the kbit/s FFmpeg's listing states), the same from one worker and two,
// and in the CSV.
TEST(Catalogue, EachFileStatesItsBitRateAsFfprobeDoes) {
    scoped_temp_dir folder;
    const std::string source = folder / "source.wav";
    testing::run_ffmpeg_or_fail({"-f", "lavfi", "-i",
                                 "anoisesrc=d=4:c=pink:r=44100:a=0.2,lowpass=f=6000", "-ac", "1",
                                 source});
    struct made_file {
        std::string name;
        std::vector<std::string> encoding;
        nlohmann::json constant;
        bool kilobits = false;  // stated to the kbit/s
    };
    const std::vector<made_file> files{
        {"cbr128.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, true},
        {"cbr192.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, true},
        {"untagged.mp3", {"-c:a", "libmp3lame", "-b:a", "160k", "-write_xing", "0"}, true},
        {"vbr.mp3", {"-c:a", "libmp3lame", "-q:a", "4"}, false},
        {"speech.m4a", {"-c:a", "aac", "-b:a", "96k"}, nullptr, true},
        {"speech.wav", {"-c:a", "pcm_s16le"}, true},
        {"speech.flac", {"-c:a", "flac"}, false},
    };
    std::vector<std::string> args{"--no-pause", "--formats", "mp3,m4a,wav,flac"};
    for (const made_file& file : files) {
        std::vector<std::string> encode{"-i", source};
        encode.insert(encode.end(), file.encoding.begin(), file.encoding.end());
        encode.push_back(folder / file.name);
        testing::run_ffmpeg_or_fail(encode);
        args.push_back(folder / file.name);
    }
    std::vector<nlohmann::json> exports;
    for (const std::string cores : {"1", "2"}) {
        SCOPED_TRACE("--cores " + cores);
        const std::string out = folder / ("out" + cores + ".json");
        std::vector<std::string> run_args{"--cores", cores, "--json", out, "--csv", out + ".csv"};
        run_args.insert(run_args.end(), args.begin(), args.end());
        const process_output run = testing::run_sonquill(run_args);
        ASSERT_EQ(run.exit_status, 0) << run.standard_error;
        nlohmann::json json = nlohmann::json::parse(testing::read_text_file(out));
        ASSERT_EQ(json["files"].size(), files.size());
        for (const made_file& file : files) {
            SCOPED_TRACE(file.name);
            const auto entry = std::find_if(
                json["files"].begin(), json["files"].end(),
                [&](const nlohmann::json& found) { return found["file"] == file.name; });
            ASSERT_NE(entry, json["files"].end());
            const nlohmann::json probed = probe_bit_rate(folder / file.name);
            ASSERT_TRUE(probed.is_number_integer());
            const std::int64_t expected = file.kilobits ? probed.get<std::int64_t>() / 1000 * 1000
                                                        : probed.get<std::int64_t>();
            EXPECT_EQ((*entry)["bit_rate_bps"], expected);
            EXPECT_EQ((*entry)["constant_bit_rate"], file.constant);
        }
        const std::string csv = testing::read_text_file(out + ".csv");
        EXPECT_NE(csv.find(",192000,true,"), std::string::npos) << csv;
        EXPECT_NE(csv.find(",705600,true,"), std::string::npos) << csv;
        for (const char* key : {"started", "stamped_at", "elapsed_seconds", "cores"}) {
            json.erase(key);
        }
        exports.push_back(std::move(json));
    }
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_EQ(exports[0], exports[1]);
}

#endif  // _WIN32

}  // namespace
}  // namespace sonquill
