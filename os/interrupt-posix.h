// For the POSIX wait loops only: the descriptor that becomes readable once an interrupt has been
// requested, to be polled beside a child's pipes so that the wait wakes at once.
#pragma once

namespace sonquill {

// The read end of the self-pipe the signal handler writes to; -1 before
// install_interrupt_handlers (poll ignores a negative descriptor). It is never drained, so it
// stays readable for every later wait, and is close-on-exec and non-blocking.
int get_interrupt_descriptor();

}  // namespace sonquill
