// The program's own terminal (--pty): a pseudo-terminal made inside what the program sees.
#pragma once

// In the intermediate, once its ids are set: opens a new pseudo-terminal through the
// multiplexer it sees, hands the controller to the parent, makes the terminal its standard
// input and output and the channel to the parent its standard error, for vorlane's own
// messages. Ends the run where the multiplexer is not a real one of a devpts file system.
void take_program_terminal();

// In the intermediate, before the program's process is made: leaves the caller's session, and
// with it the caller's controlling terminal.
void leave_callers_session();

// In the program's process: starts a session of its own, with a terminal of its own (--pty) on
// standard input as its controlling terminal.
void start_own_session();

// The last step before the exec: the terminal becomes standard error too. The channel is kept
// aside, closed by the exec.
void give_terminal_as_stderr();

// After a failed exec: standard error is the channel again, for the message. Keeps errno.
void take_stderr_for_messages();
