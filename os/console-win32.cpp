#include <windows.h>

#include <cstdio>

#include "os/console.h"
#include "os/win32_text.h"

namespace sonquill {

void prepare_console() {
    // The program writes UTF-8; the console shows it as such only with this code page.
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

void set_console_title(const std::string& title) {
    // Fails harmlessly when there is no console, for instance with output redirected.
    SetConsoleTitleW(widen(title).c_str());
}

void read_and_discard_line() {
    // The console control handler of the Windows port must make this wait end on Ctrl+C too.
    int c = 0;
    do {
        c = std::getchar();
    } while (c != EOF && c != '\n');
}

}  // namespace sonquill
