// The relay of the program's own terminal (--pty), and the channel between the parent and the
// intermediate that carries the terminal's controller and vorlane's own messages.
#pragma once

// In the parent, before the fork: gives closed standard streams /dev/null, notes the caller's
// window size and makes the channel.
void prepare_program_terminal();

// In the intermediate: gives the new terminal the caller's window size.
void size_program_terminal(int terminal);

// In the intermediate: sends the terminal's controller to the parent.
void send_controller(int controller);

// In the intermediate: makes the channel its standard error, closed by the exec, and lets go
// of the parent's descriptors.
void route_messages_to_caller();

// Makes the program's process (see start_program_process()) and relays the caller's input to
// its terminal and the terminal's output to the caller until the program has ended; then ends
// as the program ended.
[[noreturn]] void fork_and_relay_terminal(void (*become_program)(void *context), void *context, bool copy_memory);
