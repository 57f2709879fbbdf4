#include <windows.h>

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

}  // namespace sonquill
