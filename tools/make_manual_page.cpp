// Writes the manual page, made from the table of options, to the file named: the build's
// sonquill.1.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "run/completion.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << (argc > 0 ? argv[0] : "make_manual_page") << " OUTPUT\n";
        return 2;
    }
    const std::string page = sonquill::make_manual_page();
    {
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out << page;
        if (out.close(), !out) {
            std::cerr << "cannot write " << argv[1] << "\n";
            std::remove(argv[1]);
            return 1;
        }
    }
    return 0;
}
