// What the start stub's parts share (see start_stub.cpp). The stub has no C library: it
// calls the kernel itself, with the kernel's own types.
#pragma once

#include <asm/ioctls.h>
#include <asm/stat.h>
#include <asm/unistd.h>
#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/mman.h>
#include <linux/openat2.h>
#include <linux/prctl.h>
#include <linux/sched.h>

// Sizes of the kernel's own: a signal mask of 64 signals, the action that sets a disposition.
constexpr long signal_set_size = 8;
constexpr unsigned long ignored = 1;
// The signals' numbers, as the kernel numbers them on x86_64 and aarch64.
constexpr int sighup = 1, sigint = 2, sigquit = 3, sigkill = 9, sigterm = 15, sigchld = 17, sigcont = 18, sigstop = 19,
	      sigtstp = 20, sigttou = 22;
constexpr int first_stop = sigtstp; // SIGTSTP, SIGTTIN, SIGTTOU follow one another

using kernel_stat = struct stat;

struct kernel_sigaction {
	unsigned long handler;
	unsigned long flags;
	unsigned long restorer;
	unsigned long mask;
};

// What the compiler may call, and the stub's parts call, for copies (start_stub.cpp).
extern "C" void *memcpy(void *to, const void *from, unsigned long size);

extern "C" long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0);

[[noreturn]] void leave(int status);

// Whether text holds c.
bool has(const char *text, char c);

// Writes value (not negative) in decimal at out, without an end; its length.
unsigned long decimal(long value, char *out);

// The stub's messages, in the order of its texts.
enum message : int { program_name, failed_to_execute, refused, not_found, fork_failed, no_terminal, no_session };

// One message as err() or errx() prints it: "vorlane: " and what, with %s as name, and the
// text of error where it is not negative.
void say(int channel, message what, const char *name, long error);

// What vorlane asked for (see start_stub.cpp).
struct request {
	const char *flags;
	long page_fd;
	long mask;
	long channel;
	char kind;
	const char *file;
	char **argv;
	char **envp;
};

// With the flag D, in the program's process: stays there as the child subreaper of the
// program (see debug_reaper.cpp for vorlane's own), and returns in the process that becomes
// the program.
void stay_as_reaper(const request &asked);
