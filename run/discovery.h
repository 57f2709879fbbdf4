// Finding the audio files among the paths the user gave.
#pragma once

#include <string>
#include <vector>

namespace sonquill {

// ".wav", ".flac", ".m4a", in this order.
const std::vector<std::string>& get_supported_extensions();

// Collects the supported files named directly and those directly inside named folders, or with
// `recursive` inside them at every depth (symbolic links to folders are not followed, so links
// cannot make loops), normalised, without duplicates, sorted by code point. Paths that do not
// exist or are neither file nor folder contribute nothing. Never throws for a path the user gave.
std::vector<std::string> get_audio_files(const std::vector<std::string>& paths,
                                         bool recursive = false);

}  // namespace sonquill
