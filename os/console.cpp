#include <cstdio>

#include "os/console.h"

namespace sonquill {

void read_and_discard_line() {
    int c = 0;
    do {
        c = std::getchar();
    } while (c != EOF && c != '\n');
}

void write_and_flush(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace sonquill
