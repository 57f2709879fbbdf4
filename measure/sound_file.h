// libsndfile handles: opening audio files by UTF-8 path, closing them on every path out.
#pragma once

#include <memory>
#include <string>

#include <sndfile.h>

namespace sonquill {

struct sound_file_closer {
    void operator()(SNDFILE* file) const {
        sf_close(file);
    }
};
using sound_file = std::unique_ptr<SNDFILE, sound_file_closer>;

// Opens an audio file through libsndfile from a UTF-8 path, without the descriptor leaking into
// child processes. `mode` is SFM_READ or SFM_WRITE. Returns null on failure; sf_strerror(nullptr)
// then tells why.
SNDFILE* open_sound_file(const std::string& utf8_path, int mode, SF_INFO* info);

}  // namespace sonquill
