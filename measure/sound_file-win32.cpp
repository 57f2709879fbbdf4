#include <windows.h>

#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#include "measure/sound_file.h"
#include "os/win32_text.h"

namespace sonquill {

SNDFILE* open_sound_file(const std::string& utf8_path, int mode, SF_INFO* info) {
    return sf_wchar_open(widen(utf8_path).c_str(), mode, info);
}

}  // namespace sonquill
