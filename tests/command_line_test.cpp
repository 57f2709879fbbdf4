#include <gtest/gtest.h>

#include <functional>

#include "run/command_line.h"
#include "test_support.h"

namespace sonquill {
namespace {

// The usage error an outcome holds, if any.
template <class T>
std::optional<std::string> get_error(const expected<T, std::string>& outcome) {
    return outcome ? std::nullopt : std::optional<std::string>(outcome.error());
}

TEST(CommandLine, AcceptedForms) {
    struct sample {
        std::vector<std::string> args;
        std::vector<std::string> paths;
        std::optional<std::int64_t> cores;
    };
    const std::vector<sample> samples{
        {{}, {}, std::nullopt},
        {{"a.wav", "dir"}, {"a.wav", "dir"}, std::nullopt},
        {{"--cores", "4", "a.wav"}, {"a.wav"}, 4},
        {{"a.wav", "--cores=2"}, {"a.wav"}, 2},
        {{"--co", "3"}, {}, 3},
        {{"--c=3"}, {}, 3},
        {{"--cores", "-3"}, {}, -3},
        {{"--cores", "+2"}, {}, 2},
        {{"--cores", "0"}, {}, 0},
        {{"--cores", "99999999999999999999999"}, {}, INT64_MAX},
        {{"--cores", "2", "--", "-dash.wav", "--cores"}, {"-dash.wav", "--cores"}, 2},
        {{"-", "-5"}, {"-", "-5"}, std::nullopt},
        {{""}, {""}, std::nullopt},
    };
    for (const auto& [args, paths, cores] : samples) {
        const auto outcome = parse_command_line(args);
        ASSERT_TRUE(outcome) << ::testing::PrintToString(args) << ": " << outcome.error();
        EXPECT_EQ(outcome->paths, paths) << ::testing::PrintToString(args);
        EXPECT_EQ(outcome->cores, cores) << ::testing::PrintToString(args);
    }
}

TEST(CommandLine, UsageErrors) {
    const std::vector<std::vector<std::string>> samples{
        {"--cores"},
        {"--cores", "two"},
        {"--cores", "2.5"},
        {"--cores="},
        {"--cores", "--"},
        {"a.wav", "--cores", "2", "b.wav"},
        {"--verbose"},
        {"-x"},
        {"--", "a.wav", "--cores"},
    };
    for (const auto& args : samples) {
        // The last case is fine: after "--" everything is a path.
        const bool expect_error = args.front() != "--";
        EXPECT_EQ(get_error(parse_command_line(args)).has_value(), expect_error)
            << ::testing::PrintToString(args);
    }
}

TEST(CommandLine, HelpWins) {
    EXPECT_TRUE(parse_command_line({"-h"}).value().show_help);
    EXPECT_TRUE(parse_command_line({"a.wav", "--he"}).value().show_help);
    EXPECT_NE(get_help_text().find("Sonquill (WAV/FLAC/M4A - FFmpeg EBU R128 Compliant)"),
              std::string::npos);
    EXPECT_NE(get_help_text().find("Number of CPU cores to use (default: auto-detect, max 4)"),
              std::string::npos);
    EXPECT_NE(get_help_text().find("Audio file or folder paths"), std::string::npos);
}

// --report-charts takes none, failed or all; "--rep" still means --report, whose whole name
// begins the other's.
TEST(CommandLine, ReportChartsTakeTheirChoicesAndRepStaysReport) {
    const auto settings =
        parse_command_line({"--rep", "r.html", "--report-ch", "failed", "a.wav"}).value();
    EXPECT_EQ(settings.report_path, "r.html");
    EXPECT_EQ(settings.report_charts, "failed");
    EXPECT_FALSE(parse_command_line({"--report-charts", "some", "a.wav"}).has_value());
}

TEST(CommandLine, UsageAndHelpComeFromTheOptionTable) {
    EXPECT_EQ(get_usage_line(),
              "usage: sonquill [-h] [--version] [--cores CORES] [--recursive] [--csv FILE]\n"
              "                [--json FILE] [--report FILE] [--title TEXT]\n"
              "                [--report-charts WHICH] [--relative-paths] [--album]\n"
              "                [--target PRESET | --target-lufs LUFS] [--tolerance LU]\n"
              "                [--max-true-peak DBTP] [--max-short-term LUFS]\n"
              "                [--rms-range RANGE] [--max-sample-peak DBFS]\n"
              "                [--max-noise-floor DB] [--mp3-min-bit-rate KBPS]\n"
              "                [--mp3-constant-bit-rate] [--mp3-sample-rate HZ] [--mp3-mono]\n"
              "                [--log-dir DIR] [--update FILE] [--formats LIST] [--dual-mono]\n"
              "                [--streams SPEC] [--expect-silent CHANNELS] [--no-pause]\n"
              "                [--completion SHELL]\n"
              "                [paths ...]");
    const std::string help = get_help_text();
    EXPECT_TRUE(help.starts_with(get_usage_line() + "\n")) << help;
    for (const std::string_view expected : {
             "  -h, --help            show this help message and exit\n",
             "  --cores CORES         Number of CPU cores to use (default: auto-detect, max 4)\n",
             "  --max-short-term LUFS\n                        Short-term loudness limit",
             "  ebu-r128              -23.0 LUFS +/- 0.5 LU, true peak at most -1.0 dBTP\n",
             "  atsc-a85              -24.0 LUFS +/- 2.0 LU, true peak at most -2.0 dBTP\n",
         }) {
        EXPECT_NE(help.find(expected), std::string::npos) << expected << "\n---\n" << help;
    }
    // The same text with every run of spaces and line breaks made one space, for phrases that
    // may wrap.
    std::string flowing;
    for (const std::string& line : testing::split_lines(help)) {
        EXPECT_LE(line.size(), 80U) << line;
        for (const char c : line + ' ') {
            if (c != ' ' || (!flowing.empty() && flowing.back() != ' ')) {
                flowing += c;
            }
        }
    }
    for (const std::string_view expected : {
             "--target-lufs LUFS Judge every file against this integrated loudness instead, or "
             "with the acx preset as well (from -70 to 0)",
             "--tolerance LU Tolerance around --target-lufs (from 0 to 20, default: 1.0)",
             "--max-true-peak DBTP True-peak limit with --target-lufs (from -70 to 0, default: "
             "none)",
             "(choose from: ebu-r128, atsc-a85, streaming, podcast, ebu-r128-s1, "
             "ebu-r128-production, aes-td1008-speech, acx)",
             "acx loudness not judged, no true-peak limit, RMS -23.0 to -18.0 dB, sample peak at "
             "most -3.0 dBFS, noise floor at most -60.0 dB, MP3 files: bit rate at least 192 "
             "kbit/s, constant bit rate, 44100 Hz, mono",
             "ebu-r128-s1 -23.0 LUFS +/- 0.5 LU, true peak at most -1.0 dBTP, short-term "
             "loudness at most -18.0 LUFS",
             "ebu-r128-production -23.0 LUFS +/- 1.0 LU, true peak at most -1.0 dBTP",
             "aes-td1008-speech -18.0 LUFS +/- 2.0 LU, true peak at most -1.0 dBTP",
             "the program waits for Enter",
             "5 without a target: some file found could not be measured",
             "4 with a target: some file found misses it or could not be measured, no audio "
             "file was found",
             "--formats LIST Audio formats to look for: comma-separated extensions, or all "
             "(default: wav,flac,m4a)",
         }) {
        EXPECT_NE(flowing.find(expected), std::string::npos) << expected << "\n---\n" << help;
    }
}

TEST(CommandLine, VersionEndsParsingLikeHelp) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--vers"}, {"a.wav", "--version", "b.wav"}}) {
        const auto parsed = parse_command_line(args);
        ASSERT_TRUE(parsed) << ::testing::PrintToString(args);
        EXPECT_TRUE(parsed->show_version) << ::testing::PrintToString(args);
    }
    EXPECT_TRUE(get_error(parse_command_line({"--version=1"})));
}

TEST(CommandLine, CompletionNamesAShellAndEndsParsingLikeHelp) {
    const struct {
        std::vector<std::string> args;
        std::string shell;
    } samples[] = {
        {{"--completion", "bash"}, "bash"},
        {{"--completion=zsh"}, "zsh"},
        {{"--com", "fish"}, "fish"},
        {{"a.wav", "--completion", "powershell", "b.wav"}, "powershell"},
        {{"--completion", "bash", "--target", "podcast", "--tolerance", "1"}, "bash"},
    };
    for (const auto& [args, shell] : samples) {
        const auto parsed = parse_command_line(args);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->completion_shell, shell) << ::testing::PrintToString(args);
    }
    // "--co" and "--c" still mean --cores, as they did before --completion existed.
    EXPECT_EQ(parse_command_line({"--co", "2"}).value().cores, 2);
    EXPECT_EQ(parse_command_line({"--c", "3"}).value().cores, 3);
    EXPECT_EQ(get_error(parse_command_line({"--completion", "tcsh"})),
              "argument --completion: invalid choice: 'tcsh' (choose from 'bash', 'zsh', 'fish', "
              "'powershell')");
    EXPECT_EQ(get_error(parse_command_line({"--completion"})),
              "argument --completion: expected one argument");
}

TEST(CommandLine, ExportTargetAndSearchOptions) {
    struct sample {
        std::vector<std::string> args;
        command_line expected;
    };
    const auto with = [](auto change) {
        command_line settings;
        settings.paths = {"a.wav"};
        change(settings);
        return settings;
    };
    const std::vector<sample> samples{
        {{"--csv", "out.csv", "--json=out.json", "--recursive", "a.wav"}, with([](command_line& s) {
             s.csv_path = "out.csv";
             s.json_path = "out.json";
             s.recursive = true;
         })},
        {{"a.wav", "--cs", "c", "--js", "x", "--log-dir", "logs", "--rec", "--rep", "r.html",
          "--al"},
         with([](command_line& s) {
             s.album = true;
             s.csv_path = "c";
             s.json_path = "x";
             s.log_dir = "logs";
             s.recursive = true;
             s.report_path = "r.html";
         })},
        {{"--target", "atsc-a85", "a.wav"}, with([](command_line& s) {
             s.target = delivery_target{"atsc-a85", -24.0, 2.0, -2.0, {}, {}};
         })},
        {{"--target", "ebu-r128-s1", "a.wav"}, with([](command_line& s) {
             s.target = delivery_target{"ebu-r128-s1", -23.0, 0.5, -1.0, -18.0, {}};
         })},
        {{"--target-lufs", "-16", "a.wav"}, with([](command_line& s) {
             s.target = delivery_target{"custom", -16.0, 1.0, {}, {}, {}};
         })},
        {{"--target-l=-23.5", "--tol", "0.25", "--max-true-peak", "-1", "--max-sh", "-17.5",
          "a.wav"},
         with([](command_line& s) {
             s.target = delivery_target{"custom", -23.5, 0.25, -1.0, -17.5, {}};
         })},
        {{"--target-lufs", "-20", "--rms-range", "-23:-18", "--max-sample-peak", "-3",
          "--max-noise-floor=-60", "a.wav"},
         with([](command_line& s) {
             s.target = delivery_target{"custom", -20.0, 1.0, {}, {}, {-23.0, -18.0, -3.0, -60.0}};
             s.rms_range_given = "-23:-18";
             s.max_sample_peak = -3.0;
             s.max_noise_floor = -60.0;
         })},
        // A preset that judges no loudness, whose MP3 rules bring MP3 files into the search.
        {{"--target", "acx", "a.wav"}, with([](command_line& s) {
             s.target = delivery_target{"acx",
                                        std::nullopt,
                                        1.0,
                                        {},
                                        {},
                                        {-23.0, -18.0, -3.0, -60.0},
                                        {192, true, 44100, true}};
             s.formats = std::vector<std::string>{".wav", ".flac", ".m4a", ".mp3"};
         })},
        // ... and takes a loudness judgement from --target-lufs, its levels kept.
        {{"--target", "acx", "--target-lufs", "-19", "--tolerance", "3", "--max-true-peak", "-1",
          "--formats", "mp3", "a.wav"},
         with([](command_line& s) {
             s.target = delivery_target{"acx",
                                        -19.0,
                                        3.0,
                                        -1.0,
                                        {},
                                        {-23.0, -18.0, -3.0, -60.0},
                                        {192, true, 44100, true}};
             s.formats = std::vector<std::string>{".mp3"};
         })},
        // A stereo book for ACX: its levels and MP3 rules, with a loudness that stands in no way;
        // MP3 files are looked for.
        {{"--target-lufs", "-20", "--tolerance", "20", "--mp3-min-bit-rate", "192",
          "--mp3-constant-bit-rate", "--mp3-sample-rate", "44100", "a.wav"},
         with([](command_line& s) {
             s.target =
                 delivery_target{"custom", -20.0, 20.0, {}, {}, {}, {192, true, 44100, false}};
             s.mp3_min_bit_rate = 192;
             s.mp3_constant_bit_rate = true;
             s.mp3_sample_rate = 44100;
             s.formats = std::vector<std::string>{".wav", ".flac", ".m4a", ".mp3"};
         })},
        {{"--target-lufs", "-20", "--mp3-mono", "--formats", "mp3", "a.wav"},
         with([](command_line& s) {
             s.target = delivery_target{"custom", -20.0, 1.0, {}, {}, {}, {{}, false, {}, true}};
             s.mp3_mono = true;
             s.formats = std::vector<std::string>{".mp3"};
         })},
        {{"--report", "r.html", "--title", "Spring spots – ACME", "--relative-paths", "a.wav"},
         with([](command_line& s) {
             s.report_path = "r.html";
             s.title = "Spring spots – ACME";
             s.relative_paths = true;
         })},
        {{"--ti=--odd title", "--rel", "a.wav"}, with([](command_line& s) {
             s.title = "--odd title";
             s.relative_paths = true;
         })},
        // "--c" meant --cores before --csv existed and still does.
        {{"--c", "2", "a.wav"}, with([](command_line& s) { s.cores = 2; })},
        {{"--formats", "MP3,.ogg,mp3", "--dual-mono", "a.wav"}, with([](command_line& s) {
             s.formats = std::vector<std::string>{".mp3", ".ogg"};
             s.dual_mono = true;
         })},
        {{"a.wav", "--form=wav", "--du"}, with([](command_line& s) {
             s.formats = std::vector<std::string>{".wav"};
             s.dual_mono = true;
         })},
        // "-" as an export's file is standard output, not a path.
        {{"--json", "-", "--no-pause", "a.wav"}, with([](command_line& s) {
             s.json_path = "-";
             s.no_pause = true;
         })},
        {{"--csv=-", "--report", "r.html", "a.wav"}, with([](command_line& s) {
             s.csv_path = "-";
             s.report_path = "r.html";
         })},
    };
    for (const auto& [args, expected] : samples) {
        const auto outcome = parse_command_line(args);
        const std::string shown = ::testing::PrintToString(args);
        ASSERT_TRUE(outcome) << shown << ": " << outcome.error();
        const command_line& got = *outcome;
        // The options as they were given are the parser's notes on the way; what it made of them
        // is the rest of the record, compared whole.
        command_line want = expected;
        want.target_preset = got.target_preset;
        want.target_lufs = got.target_lufs;
        want.tolerance = got.tolerance;
        want.max_true_peak = got.max_true_peak;
        want.max_short_term = got.max_short_term;
        want.formats_given = got.formats_given;
        want.streams_given = got.streams_given;
        EXPECT_EQ(got.target, want.target) << shown;
        EXPECT_EQ(got, want) << shown;
    }
}

TEST(CommandLine, OptionErrorsNameTheProblem) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> samples{
        {{"--csv"}, "argument --csv: expected one argument"},
        {{"--json", "--csv", "x"}, "argument --json: expected one argument"},
        {{"--target"}, "argument --target: expected one argument"},
        {{"--log-dir"}, "argument --log-dir: expected one argument"},
        {{"--report"}, "argument --report: expected one argument"},
        {{"--target", "r128"},
         "argument --target: invalid choice: 'r128' (choose from 'ebu-r128', 'atsc-a85', "
         "'streaming', 'podcast', 'ebu-r128-s1', 'ebu-r128-production', 'aes-td1008-speech', "
         "'acx')"},
        {{"--target-lufs", "loud"}, "argument --target-lufs: invalid number: 'loud'"},
        {{"--target-lufs=-23,5"}, "argument --target-lufs: invalid number: '-23,5'"},
        {{"--target-lufs", "nan"}, "argument --target-lufs: invalid number: 'nan'"},
        {{"--target-lufs=-1e1"}, "argument --target-lufs: invalid number: '-1e1'"},
        {{"--target-lufs", "3"}, "argument --target-lufs: 3 is out of range (-70 to 0)"},
        {{"--target-lufs", "-16", "--tolerance", "-1"}, "argument --tolerance: -1 is out of range"},
        {{"--target-lufs", "-16", "--max-true-peak", "2"},
         "argument --max-true-peak: 2 is out of range"},
        {{"--target-lufs", "-16", "--max-short-term", "0.5"},
         "argument --max-short-term: 0.5 is out of range"},
        {{"--tolerance", "1"}, "argument --tolerance: only allowed with --target-lufs"},
        {{"--target", "ebu-r128", "--max-short-term", "-18"},
         "argument --max-short-term: only allowed with --target-lufs"},
        {{"--target", "podcast", "--max-true-peak", "-2"},
         "argument --max-true-peak: only allowed with --target-lufs"},
        {{"--target", "podcast", "--target-lufs", "-16"},
         "argument --target-lufs: not allowed with argument --target"},
        {{"--t", "podcast"},
         "ambiguous option: --t could match --title, --target, --target-lufs, --tolerance"},
        {{"--title"}, "argument --title: expected one argument"},
        {{"--relative-paths=yes"}, "argument --relative-paths: ignored explicit argument 'yes'"},
        {{"--recursive=yes"}, "argument --recursive: ignored explicit argument 'yes'"},
        {{"--album=yes"}, "argument --album: ignored explicit argument 'yes'"},
        {{"--re", "a.wav"},
         "ambiguous option: --re could match --recursive, --report, --report-charts, "
         "--relative-paths"},
        {{"--max", "-1"},
         "ambiguous option: --max could match --max-true-peak, --max-short-term, "
         "--max-sample-peak, --max-noise-floor"},
        {{"--target-lufs", "-20", "--rms-range", "-18:-23"},
         "argument --rms-range: '-18:-23' is not LOW:HIGH with LOW at most HIGH"},
        {{"--target-lufs", "-20", "--rms-range", "-20"},
         "argument --rms-range: '-20' is not LOW:HIGH (for example -23:-18)"},
        {{"--target-lufs", "-20", "--rms-range", "-23:x"},
         "argument --rms-range: '-23:x' is not LOW:HIGH"},
        {{"--target-lufs", "-20", "--max-sample-peak", "1"},
         "argument --max-sample-peak: 1 is out of range"},
        // acx sets its own levels; --target-lufs alone may join it.
        {{"--target", "acx", "--max-noise-floor", "-60"},
         "argument --max-noise-floor: only allowed with --target-lufs"},
        {{"--target", "acx", "--tolerance", "2"},
         "argument --tolerance: only allowed with --target-lufs"},
        {{"--rms-range", "-23:-18"}, "argument --rms-range: only allowed with --target-lufs"},
        {{"--mp3-mono"}, "argument --mp3-mono: only allowed with --target-lufs"},
        {{"--target", "podcast", "--mp3-min-bit-rate", "128"},
         "argument --mp3-min-bit-rate: only allowed with --target-lufs"},
        {{"--target-lufs", "-20", "--mp3-sample-rate", "96000"},
         "argument --mp3-sample-rate: 96000 is out of range (8000 to 48000)"},
        {{"--target-lufs", "-20", "--mp3-min-bit-rate", "192.5"},
         "argument --mp3-min-bit-rate: invalid int value: '192.5'"},
        {{"--max-noise-floor", "-60"},
         "argument --max-noise-floor: only allowed with --target-lufs"},
        {{"--formats", "mp3,jpg"},
         "argument --formats: unknown format: 'jpg' (choose from all, wav, flac, m4a, mp3, "},
        {{"--formats", "mp3,,ogg"}, "argument --formats: unknown format: ''"},
        {{"--formats"}, "argument --formats: expected one argument"},
        {{"--dual-mono=yes"}, "argument --dual-mono: ignored explicit argument 'yes'"},
        {{"--json", "-", "--csv", "-", "a.wav"},
         "only one of --csv, --json and --report can write to standard output"},
        {{"--update", "-", "a.wav"}, "argument --update: needs a JSON file"},
        // An unknown option names the nearest one when it is a slip away, and only then.
        {{"--recurse", "lib"}, "unrecognized arguments: --recurse; did you mean --recursive?"},
        {{"--nopause"}, "unrecognized arguments: --nopause; did you mean --no-pause?"},
        {{"--jsno=x.json"}, "unrecognized arguments: --jsno; did you mean --json?"},
        {{"--target-lfus", "-16"},
         "unrecognized arguments: --target-lfus; did you mean --target-lufs?"},
        {{"--verbose"}, "unrecognized arguments: --verbose"},
        {{"--frobnicate-everything"}, "unrecognized arguments: --frobnicate-everything"},
    };
    for (const auto& [args, message] : samples) {
        const auto error = get_error(parse_command_line(args));
        ASSERT_TRUE(error.has_value()) << ::testing::PrintToString(args);
        EXPECT_TRUE(error->starts_with(message)) << *error;
        if (message.starts_with("unrecognized") && !message.contains("did you mean")) {
            EXPECT_FALSE(error->contains("did you mean")) << *error;
        }
    }
}

TEST(CommandLine, LogFolderMustExistAndExportsMustNotBeFolders) {
    testing::scoped_temp_dir dir;
    const std::string folder = utf8_from_path(dir.path);
    const auto check = [](auto change) {
        command_line settings;
        change(settings);
        return get_error(check_command_line_paths(settings));
    };
    EXPECT_FALSE(check([&](command_line& s) {
        s.log_dir = folder;
        s.csv_path = dir / "new.csv";
        s.json_path = dir / "new.json";
    }));
    const std::vector<std::pair<std::function<void(command_line&)>, std::string>> samples{
        {[&](command_line& s) { s.log_dir = dir / "missing"; }, "argument --log-dir"},
        {[&](command_line& s) {
             testing::write_text_file(dir / "file", "");
             s.log_dir = dir / "file";
         },
         "argument --log-dir"},
        {[&](command_line& s) { s.csv_path = folder; }, "argument --csv"},
        {[&](command_line& s) { s.json_path = folder; }, "argument --json"},
        {[&](command_line& s) { s.report_path = folder; }, "argument --report"},
    };
    for (const auto& [change, message] : samples) {
        const auto error = check(change);
        ASSERT_TRUE(error.has_value()) << message;
        EXPECT_TRUE(error->starts_with(message)) << *error;
    }
}

TEST(CommandLine, StreamsTakeDefaultAllANumberOrAJoin) {
    struct sample {
        std::vector<std::string> args;
        bool all;
        std::vector<int> numbers;
    };
    const std::vector<sample> samples{
        {{"a.mxf"}, false, {}},
        {{"--streams", "default", "a.mxf"}, false, {}},
        {{"--streams=all", "a.mxf"}, true, {}},
        {{"--str", "2", "a.mxf"}, false, {2}},
        {{"--streams", "1+2", "a.mxf"}, false, {1, 2}},
        {{"--streams", "3+4+1+2", "a.mxf"}, false, {3, 4, 1, 2}},
        {{"--streams", "64", "a.mxf"}, false, {64}},
    };
    for (const auto& [args, all, numbers] : samples) {
        const auto outcome = parse_command_line(args);
        const std::string shown = ::testing::PrintToString(args);
        ASSERT_TRUE(outcome) << shown << ": " << outcome.error();
        EXPECT_TRUE(outcome->streams == (stream_choice{all, numbers})) << shown;
    }
    for (const std::string bad : {"0", "65", "-1", "+2", "1+", "+", "1++2", "two", "1,2", "1 2",
                                  "ALL", "", "2x", "99999999999"}) {
        const auto error = get_error(parse_command_line({"--streams=" + bad, "a.mxf"}));
        ASSERT_TRUE(error.has_value()) << bad;
        EXPECT_TRUE(error->starts_with("argument --streams: invalid value: '" + bad + "'"))
            << *error;
    }
    const auto twice = get_error(parse_command_line({"--streams", "1+2+1", "a.mxf"}));
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(*twice, "argument --streams: stream 1 is named twice in '1+2+1'");
    EXPECT_NE(get_help_text().find("--streams SPEC"), std::string::npos);
    EXPECT_NE(get_usage_line().find("[--streams SPEC]"), std::string::npos);
}

}  // namespace
}  // namespace sonquill
