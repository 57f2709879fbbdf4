#include "test_support.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "measure/ffmpeg_report.h"
#include "measure/ffmpeg_tool.h"
#include "measure/sound_file.h"
#include "util/unicode_path.h"

namespace sonquill::testing {

namespace fs = std::filesystem;

scoped_temp_dir::scoped_temp_dir() {
    const fs::path base = fs::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base / ("sonquill-test-" + std::to_string(random()));
        if (fs::create_directory(candidate)) {  // false when it exists: someone else's
            path = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

scoped_temp_dir::~scoped_temp_dir() {
    std::error_code error;
    fs::remove_all(path, error);
}

scoped_env::scoped_env(std::string variable, const std::string& value) : name(std::move(variable)) {
    if (const char* old = std::getenv(name.c_str())) {
        had_value = true;
        old_value = old;
    }
    set_environment_variable(name, value);
}

scoped_env::~scoped_env() {
    if (had_value) {
        set_environment_variable(name, old_value);
    } else {
        unset_environment_variable(name);
    }
}

file_outcome measure_fixture::measure_file_outcome(const std::string& path, bool with_profile) {
    ::testing::internal::CaptureStderr();
    file_outcome outcome = analyze_audio_file(path, {}, {.profile = with_profile});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << path;
    EXPECT_TRUE(list_folder(temp.path.string()).empty()) << "temporary file left by " << path;
    return outcome;
}

void write_interleaved_audio(const std::string& path, const std::vector<double>& samples,
                             int channels, int sample_rate, int format) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = open_sound_file(path, SFM_WRITE, &info);
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    }
    sf_writef_double(file, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
    sf_close(file);
}

std::map<std::string, nlohmann::json> read_json_entries(const std::string& path) {
    std::map<std::string, nlohmann::json> entries;
    const nlohmann::json root = nlohmann::json::parse(read_text_file(path));
    for (const nlohmann::json& entry : root["files"]) {
        entries[entry["file"].get<std::string>()] = entry;
    }
    return entries;
}

bool set_speakers_by_mask(SNDFILE* file, int channels, std::uint32_t mask) {
    // libsndfile's channel map entries for the WAVE positions, bit by bit.
    constexpr int map_by_bit[] = {
        SF_CHANNEL_MAP_LEFT,
        SF_CHANNEL_MAP_RIGHT,
        SF_CHANNEL_MAP_CENTER,
        SF_CHANNEL_MAP_LFE,
        SF_CHANNEL_MAP_REAR_LEFT,
        SF_CHANNEL_MAP_REAR_RIGHT,
        SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER,
        SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER,
        SF_CHANNEL_MAP_REAR_CENTER,
        SF_CHANNEL_MAP_SIDE_LEFT,
        SF_CHANNEL_MAP_SIDE_RIGHT,
        SF_CHANNEL_MAP_TOP_CENTER,
        SF_CHANNEL_MAP_TOP_FRONT_LEFT,
        SF_CHANNEL_MAP_TOP_FRONT_CENTER,
        SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
        SF_CHANNEL_MAP_TOP_REAR_LEFT,
        SF_CHANNEL_MAP_TOP_REAR_CENTER,
        SF_CHANNEL_MAP_TOP_REAR_RIGHT,
    };
    std::vector<int> map;
    for (std::size_t bit = 0; bit < std::size(map_by_bit); ++bit) {
        if ((mask >> bit) & 1U) {
            map.push_back(map_by_bit[bit]);
        }
    }
    return static_cast<int>(map.size()) == channels &&
           sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map.data(),
                      static_cast<int>(map.size() * sizeof(int))) == SF_TRUE;
}

void write_test_audio(const std::string& path, const std::vector<channel_signal>& channels,
                      double seconds, int sample_rate, int format) {
    const auto frames = static_cast<std::size_t>(seconds * sample_rate);
    std::vector<double> samples(frames * channels.size());
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const channel_signal& signal = channels[c];
            samples[f * channels.size() + c] =
                signal.offset +
                signal.amplitude * std::sin(2.0 * std::numbers::pi * signal.frequency *
                                            static_cast<double>(f) / sample_rate);
        }
    }
    write_interleaved_audio(path, samples, static_cast<int>(channels.size()), sample_rate, format);
}

void run_ffmpeg_or_fail(const std::vector<std::string>& args) {
    const ToolResult result = run_ffmpeg(args, std::chrono::seconds(120));
    ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
}

namespace {

// An argument as a shell takes it: quoted unless it is plain.
std::string quote_for_shell(const std::string& argument) {
    const bool plain =
        !argument.empty() && argument.find_first_not_of(
                                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "0123456789_./:=+,-@%") == std::string::npos;
    if (plain) {
        return argument;
    }
    std::string quoted = "'";
    for (const char c : argument) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The number after `label` in the summary's `section` ("True peak:", "Peak:"); NaN when there is
// none.
double find_summary_number(const std::string& summary, const std::string& section,
                           const std::string& label) {
    const std::size_t from = summary.find(section);
    const std::size_t at =
        from == std::string::npos ? std::string::npos : summary.find(label, from + section.size());
    if (at == std::string::npos) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const char* start = summary.c_str() + at + label.size();
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    return end == start ? std::numeric_limits<double>::quiet_NaN() : value;
}

}  // namespace

nlohmann::json probe_with_ffprobe(const std::string& path, const std::string& entries) {
    const process_output probe = run_process({"ffprobe", "-v", "error", "-select_streams", "a:0",
                                              "-show_entries", entries, "-of", "json", path},
                                             std::chrono::seconds(60));
    EXPECT_EQ(probe.exit_status, 0) << path << ": " << probe.standard_error;
    return nlohmann::json::parse(probe.standard_output, nullptr, false);
}

ffmpeg_scan scan_with_ffmpeg(const std::string& path, const std::string& streams) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-nostats", "-i",
                                  make_ffmpeg_file_argument(path)};
    const std::string filter = "ebur128=peak=sample+true:framelog=info";
    if (streams.empty()) {
        argv.insert(argv.end(), {"-af", filter});
    } else {
        argv.insert(argv.end(), {"-filter_complex", streams + filter});
    }
    argv.insert(argv.end(), {"-f", "null", "-"});
    ffmpeg_scan scan;
    scan.file = path;
    for (const std::string& argument : argv) {
        if (!scan.command.empty()) {
            scan.command += ' ';
        }
        scan.command += quote_for_shell(argument);
    }
    const double none = std::numeric_limits<double>::quiet_NaN();
    scan.integrated_lufs = scan.loudness_range_lu = scan.true_peak_dbtp = scan.sample_peak_dbfs =
        none;
    process_output result;
    try {
        result = run_process(argv, std::chrono::seconds(120));
    } catch (const std::exception& error) {
        ADD_FAILURE() << "FFmpeg's scan of " << path << " failed: " << error.what();
        return scan;
    }
    const std::string text = normalise_tool_text(result.standard_error);
    const std::size_t summary = text.rfind("Summary:");
    if (result.exit_status != 0 || summary == std::string::npos) {
        ADD_FAILURE() << "FFmpeg's scan of " << path << " gave no summary (exit status "
                      << result.exit_status << "): " << scan.command << "\n"
                      << text;
        return scan;
    }
    const std::string tail = text.substr(summary);
    scan.summary = tail;
    scan.integrated_lufs = find_summary_number(tail, "Integrated loudness:", "I:");
    scan.loudness_range_lu = find_summary_number(tail, "Loudness range:", "LRA:");
    scan.sample_peak_dbfs = find_summary_number(tail, "Sample peak:", "Peak:");
    scan.true_peak_dbtp = find_summary_number(tail, "True peak:", "Peak:");
    // "... SPK: -9.0 -20.0 dBFS  FTPK: ... dBFS  TPK: -6.0 -20.0 dBFS" on the last frame line.
    const std::size_t last = text.rfind("] t: ", summary);
    if (last != std::string::npos) {
        const std::string line = text.substr(last, text.find('\n', last) - last);
        const auto read_peaks = [&](const std::string& label) {
            std::vector<double> peaks;
            const std::size_t at = line.find(label);
            if (at == std::string::npos) {
                return peaks;
            }
            std::istringstream words(line.substr(at + label.size()));
            for (std::string word; words >> word && word != "dBFS";) {
                peaks.push_back(std::strtod(word.c_str(), nullptr));
            }
            return peaks;
        };
        scan.frame_sample_peaks = read_peaks(" SPK:");
        scan.frame_true_peaks = read_peaks(" TPK:");
    }
    return scan;
}

::testing::AssertionResult agrees_with_ffmpeg(double measured, const ffmpeg_scan& reference,
                                              scan_figure figure, double tolerance) {
    struct described {
        const char* name;
        const char* unit;
        double value;
    };
    const described shown = [&]() -> described {
        switch (figure) {
            case scan_figure::integrated_lufs:
                return {"integrated loudness", "LUFS", reference.integrated_lufs};
            case scan_figure::loudness_range_lu:
                return {"loudness range", "LU", reference.loudness_range_lu};
            case scan_figure::true_peak_dbtp:
                return {"true peak", "dBTP", reference.true_peak_dbtp};
            case scan_figure::sample_peak_dbfs:
                return {"sample peak", "dBFS", reference.sample_peak_dbfs};
        }
        return {"?", "", std::numeric_limits<double>::quiet_NaN()};
    }();
    // A hair of slack: 0.1 apart computes as a little more than 0.1.
    const double apart = std::abs(measured - shown.value);
    if (apart <= tolerance + 1e-9) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << fmt::format(
               "{}: {} {:.2f} {}, FFmpeg's {:.2f} {} ({:.2f} apart, {:.2f} allowed)\n"
               "  file: {}\n  reference: {}",
               utf8_from_path(path_from_utf8(reference.file).filename()), shown.name, measured,
               shown.unit, shown.value, shown.unit, apart, tolerance, reference.file,
               reference.command);
}

std::string describe_scan(const ffmpeg_scan& reference) {
    return "\n  file: " + reference.file + "\n  reference: " + reference.command;
}

std::vector<std::string> find_logs(const std::string& folder) {
    std::vector<std::string> logs;
    for (const auto& name : list_folder(folder)) {
        if (name.starts_with("audio_analysis_log_")) {
            logs.push_back(name);
        }
    }
    return logs;
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text_file(const std::string& path, const std::string& text) {
    std::ofstream out(path_from_utf8(path), std::ios::binary);
    out << text;
}

bool wait_for_text(const std::string& path, const std::string& text,
                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_text_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> list_folder(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(utf8_from_path(entry.path().filename()));
    }
    return names;
}

}  // namespace sonquill::testing
