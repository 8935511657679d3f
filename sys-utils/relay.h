// The fork into a joined PID namespace, and the parent that stands in for the program.
#pragma once

#include <csignal>
#include <sys/types.h>

// Makes the program's process through an intermediate that shares this process's memory (a
// copy of it with copy_memory, for an intermediate that joins a time namespace) and calls
// become_program(context), which enters everything, calls become_visible() and starts the
// program, or ends the run. The parent then mirrors the program's stops onto itself and ends
// as the program ended (its exit code, or death by its signal); with own_session, for a
// program in a session of its own, it also passes on the signals the caller's terminal sends.
// Ends the run with "fork failed" when no process can be made.
[[noreturn]] void fork_and_relay(void (*become_program)(void *context), void *context, bool copy_memory,
				 bool own_session);

// fork_and_relay() without an intermediate, for a run that changes nothing of this process but
// namespaces through which it reaches nothing (see relay.cpp): become_program(context) runs
// in this process, and become_visible() makes the program's process as its copy and relays it
// (not in a session of the program's own).
[[noreturn]] void fork_and_relay_without_intermediate(void (*become_program)(void *context), void *context);

// Makes the intermediate (see fork_and_relay()) and, once it has ended, returns the pid of the
// program's process, a child of this one. Where the intermediate made none, ends the run as
// the intermediate ended (it said why).
pid_t start_program_process(void (*become_program)(void *context), void *context, bool copy_memory);

// In an intermediate that shares the parent's memory: ends it, and has the parent make it
// again as a copy of its memory. Elsewhere, does nothing.
void start_again_as_a_copy();

// Once everything is entered, with a fork: closes every descriptor of vorlane's own, makes the
// program's process as a copy of this one and returns in it; the intermediate ends (without an
// intermediate, this process relays the program instead). Without a fork this process is the
// program's, and its exec closes them: the kernel closes them before the process may be traced
// again, and until then, as since vorlane started, it may not be (PR_SET_DUMPABLE).
void become_visible();

// Blocks held while the parent relays, and sets SIGCHLD to its default, so that the kernel
// keeps the child's status; the child gives the starter's back (release_relay_signals()).
void hold_signals(const sigset_t &held);

// The signals that a program in a session of its own gets through the parent: those the
// caller's terminal sends its foreground job, and those that end a job (a hang-up, kill's
// default).
inline constexpr int passed_on_signals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTERM};

// Ends this process by signo, as the program ended. The signal is unblocked as the very last
// step, since a starter may have blocked it and the mask is inherited. The image of this
// process is no core of the program's: none is dumped, so the program's own core is not
// overwritten and the caller's environment lands in no file. Returns only where the starter
// ignores signo.
void die_of(int signo);

// Ends this process as the child ended, by waitpid's status: its exit code, or death by its
// signal (status 1 where that signal is ignored; 128 + the signal as the first process of a
// PID namespace, which the kernel does not let kill itself).
[[noreturn]] void end_as_child_ended(int status);

// In the child, as the last step before the program starts: gives back the starter's signal
// mask and SIGCHLD action. A stop sent by the terminal while the child prepared is dropped,
// as one sent while the parent prepared is: the parent sleeps until the program starts and
// could not mirror it, and a stopped child would keep it asleep. Does nothing without a fork.
void release_relay_signals();

// In the program's process, or in the intermediate that leaves its making to the start stub:
// gives back the CPUs the starter ran on.
void give_back_starter_cpus();

// For the start stub (see sealed_start.h), in the intermediate: the file of the page on which
// the parent reads the program's pid.
int program_pid_page_descriptor();

// For the start stub: the starter's signal mask (of the first 64 signals) and whether it left
// SIGCHLD ignored, which the program's process gives back; false where there is nothing to
// give back (see release_relay_signals()).
bool starter_signals(unsigned long &mask, bool &sigchld_ignored);
