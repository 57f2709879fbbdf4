// Ctrl+C and termination requests. The handler only records the request; the program notices it
// at its next check (per block of audio, in every wait for a child process, between files) and
// unwinds by throwing `interrupted`, so that destructors delete temporary files and kill and reap
// children on the way out, and the top of the program turns it into the exit status.
//
// On Windows the console control handler records the request the same way (Ctrl+C gives 130;
// Ctrl+Break, closing the console, logging off and shutting down 143) and sets a manual-reset
// event that every wait for a child or worker includes (os/interrupt-win32.h). For the closing
// events the system ends the process once the handler returns, so the handler waits a few seconds
// for the main thread to unwind.
#pragma once

namespace sonquill {

// Thrown when an interrupt has been requested. Deliberately not a std::exception: the layers that
// catch measurement failures and add their prefixes let it pass untouched, and only the top of
// the program (and whoever rethrows it) names it.
struct interrupted {
    int exit_status = 130;
};

// Installs the handlers for SIGINT and SIGTERM (the console control handler on Windows), and on
// POSIX ignores SIGXFSZ, so that a write beyond the file-size limit fails as on a full disk. Call
// once, early, in the process that runs the batch and in each worker. Throws std::system_error
// when it cannot.
void install_interrupt_handlers();

// True once an interrupt has been requested. Async-signal-safe to read, cheap to call per block.
bool interrupt_requested();

// The status the program ends with after an interrupt: 128 + the signal number (130 for SIGINT,
// 143 for SIGTERM); 0 when none was requested.
int get_interrupt_exit_status();

// Throws `interrupted` when an interrupt has been requested.
void throw_if_interrupted();

}  // namespace sonquill
