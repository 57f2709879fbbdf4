// Finding the audio files among the paths the user gave.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonquill {

// ".wav", ".flac", ".m4a", in this order: what discovery takes unless told otherwise.
const std::vector<std::string>& get_supported_extensions();

// Every extension that may be asked for, the three above first: audio and audio-video formats
// that FFmpeg decodes. Images, cue sheets and logs are deliberately absent.
const std::vector<std::string>& get_known_extensions();

// A list of formats as the user writes it ("mp3,FLAC,.ogg" or "all"): the extensions it names,
// lower case with their dot, in the order given without repeats; or, when an item is empty or
// unknown, the error that says so and lists the known ones.
struct format_list {
    std::vector<std::string> extensions;
    std::string error;
};
format_list parse_format_list(std::string_view text);

// Collects the files with one of `extensions` named directly and those directly inside named
// folders, or with `recursive` inside them at every depth (symbolic links to folders are not
// followed, so links cannot make loops), normalised, without duplicates, sorted by code point.
// Paths that do not exist or are neither file nor folder contribute nothing. Never throws for a
// path the user gave; throws `interrupted` (os/interrupt.h) once an interrupt is requested.
std::vector<std::string> get_audio_files(
    const std::vector<std::string>& paths, bool recursive = false,
    const std::vector<std::string>& extensions = get_supported_extensions());

}  // namespace sonquill
