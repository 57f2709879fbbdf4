// The FFmpeg route: sources measured as FFmpeg measures them, damaged files failed with where
// decoding stopped, and time limits that end a stalled FFmpeg but never a slow, busy one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "measure/analyze.h"
#include "measure/audio.h"
#include "measure/ffmpeg_decode.h"
#include "os/process.h"
#include "test_support.h"

namespace sonquill {
namespace {

using testing::channel_signal;
using testing::scoped_temp_dir;
using testing::write_test_audio;
namespace fs = std::filesystem;

struct FfmpegDecode : testing::measure_fixture {
    file_outcome measure(const std::string& path) {
        return measure_file_outcome(path, true);
    }

    // Runs the real FFmpeg on generated material; `args` follow "-nostdin -v error -y".
    void run_ffmpeg_tool(std::vector<std::string> args) {
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
        const process_output result = run_process(args, std::chrono::seconds(120));
        ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    }
};

// The figures of a measurement against FFmpeg's scan of the file's first audio stream.
void expect_agrees_with_ffmpeg(const file_outcome& outcome, const std::string& path) {
    const testing::ffmpeg_scan reference = testing::scan_with_ffmpeg(path, "[0:a:0]");
    using testing::scan_figure;
    EXPECT_TRUE(testing::agrees_with_ffmpeg(outcome.result->lufs, reference,
                                            scan_figure::integrated_lufs, 0.1));
    EXPECT_TRUE(testing::agrees_with_ffmpeg(outcome.result->true_peak_db, reference,
                                            scan_figure::true_peak_dbtp, 0.2));
    EXPECT_TRUE(testing::agrees_with_ffmpeg(outcome.result->lra, reference,
                                            scan_figure::loudness_range_lu, 0.2));
    EXPECT_TRUE(testing::agrees_with_ffmpeg(outcome.profile->sample_peak_dbfs, reference,
                                            scan_figure::sample_peak_dbfs, 0.1));
}

TEST_F(FfmpegDecode, SourcesMeasureAsFfmpegMeasuresThem) {
    // Pink noise that swells and fades, different on each channel, so that every channel's weight
    // and the loudness range count.
    const auto noise = [](int channels, int rate) {
        std::string graph;
        std::string inputs;
        for (int c = 0; c < channels; ++c) {
            graph += fmt::format(
                "anoisesrc=color=pink:sample_rate={}:amplitude=0.3:seed={}:duration=8,"
                "volume='0.3+0.7*abs(sin(PI*t/{}))':eval=frame[n{}];",
                rate, c + 1, c + 3, c);
            inputs += fmt::format("[n{}]", c);
        }
        return fmt::format("{}{}join=inputs={}:channel_layout={}", graph, inputs, channels,
                           channels == 2 ? "stereo" : "5.1");
    };
    struct source {
        std::string name;
        std::string graph;  // FFmpeg's filter graph making the signal
        std::vector<std::string> codec;
    };
    const std::vector<std::string> aac{"-c:a", "aac", "-b:a", "384k"};
    const std::vector<source> sources{
        {"mono.m4a", "sine=frequency=997:sample_rate=48000:duration=8,volume=0.99", aac},
        {"stereo.m4a", noise(2, 48000), aac},
        {"surround.m4a", noise(6, 48000), aac},
        // Full-scale square waves: AAC's decoded peaks go well above full scale.
        {"overs.m4a",
         "aevalsrc=exprs='if(lt(mod(t*441\\,1)\\,0.5)\\,1\\,-1)|if(lt(mod(t*331\\,1)\\,0.5)\\,1\\,-"
         "1)'"
         ":sample_rate=48000:duration=8",
         aac},
        {"surround.flac", noise(6, 48000), {"-c:a", "flac", "-sample_fmt", "s32"}},
        {"cd-rate.m4a", noise(2, 44100), aac},
    };
    for (const source& s : sources) {
        SCOPED_TRACE(s.name);
        std::vector<std::string> args{"-f", "lavfi", "-i", s.graph};
        args.insert(args.end(), s.codec.begin(), s.codec.end());
        args.push_back(files / s.name);
        run_ffmpeg_tool(args);
        const file_outcome outcome = measure(files / s.name);
        ASSERT_TRUE(outcome.result) << outcome.error;
        ASSERT_TRUE(outcome.profile);
        expect_agrees_with_ffmpeg(outcome, files / s.name);
    }
}

TEST_F(FfmpegDecode, TruePeakIsTheFilesOwnWhateverItsDcOffset) {
    // Pink noise that swells and fades, with a constant offset added to each channel: the true
    // peak is the signal's as the file holds it, as FFmpeg's scan of the file finds it, and never
    // below the sample peak; K-weighting ignores the offset, so loudness and its range stay
    // FFmpeg's too.
    struct source {
        std::string name;
        double left_offset;
        double right_offset;
    };
    const std::vector<source> sources{
        {"no-dc.wav", 0.0, 0.0},
        {"tape-transfer.flac", 0.12, 0.12},
        {"dc.wav", 0.35, 0.35},
        {"dc-left.wav", 0.35, 0.0},
    };
    for (const source& s : sources) {
        SCOPED_TRACE(s.name);
        run_ffmpeg_tool(
            {"-f", "lavfi", "-i",
             "anoisesrc=color=pink:sample_rate=48000:amplitude=0.15:duration=10:seed=3,"
             "volume='0.4+0.6*abs(sin(PI*t/7))':eval=frame,aformat=channel_layouts=stereo",
             "-af",
             fmt::format("aeval='val(0)+{}|val(1)+{}':c=same", s.left_offset, s.right_offset),
             "-c:a", s.name.ends_with(".flac") ? "flac" : "pcm_s24le", "-sample_fmt", "s32",
             files / s.name});
        const file_outcome outcome = measure(files / s.name);
        ASSERT_TRUE(outcome.result) << outcome.error;
        ASSERT_TRUE(outcome.profile);
        expect_agrees_with_ffmpeg(outcome, files / s.name);
        EXPECT_GE(outcome.result->true_peak_db, outcome.profile->sample_peak_dbfs);
        ASSERT_EQ(outcome.result->dc_offset.size(), 2u);
        EXPECT_NEAR(outcome.result->dc_offset[0], s.left_offset, 0.005);
        EXPECT_NEAR(outcome.result->dc_offset[1], s.right_offset, 0.005);
    }
}

void cut_file(const std::string& from, const std::string& to, std::uintmax_t bytes) {
    std::ifstream in(from, std::ios::binary);
    std::string contents(bytes, '\0');
    in.read(contents.data(), static_cast<std::streamsize>(bytes));
    std::ofstream(to, std::ios::binary).write(contents.data(), in.gcount());
}

TEST_F(FfmpegDecode, DamagedFilesFailWithWhereDecodingStopped) {
    const std::string noise = "anoisesrc=color=pink:sample_rate=48000:amplitude=0.3:duration=20";
    run_ffmpeg_tool({"-f", "lavfi", "-i", noise, "-ac", "2", files / "whole.flac"});
    run_ffmpeg_tool({"-f", "lavfi", "-i", noise, "-ac", "2", "-c:a", "aac", "-b:a", "192k",
                     "-movflags", "+faststart", files / "whole.m4a"});
    run_ffmpeg_tool({"-f", "lavfi", "-i", noise, "-ac", "2", "-c:a", "aac", "-b:a", "192k",
                     files / "index-last.m4a"});
    write_test_audio(files / "whole.wav", {{0.5}}, 10.0);  // 16-bit mono: a 44-byte header
    write_test_audio(files / "empty.wav", {{0.5}, {0.5}}, 0.0);
    // 24-bit stereo as FFmpeg and most editors write it (WAVE_FORMAT_EXTENSIBLE), and the two
    // containers of files past 4 GB: RF64 (a .wav) and Wave64; and AIFF.
    for (const auto& [name, container] :
         {std::pair{"extensible.wav", SF_FORMAT_WAVEX}, std::pair{"rf64.wav", SF_FORMAT_RF64},
          std::pair{"wave64.w64", SF_FORMAT_W64}, std::pair{"aiff.aiff", SF_FORMAT_AIFF}}) {
        write_test_audio(files / ("whole-" + std::string(name)), {{0.5}, {0.5}}, 10.0, 48000,
                         container | SF_FORMAT_PCM_24);
        cut_file(files / ("whole-" + std::string(name)), files / ("cut-" + std::string(name)),
                 fs::file_size(files / ("whole-" + std::string(name))) / 2);
    }
    const auto cut_to_third = [&](const std::string& name) {
        cut_file(files / ("whole" + name), files / ("cut" + name),
                 fs::file_size(files / ("whole" + name)) / 3);
    };
    cut_to_third(".flac");
    cut_to_third(".m4a");
    cut_file(files / "whole.wav", files / "cut.wav", 44 + 5 * 48000 * 2);
    cut_file(files / "index-last.m4a", files / "no-index.m4a",
             fs::file_size(files / "index-last.m4a") / 2);

    const struct {
        std::string name;
        std::string message;  // a pattern for the whole message
    } cases[] = {
        {"cut.flac",
         R"(Decoding stopped at 0:0\d\.\d of 0:20: Invalid data found when processing input)"},
        {"cut.m4a",
         R"(Decoding stopped at 0:0\d\.\d of 0:20: Invalid data found when processing input)"},
        {"cut.wav",
         R"(Decoding stopped at 0:05\.0 of 0:10: the file ends before the length its header )"
         R"(declares)"},
        {"cut-extensible.wav",
         R"(Decoding stopped at 0:0\d\.\d of 0:10: the file ends before the length its header )"
         R"(declares)"},
        {"cut-rf64.wav",
         R"(Decoding stopped at 0:0\d\.\d of 0:10: the file ends before the length its header )"
         R"(declares)"},
        {"cut-wave64.w64",
         R"(Decoding stopped at 0:0\d\.\d of 0:10: the file ends before the length its header )"
         R"(declares)"},
        {"cut-aiff.aiff",
         R"(Decoding stopped at 0:0\d\.\d of 0:10: the file ends before the length its header )"
         R"(declares)"},
        {"empty.wav", "No audio samples in the file"},
        // With its index cut off, nothing of the file decodes at all.
        {"no-index.m4a",
         R"(Failed to load audio with FFmpeg: FFmpeg conversion failed: [\s\S]*moov atom not )"
         R"(found[\s\S]*)"},
    };
    for (const auto& c : cases) {
        const file_outcome outcome = measure(files / c.name);
        EXPECT_FALSE(outcome.result) << c.name;
        EXPECT_TRUE(std::regex_match(outcome.error, std::regex(c.message)))
            << c.name << ": " << outcome.error;
    }
}

TEST_F(FfmpegDecode, CutShortContainersFailAndWholeOnesAreMeasured) {
    // A film's picture beside its sound where the container is one for films, so that the
    // container's length is the picture's as much as the sound's. Each is measured whole, and cut
    // to half and to three quarters of its bytes, as a copy that stopped part-way would be.
    const std::string sound = "anoisesrc=color=pink:sample_rate=48000:amplitude=0.3:duration=12";
    const std::string picture = "testsrc=size=160x120:rate=25:duration=12";
    const std::vector<std::string> h264{"-c:v", "libx264", "-preset", "ultrafast"};
    struct container {
        std::string name;
        std::vector<std::string> codecs;  // after the inputs; the picture is input 1
        std::string cut_message;          // a pattern for both cut copies' whole message
    };
    const std::string stopped = R"(Decoding stopped at 0:0\d\.\d of 0:12: .+)";
    // An index at the end, cut off with the rest: nothing of the file can be read.
    const std::string no_index = R"(Failed to load audio with FFmpeg: [\s\S]*moov atom not found)"
                                 R"([\s\S]*)";
    const auto film = [&](std::vector<std::string> video, std::vector<std::string> audio) {
        std::vector<std::string> codecs{"-map", "1:v", "-map", "0:a"};
        codecs.insert(codecs.end(), video.begin(), video.end());
        codecs.insert(codecs.end(), audio.begin(), audio.end());
        return codecs;
    };
    const std::vector<std::string> pcm{"-c:a", "pcm_s16le"};
    const std::vector<std::string> aac{"-c:a", "aac", "-b:a", "128k"};
    const std::vector<std::string> faststart{"-movflags", "+faststart"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<container> containers{
        {"film.mov", film(h264, pcm), no_index},
        {"film-faststart.mov", with(film(h264, pcm), faststart), stopped},
        {"film.mp4", film(h264, aac), no_index},
        {"film-faststart.mp4", with(film(h264, aac), faststart), stopped},
        {"sound.mp4", with({"-map", "0:a"}, with(aac, faststart)), stopped},
        {"film.mkv", film(h264, {"-c:a", "flac"}), stopped},
        {"film.webm",
         film({"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8"}, {"-c:a", "libopus"}),
         stopped},
        {"film.mxf", film({"-c:v", "mpeg2video"}, pcm), stopped},
        // AVI's index is at its end: FFmpeg takes the length of what is left as the declared one.
        {"film.avi", film({"-c:v", "mpeg4"}, pcm),
         R"(Decoding stopped at 0:0\d\.\d of 0:\d\d(\.\d)?: .+)"},
    };
    for (const container& c : containers) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-f", "lavfi", "-i", sound, "-f", "lavfi", "-i", picture};
        args.insert(args.end(), c.codecs.begin(), c.codecs.end());
        args.push_back(files / c.name);
        run_ffmpeg_tool(args);
        const file_outcome whole = measure(files / c.name);
        ASSERT_TRUE(whole.result) << whole.error;
        EXPECT_NEAR(whole.result->duration_seconds, 12.0, 0.1);
        for (const int percent : {50, 75}) {
            const std::string cut = files / (std::to_string(percent) + "-" + c.name);
            cut_file(files / c.name, cut, fs::file_size(files / c.name) * percent / 100);
            const file_outcome outcome = measure(cut);
            EXPECT_FALSE(outcome.result) << percent << " %";
            EXPECT_TRUE(std::regex_match(outcome.error, std::regex(c.cut_message)))
                << percent << " %: " << outcome.error;
        }
    }
}

TEST_F(FfmpegDecode, DamageInTheMiddleFailsWithWhereItBegins) {
    // Garbage written over a stretch of a FLAC file a third of the way in: its decoders skip to
    // the next good frame and go on, so the file decodes to nearly its length, but it is not the
    // file that was made. It fails with where the damage begins, not where decoding ended.
    run_ffmpeg_tool({"-f", "lavfi", "-i",
                     "anoisesrc=color=pink:sample_rate=48000:amplitude=0.3:duration=30", "-ac", "2",
                     files / "damaged.flac"});
    const std::string path = files / "damaged.flac";
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(fs::file_size(path) / 3));
    std::string garbage(20000, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<char>((i * 7919 + i / 13) % 251);
    }
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    file.close();
    const file_outcome outcome = measure(path);
    EXPECT_FALSE(outcome.result);
    EXPECT_TRUE(std::regex_match(outcome.error, std::regex(R"(Damaged data at 0:(09|10|11)\.\d of )"
                                                           R"(0:30: .+)")))
        << outcome.error;
}

TEST_F(FfmpegDecode, HeadersWrittenToAPipeWithoutSizesAreNoDamage) {
    // A writer on a pipe cannot go back to fill in the sizes: WAV's stay all bits set, Wave64's
    // a negative number. Nothing is missing from such a file; FFmpeg's scan of the same signal
    // written to a file is the reference, since FFmpeg does not read the Wave64 one back.
    const std::string source =
        "anoisesrc=color=pink:sample_rate=48000:amplitude=0.3:duration=5:seed=7";
    for (const std::string format : {"wav", "w64"}) {
        const std::vector<std::string> encode{"-f", "lavfi", "-i",        source, "-ac",
                                              "2",  "-c:a",  "pcm_s24le", "-f",   format};
        std::vector<std::string> to_pipe{"ffmpeg", "-nostdin", "-v", "error"};
        to_pipe.insert(to_pipe.end(), encode.begin(), encode.end());
        to_pipe.push_back("pipe:1");
        const process_output piped = run_process(to_pipe, std::chrono::seconds(120));
        ASSERT_EQ(piped.exit_status, 0) << piped.standard_error;
        const std::string path = files / ("piped." + format);
        std::ofstream(path, std::ios::binary) << piped.standard_output;
        std::vector<std::string> to_file = encode;
        to_file.push_back(files / ("whole." + format));
        run_ffmpeg_tool(to_file);
        const file_outcome outcome = measure(path);
        ASSERT_TRUE(outcome.result) << format << ": " << outcome.error;
        EXPECT_TRUE(testing::agrees_with_ffmpeg(
            outcome.result->lufs, testing::scan_with_ffmpeg(files / ("whole." + format)),
            testing::scan_figure::integrated_lufs, 0.1));
    }
}

TEST_F(FfmpegDecode, MissingTemporaryFolderCostsASecondDecodeNotTheMeasurement) {
    run_ffmpeg_tool({"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.3:duration=3", "-ac",
                     "2", "-c:a", "aac", files / "a.m4a"});
    write_test_audio(files / "a.flac", {{0.8, 440.0, 0.02}, {0.4, 660.0}}, 3.0, 48000,
                     SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    for (const std::string name : {"a.m4a", "a.flac"}) {
        const file_outcome spilled = measure(files / name);
        const testing::scoped_env missing_tmpdir("TMPDIR", files / "missing");
        const testing::scoped_env missing_tmp("TMP", files / "missing");
        // Not through measure(): capturing standard error needs a temporary file of its own.
        const file_outcome decoded_twice = analyze_audio_file(files / name, {}, {.profile = true});
        ASSERT_TRUE(spilled.result && decoded_twice.result) << name << decoded_twice.error;
        EXPECT_TRUE(*decoded_twice.result == *spilled.result) << name;
    }
}

#ifndef _WIN32  // shell-script stand-ins and process ids
TEST_F(FfmpegDecode, StalledFfmpegIsEndedAndASlowBusyOneIsNot) {
    // A stand-in answers for the decode (its output is "pipe:1") or the scan (its input is
    // "pipe:0") as the case says, and hands everything else to the real FFmpeg. Stalled stand-ins
    // note their process ids, to check that they were ended.
    const std::string bin = files / "bin";
    fs::create_directory(bin);
    const testing::scoped_env real("REAL_FFMPEG", testing::find_program("ffmpeg"));
    const testing::scoped_env hung("HUNG", bin + "/hung");
    const testing::scoped_env path("PATH", bin + ":" + std::getenv("PATH"));
    // 20 s of 16-bit stereo is a 3.8 MB stream into the scan, more than its pipe holds; its decode
    // to floats is 7.7 MB.
    write_test_audio(files / "a.wav", {{0.5, 440.0}, {0.3, 550.0}}, 20.0);
    const testing::scoped_env decoded("DECODED", files / "decoded.wav");
    run_ffmpeg_tool(
        {"-i", files / "a.wav", "-c:a", "pcm_f32le", "-f", "wav", files / "decoded.wav"});

    const std::string real_ffmpeg = "exec \"$REAL_FFMPEG\" \"$@\"";
    const std::string stall = "echo $$ >> \"$HUNG\"; exec sleep 300";
    // Steady progress for longer than the slow cases' limit, twelve steps 0.25 s apart (3 s in
    // all) against a limit of 2 s: chunks of output, or input taken with a line of output for
    // each, as FFmpeg's frame log writes. A stall is proved against a limit of 1 s, which only a
    // stand-in that stopped reaches; so no verdict hangs on how promptly a busy machine runs the
    // children.
    const std::string slow_decode =
        "size=$(wc -c < \"$DECODED\"); at=0\n"
        "while [ $at -lt $size ]; do\n"
        "  dd if=\"$DECODED\" bs=655360 skip=$((at / 655360)) count=1 2>/dev/null; sleep 0.25\n"
        "  at=$((at + 655360))\n"
        "done";
    const std::string slow_scan =
        "while [ \"$(head -c 327680 | wc -c)\" -gt 0 ]; do echo frame >&2; sleep 0.25; done\n"
        "printf 'I: -20.0 LUFS\\nLRA: 1.0 LU\\nPeak: -3.0 dBFS\\n' >&2";
    const struct {
        std::string name;
        std::string decode;
        std::string scan;
        std::string failure;  // the start of the message; empty when the file is measured
    } cases[] = {
        {"decode writes nothing", stall, real_ffmpeg,
         "Failed to load audio with FFmpeg: Command timed out after 1 seconds: ffmpeg -nostats "
         "-protocol_whitelist file,pipe -format_whitelist "},
        {"decode stops writing", "head -c 1000000 \"$DECODED\"; " + stall, real_ffmpeg,
         "Failed to load audio with FFmpeg: Command timed out after 1 seconds: ffmpeg -nostats "
         "-protocol_whitelist file,pipe -format_whitelist "},
        {"scan reads nothing", real_ffmpeg, stall,
         "FFmpeg measurement failed: Command timed out after 1 seconds: ffmpeg -f wav "
         "-probesize 32 -max_size 262144 -i pipe:0 "},
        {"scan stops reading", real_ffmpeg, "head -c 500000 > /dev/null; " + stall,
         "FFmpeg measurement failed: Command timed out after 1 seconds: ffmpeg -f wav "
         "-probesize 32 -max_size 262144 -i pipe:0 "},
        {"slow decode", slow_decode, real_ffmpeg, ""},
        {"slow scan", real_ffmpeg, slow_scan, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_script(bin + "/ffmpeg",
                              "for a in \"$@\"; do\n"
                              "  [ \"$a\" = pipe:1 ] && { " +
                                  c.decode +
                                  "\n exit 0; }\n"
                                  "  [ \"$a\" = pipe:0 ] && { " +
                                  c.scan +
                                  "\n exit 0; }\n"
                                  "done\n" +
                                  real_ffmpeg + "\n");
        fs::remove(bin + "/hung");
        const auto limit = std::chrono::seconds(c.failure.empty() ? 2 : 1);
        std::string failure;
        try {
            audio_reader audio = c.decode == real_ffmpeg
                                     ? open_audio_file(files / "a.wav")
                                     : load_audio_with_ffmpeg(files / "a.wav", limit);
            fed_process scan = start_loudness_scan_ffmpeg(limit);
            const signal_stats stats = scan_audio(audio);
            EXPECT_EQ(stats.frames, 20 * 48000);
            calculate_all_metrics_ffmpeg(audio, stats, scan);
            close_audio_reader(audio);
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
        EXPECT_TRUE(c.failure.empty() ? failure.empty() : failure.starts_with(c.failure))
            << failure;
        EXPECT_TRUE(testing::list_folder(temp.path.string()).empty()) << "temporary file left";
        if (!c.failure.empty()) {
            for (const auto& pid : testing::split_lines(testing::read_text_file(bin + "/hung"))) {
                EXPECT_FALSE(testing::process_exists(std::stoi(pid))) << "FFmpeg left running";
            }
        }
    }
}
#endif

}  // namespace
}  // namespace sonquill
