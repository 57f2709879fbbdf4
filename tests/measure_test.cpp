#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <filesystem>

#include "measure/analyze.h"
#include "measure/audio.h"
#include "measure/ffmpeg_report.h"
#include "measure/sound_file.h"
#include "os/interrupt.h"
#include "os/process.h"
#include "test_support.h"
#include "util/rounding.h"

namespace sonquill {
namespace {

using testing::channel_signal;
using testing::scoped_temp_dir;
using testing::write_test_audio;
namespace fs = std::filesystem;

struct Measure : testing::measure_fixture {
    std::optional<AnalysisResult> measure(const std::string& path, std::string* report = nullptr) {
        file_outcome outcome = measure_file_outcome(path);
        if (report != nullptr) {
            *report = outcome.report;
        }
        return std::move(outcome.result);
    }
};

constexpr double negative_infinity = -std::numeric_limits<double>::infinity();

TEST_F(Measure, RmsOfTheMonoMix) {
    struct sample {
        std::string name;
        std::vector<channel_signal> channels;
        int format;
        double rms_db;
    };
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const int flac24 = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    const std::vector<sample> samples{
        {"mono.wav", {{1.0}}, wav16, -3.0},
        {"stereo.flac", {{1.0}, {1.0}}, flac24, -3.0},
        {"left-only.wav", {{1.0}, {0.0}}, wav16, -9.0},
        {"opposite.wav", {{0.5}, {-0.5}}, wav16, negative_infinity},
    };
    for (const auto& [name, channels, format, rms_db] : samples) {
        write_test_audio(files / name, channels, 3.0, 44100, format);
        const auto result = measure(files / name);
        ASSERT_TRUE(result) << name;
        EXPECT_EQ(result->file, name);
        EXPECT_EQ(result->rms_db, rms_db) << name;
    }
}

// The block buffer a file was read into serves the next one: a file of fewer channels and
// fewer frames than a block, read into what a loud six-channel file left, measures as FFmpeg
// scans it, with its own offsets and peaks (one file after another in each route: one pass,
// two passes, FFmpeg's decode).
TEST_F(Measure, AFileReadIntoTheBufferOfALargerOneKeepsItsOwnFigures) {
    using testing::scan_figure;
    const std::vector<channel_signal> loud(6, channel_signal{0.9, 440.0, 0.05});
    write_test_audio(files / "loud.wav", loud, 3.0);
    write_test_audio(files / "loud.flac", loud, 3.0, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    const std::vector<channel_signal> quiet{{0.1, 1000.0, 0.01}, {0.05, 2000.0, -0.02}};
    write_test_audio(files / "quiet.wav", quiet, 1.5);
    write_test_audio(files / "quiet-float.wav", quiet, 1.5, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    testing::run_ffmpeg_or_fail({"-i", files / "quiet.wav", "-c:a", "alac", files / "quiet.m4a"});
    for (const std::string quiet_name : {"quiet.wav", "quiet-float.wav", "quiet.m4a"}) {
        SCOPED_TRACE(quiet_name);
        for (const std::string loud_name : {"loud.wav", "loud.flac"}) {
            ASSERT_TRUE(measure(files / loud_name));
        }
        const auto result = measure(files / quiet_name);
        ASSERT_TRUE(result);
        const testing::ffmpeg_scan reference = testing::scan_with_ffmpeg(files / quiet_name);
        EXPECT_TRUE(testing::agrees_with_ffmpeg(result->lufs, reference,
                                                scan_figure::integrated_lufs, 0.1));
        EXPECT_TRUE(testing::agrees_with_ffmpeg(result->true_peak_db, reference,
                                                scan_figure::true_peak_dbtp, 0.1));
        ASSERT_EQ(result->dc_offset.size(), 2u);
        EXPECT_NEAR(result->dc_offset[0], 0.01, 1e-4);
        EXPECT_NEAR(result->dc_offset[1], -0.02, 1e-4);
        ASSERT_EQ(result->per_channel.channels.size(), 2u);
        EXPECT_NEAR(result->per_channel.channels[0].sample_peak_dbfs, 20.0 * std::log10(0.11),
                    0.05);
        EXPECT_NEAR(result->per_channel.channels[1].sample_peak_dbfs, 20.0 * std::log10(0.07),
                    0.05);
    }
}

TEST_F(Measure, LoudnessOfAKnownSineIgnoresDcWhileTheTruePeakKeepsIt) {
    // A 1 kHz sine at -20 dBFS in both channels reads -20 LUFS (+3 dB for two channels, -3 dB
    // for the sine's RMS); a constant offset must not change loudness, while the peak is the
    // file's own: 0.1 + 0.3 on the first channel.
    const double amplitude = std::pow(10.0, -20.0 / 20.0);
    write_test_audio(files / "plain.wav", {{amplitude}, {amplitude}}, 5.0);
    write_test_audio(files / "offset.wav", {{amplitude, 1000.0, 0.3}, {amplitude, 1000.0, -0.2}},
                     5.0);
    const auto plain = measure(files / "plain.wav");
    const auto offset = measure(files / "offset.wav");
    ASSERT_TRUE(plain && offset);
    EXPECT_NEAR(plain->lufs, -20.0, 0.2);
    EXPECT_NEAR(plain->true_peak_db, -20.0, 0.2);
    EXPECT_EQ(plain->lra, 0.0);
    EXPECT_EQ(offset->lufs, plain->lufs);
    EXPECT_NEAR(offset->true_peak_db, 20.0 * std::log10(0.4), 0.2);
    ASSERT_EQ(offset->dc_offset.size(), 2u);
    EXPECT_NEAR(offset->dc_offset[0], 0.3, 1e-3);
    EXPECT_NEAR(offset->dc_offset[1], -0.2, 1e-3);
}

TEST_F(Measure, FloatOversAreMeasuredNotClipped) {
    // A float master peaking at +3 dBFS: a 16-bit intermediate would clip it to about 0 dBTP.
    const double amplitude = std::pow(10.0, 3.0 / 20.0);
    write_test_audio(files / "hot.wav", {{amplitude}, {amplitude}}, 3.0, 48000,
                     SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const auto result = measure(files / "hot.wav");
    ASSERT_TRUE(result);
    EXPECT_NEAR(result->true_peak_db, 3.0, 0.2);
    EXPECT_NEAR(result->lufs, 3.0, 0.2);
}

TEST_F(Measure, SilenceFailsWithTheTruePeakMessage) {
    write_test_audio(files / "silence.wav", {{0.0}, {0.0}}, 2.0);
    std::string report;
    EXPECT_FALSE(measure(files / "silence.wav", &report));
    EXPECT_TRUE(report.starts_with("Error: Failed to process " + (files / "silence.wav") +
                                   " - FFmpeg measurement failed: True Peak value not found in "
                                   "FFmpeg output\n"))
        << report;
}

#ifndef _WIN32  // shell-script stand-ins, process ids and signals: the next two are POSIX tests
TEST_F(Measure, HangingFfmpegIsKilledAtTheLimit) {
    // Both FFmpeg runs of a measurement, with a short limit instead of their 60 seconds: long
    // enough on a busy machine for the stand-in to note its process id before it is ended.
    const std::string bin = files / "bin";
    std::filesystem::create_directory(bin);
    testing::write_script(bin + "/ffmpeg", "echo $$ >> \"$HUNG\"\nexec sleep 300\n");
    const testing::scoped_env hung("HUNG", bin + "/hung");
    const testing::scoped_env path("PATH", bin + ":" + std::getenv("PATH"));
    write_test_audio(files / "a.wav", {{0.5}}, 0.5);
    const auto start = std::chrono::steady_clock::now();

    audio_reader audio = open_audio_file(files / "a.wav");
    const signal_stats stats = scan_audio(audio);
    try {
        fed_process scan = start_loudness_scan_ffmpeg(std::chrono::seconds(2));
        calculate_all_metrics_ffmpeg(audio, stats, scan);
        ADD_FAILURE() << "expected a time-out";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(
            std::string(error.what())
                .starts_with("FFmpeg measurement failed: Command timed out after 2 "
                             "seconds: ffmpeg -f wav -probesize 32 -max_size 262144 -i pipe:0 "))
            << error.what();
    }
    try {
        load_audio_with_ffmpeg(files / "a.wav", std::chrono::seconds(2));
        ADD_FAILURE() << "expected a time-out";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_TRUE(
            message.starts_with("Failed to load audio with FFmpeg: Command timed out after "
                                "2 seconds: ffmpeg -nostats -protocol_whitelist "
                                "file,pipe -format_whitelist "))
            << message;
        EXPECT_NE(message.find(" -i file:" + (files / "a.wav")), std::string::npos) << message;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(testing::list_folder(temp.path.string()).empty()) << "temporary file left";
    const auto pids = testing::split_lines(testing::read_text_file(bin + "/hung"));
    ASSERT_EQ(pids.size(), 2u);
    for (const auto& pid : pids) {
        EXPECT_FALSE(testing::process_exists(std::stoi(pid))) << "FFmpeg left running";
    }
}

// A long first pass is progress too (a worker silent for minutes counts as stalled): the reading
// fills the first half, the stream into FFmpeg the second, and only its end reaches the total.
TEST_F(Measure, ProgressFollowsBothPasses) {
    write_test_audio(files / "a.flac", {{0.5}, {0.25, 660.0}}, 30.0, 48000,
                     SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::vector<int> percents;
    int finished = 0;
    const file_outcome outcome =
        analyze_audio_file(files / "a.flac", [&](std::int64_t done, std::int64_t total) {
            ASSERT_GT(total, 0);
            ASSERT_LE(done, total);
            percents.push_back(static_cast<int>(done * 100 / total));
            finished += done == total ? 1 : 0;
        });
    ASSERT_TRUE(outcome.result) << outcome.error;
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_GT(std::count_if(percents.begin(), percents.end(), [](int p) { return p < 50; }), 1);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(testing::list_folder(temp.path.string()).empty()) << "temporary file left";
}

TEST_F(Measure, InterruptIsPassedOnNotReportedAsTheFilesFailure) {
    // In a child process, since the request stays recorded for the life of the process.
    write_test_audio(files / "a.wav", {{0.5}}, 1.0);
    write_test_audio(files / "b.m4a", {{0.5}}, 1.0);  // the decode's temporary file is made first
    const auto measure_after_sigterm = [&](const std::string& path) {
        install_interrupt_handlers();
        std::raise(SIGTERM);
        try {
            analyze_audio_file(path);
        } catch (const interrupted& stop) {
            const bool clean = testing::list_folder(temp.path.string()).empty();
            std::_Exit(clean && stop.exit_status == 143 ? 0 : 1);
        }
        std::_Exit(2);
    };
    for (const std::string name : {"a.wav", "b.m4a"}) {
        // Exit code 0 and nothing on standard error: no report, no temporary file left.
        EXPECT_EXIT(measure_after_sigterm(files / name), ::testing::ExitedWithCode(0), "^$")
            << name;
    }
}

#endif

// Every sample of a file as libsndfile decodes it, interleaved.
std::vector<double> decode_whole_file(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<double> samples(static_cast<std::size_t>(info.frames * info.channels));
    samples.resize(static_cast<std::size_t>(sf_readf_double(file, samples.data(), info.frames) *
                                            info.channels));
    sf_close(file);
    return samples;
}

TEST_F(Measure, SecondPassReadsExactlyWhatTheDecoderGave) {
    // Compressed sources are decoded once and the second pass reads a spill file instead; plain
    // PCM is read twice. Either way the second pass must see the very same samples.
    struct sample {
        std::string name;
        int format;
        bool spilled;
    };
    const std::vector<sample> samples{
        {"24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, true},
        {"16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
        {"8.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, true},
        // Apple Lossless at 32 bits carries more precision than a float holds.
        {"32.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_32, true},
        {"24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, false},
    };
    for (const auto& [name, format, spilled] : samples) {
        // 40000 frames: two full blocks and a partial one.
        write_test_audio(files / name, {{0.7, 997.0, 0.01}, {0.3, 3001.0, -0.02}}, 1.0, 40000,
                         format);
        const std::vector<double> decoded = decode_whole_file(files / name);
        audio_reader audio = open_audio_file(files / name);
        const signal_stats stats = scan_audio(audio);
        EXPECT_EQ(stats.frames * 2, static_cast<std::int64_t>(decoded.size())) << name;
        EXPECT_EQ(testing::count_open_files_in(temp.path.string()), spilled ? 1 : 0) << name;

        rewind_signal(audio);
        std::vector<double> again(decoded.size() + 2);
        std::size_t filled = 0;
        while (const std::int64_t got =
                   read_signal_block(audio, again.data() + filled, (again.size() - filled) / 2)) {
            filled += static_cast<std::size_t>(got) * 2;
        }
        again.resize(filled);
        EXPECT_TRUE(again == decoded) << name;

        discard_spill(audio);
        close_audio_reader(audio);
        EXPECT_TRUE(testing::list_folder(temp.path.string()).empty()) << name;
    }
}

#ifndef _WIN32  // a shell-script stand-in and a file-size limit: POSIX tests
// Writes the signal to a WAV file the way the intermediate file was written before
// FFmpeg read it from a pipe: libsndfile's RF64 writer with downgrade and clipping.
void write_intermediate_file(const std::string& source, const std::string& target, bool as_float) {
    audio_reader audio = open_audio_file(source);
    const signal_stats stats = scan_audio(audio);
    SF_INFO info{};
    info.samplerate = audio.sample_rate;
    info.channels = audio.channels;
    info.format = SF_FORMAT_RF64 | (as_float ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    sound_file writer(open_sound_file(target, SFM_WRITE, &info));
    ASSERT_TRUE(writer) << sf_strerror(nullptr);
    sf_command(writer.get(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    sf_command(writer.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    stream_signal(audio, stats, {[&](const double* block, std::int64_t frames) {
                      return sf_writef_double(writer.get(), block, frames) == frames;
                  }});
    ASSERT_EQ(sf_close(writer.release()), 0);
    // libsndfile writes its own default mask for the channel count; the stream carries the
    // source's, which is what FFmpeg must see to weigh the channels as it weighs the source.
    std::string bytes = testing::read_text_file(target);
    constexpr std::size_t mask_offset = 72;  // RIFF, JUNK, then the extensible fmt chunk's mask
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[mask_offset + i] = static_cast<char>((audio.channel_mask >> (8 * i)) & 0xFF);
    }
    testing::write_text_file(target, bytes);
    close_audio_reader(audio);
}

TEST_F(Measure, StreamHoldsTheBytesOfTheIntermediateFileAndMeasuresTheSame) {
    // A stand-in FFmpeg keeps a copy of the stream it scans and, once the stream has ended, what
    // lies in the temporary directory; the real FFmpeg does the scan.
    const std::string bin = files / "bin";
    fs::create_directory(bin);
    const std::string real = testing::find_program("ffmpeg");
    testing::write_script(bin + "/ffmpeg",
                          "for a; do [ \"$a\" = pipe:0 ] && streamed=1; done\n"
                          "[ -z \"$streamed\" ] && exec '" +
                              real +
                              "' \"$@\"\n"
                              "tee \"$CAPTURE\" | '" +
                              real +
                              "' \"$@\"\n"
                              "status=$?\n"
                              "ls \"$TMPDIR\" > \"$CAPTURE.left\"\n"
                              "exit $status\n");
    const testing::scoped_env path{"PATH", bin + ":" + std::getenv("PATH")};
    const testing::scoped_env capture{"CAPTURE", files / "stream"};

    struct sample {
        std::string name;
        std::vector<channel_signal> channels;
        int sample_rate;
        int format;
        bool float_stream;
    };
    const int wav = SF_FORMAT_WAV;
    const int flac = SF_FORMAT_FLAC;
    const std::vector<channel_signal> surround{{0.5, 440.0, 0.01}, {0.4, 550.0, -0.02},
                                               {0.3, 660.0},       {0.2, 50.0},
                                               {0.25, 880.0},      {0.35, 990.0, 0.03}};
    const std::vector<sample> samples{
        {"mono-16.wav", {{0.7, 997.0, 0.05}}, 44100, wav | SF_FORMAT_PCM_16, false},
        {"stereo-24.flac",
         {{0.9, 440.0, 0.05}, {0.5, 1234.0, -0.01}},
         48000,
         flac | SF_FORMAT_PCM_24,
         true},
        {"surround-24.wav", surround, 48000, wav | SF_FORMAT_PCM_24, true},
        {"stereo-8.wav", {{0.6, 300.0, 0.1}, {0.6, 301.0}}, 44100, wav | SF_FORMAT_PCM_U8, false},
        {"stereo-96k.flac",
         {{0.5, 15000.0}, {0.5, 200.0, 0.02}},
         96000,
         flac | SF_FORMAT_PCM_16,
         false},
        // Sources of more than 16 bits go as floats, so that nothing of a quiet one is lost;
        // samples just past full scale stay as they are.
        {"float.wav", {{0.8, 1000.0, -0.1}, {0.3, 2000.0}}, 96000, wav | SF_FORMAT_FLOAT, true},
        {"clipped.wav", {{1.0, 1000.0, 0.00002}, {1.0, 500.0}}, 48000, wav | SF_FORMAT_FLOAT, true},
        {"overs.wav", {{1.4, 1000.0, 0.2}, {0.5, 700.0}}, 48000, wav | SF_FORMAT_FLOAT, true},
    };
    for (const auto& [name, channels, sample_rate, format, float_stream] : samples) {
        SCOPED_TRACE(name);
        write_test_audio(files / name, channels, 1.3, sample_rate, format);
        const std::string reference = files / ("reference-" + name + ".wav");
        write_intermediate_file(files / name, reference, float_stream);

        const auto streamed = measure(files / name);
        ASSERT_TRUE(streamed);
        EXPECT_TRUE(testing::read_text_file(files / "stream") == testing::read_text_file(reference))
            << "the stream differs from the intermediate file";
        EXPECT_EQ(testing::read_text_file(files / "stream.left"), "");

        // The very figures of FFmpeg's scan of that file.
        const testing::ffmpeg_scan scanned = testing::scan_with_ffmpeg(reference);
        using testing::scan_figure;
        EXPECT_TRUE(testing::agrees_with_ffmpeg(streamed->lufs, scanned,
                                                scan_figure::integrated_lufs, 0.0));
        EXPECT_TRUE(testing::agrees_with_ffmpeg(streamed->true_peak_db, scanned,
                                                scan_figure::true_peak_dbtp, 0.0));
        EXPECT_TRUE(testing::agrees_with_ffmpeg(streamed->lra, scanned,
                                                scan_figure::loudness_range_lu, 0.0));
    }
}

// Makes writing any file beyond `bytes` fail (EFBIG) for the life of the object.
struct scoped_file_size_limit {
    rlimit old_limit{};
    sighandler_t old_handler;
    explicit scoped_file_size_limit(rlim_t bytes) {
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_limit);
        rlimit limit = old_limit;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    scoped_file_size_limit(const scoped_file_size_limit&) = delete;
    scoped_file_size_limit& operator=(const scoped_file_size_limit&) = delete;
    ~scoped_file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
    }
};

TEST_F(Measure, SpillThatDoesNotFitCostsASecondDecodeNotTheMeasurement) {
    const std::vector<channel_signal> signal{{0.8, 440.0, 0.02}, {0.4, 660.0}};
    write_test_audio(files / "a.flac", signal, 1.0, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    write_test_audio(files / "a.wav", signal, 1.0, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const auto wav = measure(files / "a.wav");
    // The float spill of one second of stereo needs 384 KB, the 16-bit intermediate 192 KB.
    const scoped_file_size_limit limit(300 * 1024);
    const auto flac = measure(files / "a.flac");
    ASSERT_TRUE(wav && flac);
    EXPECT_EQ(flac->rms_db, wav->rms_db);
    EXPECT_EQ(flac->lufs, wav->lufs);
    EXPECT_EQ(flac->true_peak_db, wav->true_peak_db);
    EXPECT_EQ(flac->lra, wav->lra);
}
#endif

}  // namespace
}  // namespace sonquill

namespace sonquill {
namespace {

// Encodes a generated WAV to AAC with the real FFmpeg.
void encode_aac(const std::string& wav, const std::string& output, const char* container) {
    const auto result = run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav, "-c:a",
                                     "aac", "-b:a", "192k", "-f", container, output},
                                    std::chrono::seconds(60));
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
}

TEST_F(Measure, AacFilesAreDecodedThroughFfmpeg) {
    const double amplitude = std::pow(10.0, -10.0 / 20.0);
    write_test_audio(files / "source-stereo.wav", {{amplitude}, {amplitude}}, 4.0, 44100);
    write_test_audio(files / "source-mono.wav", {{amplitude}}, 4.0, 44100);
    encode_aac(files / "source-stereo.wav", files / "stereo.M4A", "ipod");
    encode_aac(files / "source-mono.wav", files / "mono.m4a", "ipod");
    // libsndfile cannot read AAC, so a .wav holding it also takes the FFmpeg route.
    encode_aac(files / "source-stereo.wav", files / "aac-inside.wav", "adts");

    const auto source = measure(files / "source-stereo.wav");
    ASSERT_TRUE(source);
    for (const char* name : {"stereo.M4A", "aac-inside.wav"}) {
        const auto decoded = measure(files / name);
        ASSERT_TRUE(decoded) << name;
        EXPECT_NEAR(decoded->rms_db, source->rms_db, 0.3) << name;
        EXPECT_NEAR(decoded->lufs, source->lufs, 0.3) << name;
        EXPECT_NEAR(decoded->true_peak_db, source->true_peak_db, 0.5) << name;
    }
    // A mono source stays one channel: no upmix lowers its level.
    const auto mono = measure(files / "mono.m4a");
    ASSERT_TRUE(mono);
    EXPECT_NEAR(mono->rms_db, source->rms_db, 0.3);
}

TEST_F(Measure, UnreadableFileFailsWithTheChainedConversionMessage) {
    testing::write_text_file(files / "text.wav", "this is not audio\n");
    std::string report;
    EXPECT_FALSE(measure(files / "text.wav", &report));
    const std::string prefix = "Error: Failed to process " + (files / "text.wav") +
                               " - Failed to load audio with FFmpeg: FFmpeg conversion failed: ";
    EXPECT_TRUE(report.starts_with(prefix)) << report;
    // FFmpeg's whole standard error follows: its banner and its complaint about the input.
    EXPECT_NE(report.find("ffmpeg version"), std::string::npos) << report;
    EXPECT_NE(report.find("Invalid data found when processing input"), std::string::npos) << report;
}

TEST_F(Measure, ProtocolLikeNamesAreReadAsFiles) {
#ifdef _WIN32
    GTEST_SKIP() << "a colon cannot stand in a Windows file name";
#endif
    // Without the "file:" prefix FFmpeg would read "pipe:1.m4a" from descriptor 1.
    write_test_audio(files / "source.wav", {{0.5}, {0.5}}, 2.0);
    encode_aac(files / "source.wav", files / "pipe:1.m4a", "ipod");
    const fs::path previous = fs::current_path();
    fs::current_path(files.path);
    const auto result = measure("pipe:1.m4a");
    fs::current_path(previous);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->file, "pipe:1.m4a");
}

}  // namespace
}  // namespace sonquill
