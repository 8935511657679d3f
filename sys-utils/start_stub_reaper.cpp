// The start stub as the reaper of a debug session: the child subreaper of the program, so that
// every process the program's descendants leave becomes its child in the container's PID
// namespace, as vorlane's own reaper does (debug_reaper.cpp), here in a process that leads
// nowhere but to the stub's sealed copy. Without a terminal of the program's own it mirrors the
// program's stops, so that the relay mirrors them to the caller's job.
#include "start_stub.h"

extern "C" {
// Caught, so that the relay sees SIGTSTP caught and sends it, not SIGSTOP; each signal passed
// on is taken by rt_sigtimedwait() and passed on again, to the program.
void pass_on_nothing(int /*signo*/) {}
void return_from_handler();
}

#if defined(__x86_64__)
asm(".text\n"
    ".global return_from_handler\n"
    "return_from_handler:\n"
    "	mov $15, %rax\n"
    "	syscall\n");
constexpr unsigned long restorer_flag = 0x04000000; // SA_RESTORER
#else
// The kernel's own return from a handler (the vDSO's) serves.
void return_from_handler() {}
constexpr unsigned long restorer_flag = 0;
#endif

namespace {

// The signals the relay passes on (relay.h's passed_on_signals).
constexpr int passed_on[] = {sigint, sigquit, sigtstp, sighup, sigterm};
constexpr int passed_on_count = sizeof passed_on / sizeof *passed_on;
constexpr long wait_no_hang = 1, wait_stopped = 2;

unsigned long bit(int signo)
{
	return 1UL << (signo - 1);
}

void set_mask(int how, unsigned long mask, unsigned long *before = nullptr)
{
	call(__NR_rt_sigprocmask, how, reinterpret_cast<long>(&mask), reinterpret_cast<long>(before), signal_set_size);
}

void set_action(int signo, const kernel_sigaction &action, kernel_sigaction *before = nullptr)
{
	call(__NR_rt_sigaction, signo, reinterpret_cast<long>(&action), reinterpret_cast<long>(before),
	     signal_set_size);
}

// The program's process leads a process group of its own and makes it the terminal's
// foreground group, so that the terminal's keys reach the program and not the reaper.
void take_foreground(int channel)
{
	unsigned long before = 0;
	set_mask(0 /* SIG_BLOCK */, bit(sigttou), &before);
	const int own = static_cast<int>(call(__NR_getpid));
	long done = call(__NR_setpgid, 0, 0);
	if (done == 0)
		done = call(__NR_ioctl, 0, TIOCSPGRP, reinterpret_cast<long>(&own));
	if (done != 0) {
		say(channel, no_terminal, "", -done);
		leave(1);
	}
	set_mask(2 /* SIG_SETMASK */, before);
}

// /proc/self/task/PID/children of this process, PID as its PID namespace numbers it.
void write_children_path(char (&path)[64])
{
	const char head[] = "/proc/self/task/";
	const char tail[] = "/children";
	unsigned long at = sizeof head - 1;
	memcpy(path, head, at);
	at += decimal(call(__NR_getpid), path + at);
	memcpy(path + at, tail, sizeof tail);
}

// Kills each process whose number the list (separated by spaces) holds.
void kill_listed(const char *listed)
{
	long child = -1;
	for (const char *c = listed;; c++) {
		if (*c >= '0' && *c <= '9') {
			child = (child < 0 ? 0 : child * 10) + (*c - '0');
			continue;
		}
		if (child > 0)
			call(__NR_kill, child, sigkill);
		child = -1;
		if (!*c)
			return;
	}
}

// Ends every child of this process (those the program left, given to it as their reaper) and
// collects them, and those that their ends hand on, until none is left.
void end_what_the_program_left()
{
	char path[64];
	write_children_path(path);
	for (;;) {
		char listed[4096];
		const long fd = call(__NR_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
		const long size = fd < 0 ? -1 : call(__NR_read, fd, reinterpret_cast<long>(listed), sizeof listed - 1);
		if (fd >= 0)
			call(__NR_close, fd);
		listed[size > 0 ? size : 0] = '\0';
		kill_listed(listed);
		if (call(__NR_wait4, -1, 0, 0, 0) == -ECHILD)
			return;
	}
}

// Ends this process as the program ended: its exit code, or death by its signal (the first
// process of a PID namespace, which cannot kill itself, and one whose starter ignores the
// signal, as vorlane's end_as_child_ended() does).
[[noreturn]] void end_as_program_ended(int status)
{
	const int signo = status & 0x7f;
	if (signo == 0)
		leave((status >> 8) & 0xff);
	const kernel_sigaction by_default = {};
	set_action(signo, by_default);
	call(__NR_prctl, PR_SET_DUMPABLE, 0);
	set_mask(1 /* SIG_UNBLOCK */, bit(signo));
	call(__NR_kill, call(__NR_getpid), signo);
	leave(call(__NR_getpid) == 1 ? 128 + signo : 1);
}

[[noreturn]] void reap_until_the_program_ends(long program, unsigned long watched, bool mirror_stops)
{
	int status = 0;
	for (bool ended = false; !ended;) {
		char info[128];
		const long signo = call(__NR_rt_sigtimedwait, reinterpret_cast<long>(&watched),
					reinterpret_cast<long>(info), 0, signal_set_size);
		if (signo > 0 && signo != sigchld)
			call(__NR_kill, program, signo);
		int changed = 0;
		for (long child; !ended && (child = call(__NR_wait4, -1, reinterpret_cast<long>(&changed),
							 wait_no_hang | wait_stopped, 0)) > 0;) {
			if (child != program)
				continue;
			if ((changed & 0xff) != 0x7f) {
				status = changed;
				ended = true;
			} else if (mirror_stops) {
				call(__NR_kill, call(__NR_getpid), sigstop);
				call(__NR_kill, program, sigcont);
			}
		}
	}
	end_what_the_program_left();
	end_as_program_ended(status);
}

} // namespace

void stay_as_reaper(const request &asked)
{
	const int channel = static_cast<int>(asked.channel);
	kernel_sigaction kept[passed_on_count] = {};
	kernel_sigaction kept_child_ends = {};
	const kernel_sigaction noted = {reinterpret_cast<unsigned long>(pass_on_nothing), restorer_flag,
					reinterpret_cast<unsigned long>(return_from_handler), 0};
	unsigned long watched = bit(sigchld);
	for (int i = 0; i < passed_on_count; i++) {
		watched |= bit(passed_on[i]);
		set_action(passed_on[i], noted, &kept[i]);
	}
	// The starter may have left SIGCHLD ignored, which would collect every child unseen.
	const kernel_sigaction by_default = {};
	set_action(sigchld, by_default, &kept_child_ends);
	unsigned long before = 0;
	set_mask(0 /* SIG_BLOCK */, watched, &before);
	long program = call(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1);
	if (program == 0)
		program = call(__NR_clone, sigchld, 0, 0, 0, 0);
	if (program < 0) {
		say(channel, fork_failed, "", -program);
		leave(1);
	}
	if (program > 0)
		reap_until_the_program_ends(program, watched, !has(asked.flags, 't'));
	if (has(asked.flags, 't'))
		take_foreground(channel);
	for (int i = 0; i < passed_on_count; i++)
		set_action(passed_on[i], kept[i]);
	set_action(sigchld, kept_child_ends);
	set_mask(2 /* SIG_SETMASK */, before);
}
