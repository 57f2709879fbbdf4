#include "os/interrupt.h"

namespace sonquill {

// Until the console control handler described in os/interrupt.h is written, Ctrl+C ends the
// process the system's way and nothing is ever recorded here.

void install_interrupt_handlers() {}

bool interrupt_requested() {
    return false;
}

int get_interrupt_exit_status() {
    return 0;
}

void throw_if_interrupted() {}

}  // namespace sonquill
