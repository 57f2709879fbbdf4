#include <cstdio>

#include "os/console.h"

namespace sonquill {

void write_and_flush(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace sonquill
