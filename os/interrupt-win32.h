// For the Windows wait loops only: the event that is set once an interrupt has been requested, to
// be waited on beside a child or a worker so that the wait wakes at once.
#pragma once

namespace sonquill {

// The manual-reset event (a HANDLE) the console control handler sets; null before
// install_interrupt_handlers. It is never reset.
void* get_interrupt_event();

// Records an interrupt as the console control handler does, from any thread; the first request
// decides the exit status. Needs install_interrupt_handlers first.
void request_interrupt(int exit_status);

}  // namespace sonquill
