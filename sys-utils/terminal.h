// The program's own terminal (--pty): a pseudo-terminal made inside what the program sees, and
// the parent that relays between it and the caller.
#pragma once

#include <sys/types.h>

// In the parent, before the fork: notes the caller's window size and makes the channel over
// which the child hands over the terminal's controller.
void prepare_program_terminal();

// In the intermediate, once its ids are set: opens a new pseudo-terminal through the
// multiplexer it sees, makes the terminal its standard input, output and error, and hands the
// controller to the parent. Ends the run where the multiplexer is not a real one of a devpts
// file system.
void take_program_terminal();

// In the program's process: starts a session with the terminal on standard input as its
// controlling terminal.
void make_terminal_controlling();

// Makes the program's process (see start_program_process()) and relays, until the program's terminal reports its
// end, the caller's input to it and its output to the caller; then ends as the program ended.
[[noreturn]] void fork_and_relay_terminal(void (*become_program)(void *context), void *context);
