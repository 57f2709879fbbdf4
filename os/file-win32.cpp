#include <windows.h>

#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#include "os/file.h"
#include "os/win32_text.h"

namespace sonquill {

unique_file open_file_for_appending(const std::string& utf8_path) {
    // Text mode: every "\n" is written as CRLF. "N" keeps the handle from being inherited, on
    // top of the children's handle lists (which Wine does not honour).
    return unique_file(_wfopen(widen(utf8_path).c_str(), L"aN"));
}

unique_file open_binary_file(const std::string& utf8_path, bool for_writing) {
    return unique_file(_wfopen(widen(utf8_path).c_str(), for_writing ? L"wb" : L"rb"));
}

SNDFILE* open_sound_file(const std::string& utf8_path, int mode, SF_INFO* info) {
    return sf_wchar_open(widen(utf8_path).c_str(), mode, info);
}

}  // namespace sonquill
