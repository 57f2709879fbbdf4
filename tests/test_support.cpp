#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace sonquill::testing {

namespace fs = std::filesystem;

scoped_temp_dir::scoped_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "sonquill-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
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
    ::setenv(name.c_str(), value.c_str(), 1);
}

scoped_env::~scoped_env() {
    if (had_value) {
        ::setenv(name.c_str(), old_value.c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

void write_test_audio(const std::string& path, const std::vector<channel_signal>& channels,
                      double seconds, int sample_rate, int format) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = static_cast<int>(channels.size());
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    }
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
    sf_writef_double(file, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

void write_script(const std::string& path, const std::string& body) {
    write_text_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

process_output run_sonquill(const std::vector<std::string>& args, const std::string& path_prefix,
                            const std::string& working_dir,
                            const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{"/usr/bin/env"};
    if (!working_dir.empty()) {
        argv.insert(argv.end(), {"-C", working_dir});
    }
    if (!path_prefix.empty()) {
        const char* path = std::getenv("PATH");
        argv.push_back("PATH=" + path_prefix + ":" + (path ? path : ""));
    }
    for (const auto& [name, value] : env) {
        argv.push_back(name + "=" + value);
    }
    argv.push_back(SONQUILL_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, std::chrono::seconds(240));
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
        names.push_back(entry.path().filename().string());
    }
    return names;
}

}  // namespace sonquill::testing
