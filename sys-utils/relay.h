// The fork into a joined PID namespace, and the parent that stands in for the program.
#pragma once

#include <csignal>
#include <sys/types.h>

// Starts the process that continues the parent when the program ends: before the PID
// namespace is joined, so that it is a process of the caller's PID namespace, and after any
// time namespace is, since the kernel admits no process into one that shares its memory with
// another, as the waker does. Ends the run with "fork failed".
void start_relay_waker();

// Makes the child, after start_relay_waker(), born in the cgroup whose directory cgroup_fd
// holds unless it is -1; the descriptor is closed. The child calls become_program(context),
// which must start the program (see release_relay_signals()) or end the run; until then it
// shares the parent's memory, and the parent sleeps. The parent then mirrors the program's
// stops onto itself and ends as the program ended (its exit code, or death by its signal).
// Ends the run with "fork failed" when no child can be made.
[[noreturn]] void fork_and_relay(int cgroup_fd, void (*become_program)(void *context), void *context);

// Makes the child, born in the cgroup whose directory cgroup_fd holds unless it is -1 (the
// descriptor is closed); it calls become_program(context), which must start the program or
// end the run, sharing the parent's memory until then while the parent sleeps. Returns the
// child's pid; ends the run with "fork failed" when no child can be made.
pid_t start_child(int cgroup_fd, void (*become_program)(void *context), void *context);

// Blocks held while the parent relays, and sets SIGCHLD to its default, so that the kernel
// keeps the child's status; the child gives the starter's back (release_relay_signals()).
void hold_signals(const sigset_t &held);

// Ends this process by signo, as the program ended. The signal is unblocked as the very last
// step, since a starter may have blocked it and the mask is inherited. The image of this
// process is no core of the program's: none is dumped, so the program's own core is not
// overwritten and the caller's environment lands in no file. Returns only where the starter
// ignores signo.
void die_of(int signo);

// Ends this process as the child ended, by waitpid's status: its exit code, or death by its
// signal (status 1 where that signal is ignored).
[[noreturn]] void end_as_child_ended(int status);

// In the child, as the last step before the program starts: gives back the starter's signal
// mask and SIGCHLD action. A stop sent by the terminal while the child prepared is dropped,
// as one sent while the parent prepared is: the parent sleeps until the program starts and
// could not mirror it, and a stopped child would keep it asleep. Does nothing without a fork.
void release_relay_signals();
