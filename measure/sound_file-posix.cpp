#include <fcntl.h>

#include "measure/sound_file.h"

namespace sonquill {

SNDFILE* open_sound_file(const std::string& utf8_path, int mode, SF_INFO* info) {
    const int flags = mode == SFM_WRITE ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
    const int fd = ::open(utf8_path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Let libsndfile word the failure, as it would for a path it opened itself.
        return sf_open(utf8_path.c_str(), mode, info);
    }
    // libsndfile closes the descriptor itself when it fails to open the file.
    return sf_open_fd(fd, mode, info, SF_TRUE);
}

}  // namespace sonquill
